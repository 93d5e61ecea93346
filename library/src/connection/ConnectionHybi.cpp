// The RFC 6455 side of a connection: the opening handshake with its subprotocol and
// permessage-deflate negotiation, the receive loop, and the frame senders. The text half of
// the Hixie-76 sender lives here too, because send() serves both protocols.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "connection/Connection.h"
#include "connection/Http2Link.h"
#include "connection/WebSocketRules.h"
#include "core/LogMessage.h"
#include "http/Forwarded.h"
#include "http/ResponseHead.h"
#include "kestrune/Server.h"
#include "kestrune/StringUtil.h"
#include "websocket/FrameFormat.h"
#include "websocket/HixieFrames.h"
#include "websocket/Hybi.h"
#include "websocket/HybiAccept.h"
#include "websocket/WebSocketSession.h"

namespace kestrune {

namespace {

using Level = Logger::Level;

} // namespace

websocket::WebSocketSession& Connection::webSocket() {
    if (!_webSocket)
        _webSocket = std::make_unique<websocket::WebSocketSession>(_peerLogger, _transport);
    return *_webSocket;
}

bool Connection::hybiOpen() const {
    return _webSocket && _webSocket->isOpen();
}

bool Connection::closeHandshakeOn() const {
    return _webSocket && _webSocket->closeHandshake();
}

bool Connection::closeSent() const {
    return _webSocket && _webSocket->closeSent();
}

bool Connection::pagesAreHttps() const {
    // Pages this server sends over TLS have an https origin, whatever a header says.
    if (_transport.isTls())
        return true;
    if (!_origin.server.settings().http.trustForwardedProto)
        return false;
    return http::forwardedScheme(_request->getHeader("Forwarded"),
                                 _request->getHeader("X-Forwarded-Proto")) ==
           http::ForwardedScheme::Https;
}

bool Connection::handleHybiHandshake(int webSocketVersion, const std::string& webSocketKey) {
    // A refused handshake lets go of the handler: it never hears onConnect, so it must not
    // hear onDisconnect either.
    if (webSocketVersion != 8 && webSocketVersion != 13) {
        _webSocketHandler.reset();
        return sendBadRequest("Invalid websocket version");
    }

    if (!connection::websocket_rules::originAccepted(
            _origin.server, *_request, pagesAreHttps() ? "https" : "http", _peerLogger)) {
        _webSocketHandler.reset();
        return sendError(ResponseCode::Forbidden,
                         connection::websocket_rules::ForeignOriginRefusal);
    }

    const ServerOptions& settings = _origin.server.settings();
    connection::websocket_rules::configureReader(webSocket().reader(), settings,
                                                 MaxWebsocketMessageSize, MaxUncompressedFrame);

    KESTRUNE_LOG(_peerLogger, Level::Debug, "Got a hybi-8 websocket with key=" << webSocketKey);
    KESTRUNE_LOG(_peerLogger, Level::Debug, "Attempting websocket upgrade");

    // Buffering and flushing failures have already closed the connection and logged why; the
    // handshake still runs to the end so the handler sees a matching connect and disconnect.
    http::Http1Head head(_transport.block());
    startHead(head, ResponseCode::WebSocketProtocolHandshake);
    head.field("Upgrade", "websocket");
    head.field("Connection", "Upgrade");
    head.field("Sec-WebSocket-Accept", getAcceptKey(webSocketKey));
    if (_webSocket->deflates())
        head.field("Sec-WebSocket-Extensions",
                   connection::websocket_rules::deflateAnswer(*_webSocket));
    pickProtocol(head);
    queueHead(head);
    flush();

    // The header lines stay for the session's life (its handler may read them): their storage,
    // reserved for a head of any size, is cut to what they take.
    _request->headerLines().shrinkToFit();
    // Still in the header-reading state here, which send() treats as RFC 6455: whatever the
    // handler sends from onConnect is framed and queued behind the handshake response.
    _webSocket->open(settings.webSocket.closeHandshake);
    if (_webSocketHandler)
        callHandler([&] { _webSocketHandler->onConnect(this); });
    setState(State::HANDLING_HYBI_WEBSOCKET);
    return true;
}

void Connection::pickProtocol(http::ResponseHeadSink& head) {
    if (!_webSocketHandler)
        return;
    const std::string protocol =
        connection::websocket_rules::chooseSubprotocol(*_webSocketHandler, *_request, _peerLogger);
    if (!protocol.empty())
        head.field("Sec-WebSocket-Protocol", protocol);
}

void Connection::parsePerMessageDeflateHeader(const std::string& header) {
    connection::websocket_rules::negotiateDeflate(webSocket(), header, _origin.server.settings(),
                                                  _peerLogger);
}

void Connection::handleHybiWebSocket() {
    if (_inBuf.empty())
        return;
    const size_t consumed = webSocket().reader().read(_inBuf, *this);
    if (consumed > 0)
        _inBuf.erase(_inBuf.begin(), _inBuf.begin() + static_cast<std::ptrdiff_t>(consumed));
}

void Connection::logInflation(const websocket::HybiReader::Message& message) {
    if (message.inflated) {
        KESTRUNE_LOG(_peerLogger, Level::Debug,
                     "Decompression result: " << message.compressedSize << " bytes -> "
                                              << message.size << " bytes");
    }
}

// Once the server's close frame has gone out, nothing more is delivered or answered: only
// the client's close is waited for.
void Connection::onText(const websocket::HybiReader::Message& message) {
    logInflation(message);
    if (!closeSent() && admitsInflated(message))
        handleWebSocketTextMessage(reinterpret_cast<const char*>(message.data), message.size);
}

void Connection::onBinary(const websocket::HybiReader::Message& message) {
    logInflation(message);
    if (!closeSent() && admitsInflated(message))
        handleWebSocketBinaryMessage(message.data, message.size);
}

bool Connection::admitsInflated(const websocket::HybiReader::Message& message) {
    // An inflated message may be many times what arrived: it is counted before the handler
    // sees it (and makes copies of it), and refused when it takes the server past its budget.
    if (!message.inflated)
        return true;
    reportHeld();
    if (_services.admitsBody(0))
        return true;
    KESTRUNE_LOG(_peerLogger, Level::Warning,
                 "Refusing an inflated WebSocket message of "
                     << message.size << " bytes: the server's memory budget is spent");
    if (closeHandshakeOn())
        sendClose(websocket::hybi::close::TryAgainLater, "");
    closeWhenEmpty();
    return false;
}

void Connection::handlerFailed(const char* what) {
    KESTRUNE_LOG(_peerLogger, Level::Error, "handler error: " << what);
    if (closed())
        return;
    if (closeHandshakeOn() && !closeSent())
        sendClose(websocket::hybi::close::InternalError, "");
    closeWhenEmpty();
}

void Connection::onPing(const websocket::HybiReader::Message& message) {
    logInflation(message);
    if (server::Metrics* counters = metrics())
        counters->messageReceived(server::MessageKind::Ping);
    if (!closeSent())
        sendHybi(websocket::hybi::OpPong, message.data, message.size);
}

void Connection::onPong(const websocket::HybiReader::Message& message) {
    logInflation(message);
    if (server::Metrics* counters = metrics())
        counters->messageReceived(server::MessageKind::Pong);
    webSocket().pongReceived();
}

void Connection::onClose(const websocket::HybiReader::Message& message) {
    logInflation(message);
    if (server::Metrics* counters = metrics())
        counters->messageReceived(server::MessageKind::Close);
    KESTRUNE_LOG(_peerLogger, Level::Debug, "Received WebSocket close");
    if (!closeHandshakeOn()) {
        closeInternal();
        return;
    }
    // The answer echoes the client's status (none for none); the server then closes the TCP
    // connection first, as RFC 6455 wants, once the answer is out.
    if (!closeSent()) {
        const bool hasCode = webSocket().reader().fullFraming() &&
                             message.closeCode != websocket::hybi::close::NoStatus;
        sendClose(hasCode ? message.closeCode : websocket::hybi::close::NoStatus, "");
    }
    closeWhenEmpty();
}

void Connection::onFailure(const websocket::HybiReader::FailureReport& report) {
    connection::websocket_rules::logFailure(_peerLogger, report);
    if (!closeHandshakeOn()) {
        closeInternal();
        return;
    }
    // The stream cannot be trusted past the fault: the close frame goes out and the socket
    // with it, without waiting for the client's answer.
    if (!closeSent())
        sendClose(connection::websocket_rules::closeCodeFor(report), "");
    closeWhenEmpty();
}

void Connection::close(uint16_t code, const std::string& reason) {
    if (!closeHandshakeOn()) {
        _shutdownByUser = true;
        closeInternal();
        return;
    }
    _origin.server.checkThread();
    _shutdownByUser = true;
    if (closed() || closeSent())
        return;
    if (!connection::websocket_rules::sendableCloseCode(code)) {
        KESTRUNE_LOG(_peerLogger, Level::Error,
                     "WebSocket close code " << code << " may not be sent; closing with 1000");
        code = websocket::hybi::close::Normal;
    }
    sendClose(code, reason);
}

void Connection::sendClose(uint16_t code, const std::string& reason) {
    countSent(websocket::hybi::OpClose);
    webSocket().sendClose(code, reason, _services.now(),
                          _origin.server.settings().webSocket.closeTimeoutSeconds);
}

void Connection::ping(const uint8_t* data, size_t length) {
    _origin.server.checkThread();
    if (closed() || closeSent())
        return;
    if (!hybiOpen()) {
        KESTRUNE_LOG(_peerLogger, Level::Error, "Ping is only for RFC 6455 connections");
        return;
    }
    if (length > websocket::hybi::MaxControlPayload) {
        KESTRUNE_LOG(_peerLogger, Level::Error,
                     "Ping payload of " << length << " bytes refused (at most 125)");
        return;
    }
    sendHybi(websocket::hybi::OpPing, data, length);
}

void Connection::goingAway() {
    if (_http2 && !closed()) {
        _http2->goingAway();
        return;
    }
    if (!closeHandshakeOn() || closeSent() || closed())
        return;
    sendClose(websocket::hybi::close::GoingAway, "Server shutting down");
    _transport.flushDeferred();
}

void Connection::checkWebSocketTimers(time_t now) {
    if (!hybiOpen() || closed())
        return;
    const int interval = _origin.server.settings().webSocket.pingIntervalSeconds;
    const int messageSeconds = _origin.server.settings().timeouts.requestBodySeconds;
    const uint64_t producedBefore = producedBytes();
    switch (_webSocket->checkTimers(now, bytesReceived(), interval, messageSeconds)) {
    case websocket::WebSocketSession::Timer::None:
        // The only frame the timers send is a ping.
        if (producedBytes() != producedBefore)
            countSent(websocket::hybi::OpPing);
        break;
    case websocket::WebSocketSession::Timer::MessageTimedOut:
        // Its fragments are held all the while: a client that never sends the last one would
        // keep them for ever.
        KESTRUNE_LOG(_peerLogger, Level::Info,
                     "Closing connection: no complete WebSocket message within " << messageSeconds
                                                                                 << " s");
        if (closeHandshakeOn() && !closeSent())
            sendClose(websocket::hybi::close::PolicyViolation, "");
        closeWhenEmpty();
        break;
    case websocket::WebSocketSession::Timer::CloseTimedOut:
        KESTRUNE_LOG(_peerLogger, Level::Info,
                     "No WebSocket close frame from the client in time - dropping the "
                     "connection");
        countTimeout(server::TimeoutKind::WebSocketClose);
        closeFor(server::CloseReason::Timeout);
        break;
    case websocket::WebSocketSession::Timer::PongMissing:
        KESTRUNE_LOG(_peerLogger, Level::Info,
                     "No WebSocket pong within " << interval << " s - dropping the connection");
        countTimeout(server::TimeoutKind::WebSocketPing);
        closeFor(server::CloseReason::Timeout);
        break;
    }
}

void Connection::handleWebSocketTextMessage(const char* text, size_t length) {
    KESTRUNE_LOG(_peerLogger, Level::Debug, "Got text web socket message: '" << text << "'");
    ++exchangeLog().messagesIn;
    if (server::Metrics* counters = metrics())
        counters->messageReceived(server::MessageKind::Text);
    if (_webSocketHandler)
        callHandler([&] { _webSocketHandler->onText(this, text, length); });
}

void Connection::handleWebSocketBinaryMessage(const uint8_t* data, size_t size) {
    KESTRUNE_LOG(_peerLogger, Level::Debug, "Got binary web socket message (size: " << size << ")");
    ++exchangeLog().messagesIn;
    if (server::Metrics* counters = metrics())
        counters->messageReceived(server::MessageKind::Binary);
    if (_webSocketHandler)
        callHandler([&] { _webSocketHandler->onData(this, data, size); });
}

void Connection::send(const char* text) {
    // Checked here too, so a refusal names the call the application made.
    _origin.server.checkThread();
    sendText(text, strlen(text));
}

void Connection::sendText(const char* text, size_t length) {
    _origin.server.checkThread();
    // After the close frame no data frame may follow (RFC 6455 section 5.5.1).
    if (_transport.isShutDown() || closeSent()) {
        if (_shutdownByUser)
            KESTRUNE_LOG(_peerLogger, Level::Error, "Server wrote to connection after closing it");
        return;
    }
    if (_state == State::HANDLING_HIXIE_WEBSOCKET) {
        countSent(websocket::hybi::OpText);
        if (write(&websocket::hixie::FrameStart, 1, false) && write(text, length, false))
            write(&websocket::hixie::FrameEnd, 1, true);
        return;
    }
    sendHybi(websocket::hybi::OpText, reinterpret_cast<const uint8_t*>(text), length);
}

void Connection::send(const uint8_t* data, size_t length) {
    _origin.server.checkThread();
    if (_transport.isShutDown() || closeSent()) {
        if (_shutdownByUser)
            KESTRUNE_LOG(_peerLogger, Level::Error, "Client wrote to connection after closing it");
        return;
    }
    if (_state == State::HANDLING_HIXIE_WEBSOCKET) {
        KESTRUNE_LOG(_peerLogger, Level::Error, "Hixie does not support binary");
        return;
    }
    sendHybi(websocket::hybi::OpBinary, data, length);
}

void Connection::countSent(uint8_t opcode) {
    if (opcode == websocket::hybi::OpText || opcode == websocket::hybi::OpBinary)
        ++exchangeLog().messagesOut;
    server::Metrics* counters = metrics();
    if (!counters)
        return;
    switch (opcode) {
    case websocket::hybi::OpText:
        counters->messageSent(server::MessageKind::Text);
        break;
    case websocket::hybi::OpBinary:
        counters->messageSent(server::MessageKind::Binary);
        break;
    case websocket::hybi::OpPing:
        counters->messageSent(server::MessageKind::Ping);
        break;
    case websocket::hybi::OpPong:
        counters->messageSent(server::MessageKind::Pong);
        break;
    case websocket::hybi::OpClose:
        counters->messageSent(server::MessageKind::Close);
        break;
    default:
        break;
    }
}

void Connection::sendHybi(uint8_t opcode, const uint8_t* data, size_t length) {
    countSent(opcode);
    webSocket().sendFrame(opcode, data, length);
}

} // namespace kestrune
