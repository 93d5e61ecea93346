/*
 * Runs one WebSocket over an HTTP/2 stream. Bytes go into _input through received(), and
 * serveInput() lets the session's reader parse them, with each message or failure handled by the
 * callbacks here and passed to the application's handler. Outgoing frames are made by the session,
 * and write() queues bytes on the Carrier. Three flags steer nearly everything: _readerStopped
 * discards further input, _ended means our side of the stream is finished, and _aborted means
 * nothing more can be sent. A close frame normally precedes end(), since nothing is written after
 * it.
 */
#include "connection/Http2WebSocket.h"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <exception>
#include <utility>

#include "connection/ConnectionServices.h"
#include "connection/WebSocketRules.h"
#include "core/LogMessage.h"
#include "server/Metrics.h"
#include "websocket/FrameFormat.h"

namespace kestrune::connection {

namespace {

using Level = Logger::Level;
using server::MessageKind;
using server::Metrics;
using server::TimeoutKind;
using websocket::HybiReader;
using websocket::WebSocketSession;
namespace hybi = websocket::hybi;

// The default covers the close opcode, so an opcode not listed here, such as a continuation, would
// be counted as a close.
MessageKind kindOf(uint8_t opcode) {
    switch (opcode) {
    case hybi::OpText:
        return MessageKind::Text;
    case hybi::OpBinary:
        return MessageKind::Binary;
    case hybi::OpPing:
        return MessageKind::Ping;
    case hybi::OpPong:
        return MessageKind::Pong;
    default:
        return MessageKind::Close;
    }
}

} // namespace

// Marks one call into the session: the stream stays, and no onDisconnect is delivered, until
// it returns. The first member of every entry point, so that it is the last thing undone.
class Http2WebSocket::Call {
public:
    // Calls nest: a handler that calls send() from onText() enters again while serveInput() is
    // still running, so the carrier has to count entries. The reference is to the carrier, so
    // leaving reads nothing from the socket.
    explicit Call(Http2WebSocket& socket) : _carrier(socket._carrier) { _carrier.enterCall(); }
    ~Call() { _carrier.leaveCall(); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

private:
    Carrier& _carrier;
};

Http2WebSocket::Http2WebSocket(ServerImpl& server, ConnectionServices& services, Logger& logger,
                               Carrier& carrier, PageRequest& request,
                               std::shared_ptr<Handler> handler)
    : _server(server), _services(services), _logger(logger), _carrier(carrier), _request(request),
      _handler(std::move(handler)), _session(logger, *this) {}

// Covers a socket dropped without an earlier disconnect(); after one, this does nothing. The
// members are still alive here, so the handler may use the pointer during onDisconnect.
Http2WebSocket::~Http2WebSocket() {
    disconnect();
}

template <typename Function>
void Http2WebSocket::callHandler(Function function) {
    // An exception never leaves through the link: it would unwind through nghttp2's frames.
    // With handlers.catchErrors off it is still logged, and this WebSocket alone ends.
    try {
        function();
    } catch (const std::exception& e) {
        KESTRUNE_LOG(_logger, Level::Error, "handler error: " << e.what());
        // The handler may have closed the socket, or lost the stream, before it threw, so the
        // state is tested afresh before a close frame goes out. end() needs no such test because
        // it ignores a repeat.
        if (_session.closeHandshake() && !_session.closeSent() && !_ended && !_aborted)
            sendClose(hybi::close::InternalError, "");
        end();
    } catch (...) {
        KESTRUNE_LOG(_logger, Level::Error, "handler error: (unknown)");
        if (_session.closeHandshake() && !_session.closeSent() && !_ended && !_aborted)
            sendClose(hybi::close::InternalError, "");
        end();
    }
}

void Http2WebSocket::connect() {
    Call call(*this);
    // Set before onConnect runs, because sendable() refuses everything until then and a handler
    // may send its first message from onConnect. It also pairs the opened and closed metrics:
    // disconnect() counts only sockets that got this far.
    _connected = true;
    _session.open(_server.settings().webSocket.closeHandshake);
    if (Metrics* counters = _services.metrics())
        counters->webSocketOpened();
    callHandler([&] { _handler->onConnect(this); });
}

void Http2WebSocket::disconnect() {
    if (_disconnected)
        return;
    // Both flags are set before the handler is told. The first makes a second call, such as the
    // destructor's, return at once; the second makes any send or close from within onDisconnect do
    // nothing.
    _disconnected = true;
    _aborted = true;
    if (!_connected)
        return;
    if (Metrics* counters = _services.metrics())
        counters->webSocketClosed();
    // The last call with this pointer: no handler code may stop the others being told.
    try {
        _handler->onDisconnect(this);
    } catch (const std::exception& e) {
        KESTRUNE_LOG(_logger, Level::Error, "handler error: " << e.what());
    } catch (...) {
        KESTRUNE_LOG(_logger, Level::Error, "handler error: (unknown)");
    }
}

// Only stores the bytes; no handler runs until serveInput(). The total grows even when the bytes
// are discarded, because checkTimers() passes it to the session as the measure of what has
// arrived.
void Http2WebSocket::received(const uint8_t* data, size_t size) {
    _received += size;
    if (!_readerStopped && !_aborted)
        _input.insert(_input.end(), data, data + size);
}

// Only noted here, so that serveInput() still parses frames that arrived ahead of the end before
// it finishes our side.
void Http2WebSocket::peerEnded() {
    _peerEnded = true;
}

void Http2WebSocket::serveInput() {
    Call call(*this);
    if (_connected && !_readerStopped && !_aborted && !_input.empty()) {
        // An incomplete frame stays at the front for the next call: if 10 bytes are held and the
        // reader consumes 7, the last 3 remain and new bytes are appended to them.
        const size_t consumed = _session.reader().read(_input, *this);
        _input.erase(_input.begin(), _input.begin() + static_cast<std::ptrdiff_t>(consumed));
    }
    // Callbacks only raise the flags while the reader is working on the buffer; it is released
    // here, after read() has returned. The swap gives the memory back, which clear() would not.
    if (_readerStopped || _aborted)
        std::vector<uint8_t>().swap(_input);
    // The peer sends nothing more: what it is owed goes, then the stream ends.
    if (_peerEnded && !_ended && !_aborted) {
        KESTRUNE_LOG(_logger, Level::Debug, "WebSocket stream ended by the client");
        end();
    }
}

// A false result means the WebSocket has already been closed here, so the caller just drops the
// message. Messages that were not compressed skip the budget check.
bool Http2WebSocket::admitsInflated(const HybiReader::Message& message) {
    // An inflated message may be many times what arrived: refused when the server's budget
    // has no room for it, as on HTTP/1.1.
    if (!message.inflated || _services.admitsBody(message.size))
        return true;
    KESTRUNE_LOG(_logger, Level::Warning,
                 "Refusing an inflated WebSocket message of "
                     << message.size << " bytes: the server's memory budget is spent");
    _readerStopped = true;
    if (_session.closeHandshake() && !_session.closeSent() && !_ended && !_aborted)
        sendClose(hybi::close::TryAgainLater, "");
    end();
    return false;
}

void Http2WebSocket::onText(const HybiReader::Message& message) {
    countReceived(hybi::OpText);
    // admitsInflated() comes last because it can close the socket; it must not run for a message
    // that would be ignored anyway. Such ignored messages have already been counted as received.
    if (_session.closeSent() || _ended || !admitsInflated(message))
        return;
    callHandler(
        [&] { _handler->onText(this, reinterpret_cast<const char*>(message.data), message.size); });
}

void Http2WebSocket::onBinary(const HybiReader::Message& message) {
    countReceived(hybi::OpBinary);
    if (_session.closeSent() || _ended || !admitsInflated(message))
        return;
    callHandler([&] { _handler->onData(this, message.data, message.size); });
}

void Http2WebSocket::onPing(const HybiReader::Message& message) {
    countReceived(hybi::OpPing);
    if (!_session.closeSent() && !_ended && !_aborted)
        sendFrame(hybi::OpPong, message.data, message.size);
}

void Http2WebSocket::onPong(const HybiReader::Message&) {
    countReceived(hybi::OpPong);
    // Any pong satisfies the session's ping timer; its payload is not examined here.
    _session.pongReceived();
}

void Http2WebSocket::onClose(const HybiReader::Message& message) {
    countReceived(hybi::OpClose);
    _readerStopped = true;
    KESTRUNE_LOG(_logger, Level::Debug, "Received WebSocket close");
    // The answer echoes the client's status (none for none); then the stream ends, as the TCP
    // connection would on HTTP/1.1.
    if (_session.closeHandshake() && !_session.closeSent() && !_ended && !_aborted) {
        // With full framing, a client's 1001 is answered with 1001; without it, closeCode is
        // disregarded and no status is sent. If our close went first, this frame is the reply to
        // it, and only end() remains to be done.
        const bool hasCode =
            _session.reader().fullFraming() && message.closeCode != hybi::close::NoStatus;
        sendClose(hasCode ? message.closeCode : hybi::close::NoStatus, "");
    }
    end();
}

// Parsing cannot resume after a failure, so the reader is stopped and serveInput() drops whatever
// input is left.
void Http2WebSocket::onFailure(const HybiReader::FailureReport& report) {
    _readerStopped = true;
    websocket_rules::logFailure(_logger, report);
    if (_session.closeHandshake() && !_session.closeSent() && !_ended && !_aborted)
        sendClose(websocket_rules::closeCodeFor(report), "");
    end();
}

bool Http2WebSocket::write(const void* data, size_t size, bool flush) {
    if (_aborted || _ended)
        return false;
    if (_carrier.queue(data, size, flush))
        return true;
    // The carrier has refused the bytes, so only the flag is set: later writes fail at once and
    // abort() has nothing more to do.
    _aborted = true;
    return false;
}

// The gate for the application's data sends. The thread check comes first, so it applies even when
// the socket is gone. A send after the application's own close is logged as its mistake; one that
// fails because the stream has gone is dropped silently.
bool Http2WebSocket::sendable(const char* what) {
    _server.checkThread(what);
    if (_connected && !_aborted && !_ended && !_session.closeSent())
        return true;
    if (_closedByUser)
        KESTRUNE_LOG(_logger, Level::Error, "Server wrote to connection after closing it");
    return false;
}

void Http2WebSocket::send(const char* text) {
    Call call(*this);
    // strlen() needs a non-null, zero-terminated text and stops at the first zero byte; text with
    // embedded zeros has to go through sendText().
    if (sendable("send"))
        sendFrame(hybi::OpText, reinterpret_cast<const uint8_t*>(text), strlen(text));
}

void Http2WebSocket::sendText(const char* text, size_t length) {
    Call call(*this);
    if (sendable("sendText"))
        sendFrame(hybi::OpText, reinterpret_cast<const uint8_t*>(text), length);
}

void Http2WebSocket::send(const uint8_t* data, size_t length) {
    Call call(*this);
    if (sendable("send"))
        sendFrame(hybi::OpBinary, data, length);
}

void Http2WebSocket::close() {
    Call call(*this);
    if (_session.closeHandshake()) {
        close(hybi::close::Normal, "");
        return;
    }
    _server.checkThread("close");
    _closedByUser = true;
    end();
}

// With the closing handshake, this sends the close frame but leaves the stream open for the peer's
// answer. onClose() then ends it, or checkTimers() aborts it when the answer is overdue. Without
// the handshake the stream ends at once.
void Http2WebSocket::close(uint16_t code, const std::string& reason) {
    Call call(*this);
    _server.checkThread("close");
    _closedByUser = true;
    if (!_session.closeHandshake()) {
        end();
        return;
    }
    if (_aborted || _ended || _session.closeSent())
        return;
    if (!websocket_rules::sendableCloseCode(code)) {
        KESTRUNE_LOG(_logger, Level::Error,
                     "WebSocket close code " << code << " may not be sent; closing with 1000");
        // Only the code is replaced; the caller's reason still goes out with it.
        code = hybi::close::Normal;
    }
    sendClose(code, reason);
}

void Http2WebSocket::ping(const uint8_t* data, size_t length) {
    Call call(*this);
    _server.checkThread("ping");
    if (_aborted || _ended || _session.closeSent())
        return;
    // The protocol limits control frames to 125 bytes and forbids fragmenting them, so 125 bytes
    // go out while 126 are refused whole, not truncated.
    if (length > hybi::MaxControlPayload) {
        KESTRUNE_LOG(_logger, Level::Error,
                     "Ping payload of " << length << " bytes refused (at most 125)");
        return;
    }
    sendFrame(hybi::OpPing, data, length);
}

// Only starts the closing handshake; the stream stays open for the client's answer. A session
// without that handshake is left as it is.
void Http2WebSocket::goingAway() {
    Call call(*this);
    if (!_connected || !_session.closeHandshake() || _session.closeSent() || _ended || _aborted)
        return;
    sendClose(hybi::close::GoingAway, "Server shutting down");
}

void Http2WebSocket::checkTimers(time_t now) {
    Call call(*this);
    if (!_connected || _aborted)
        return;
    const ServerOptions& settings = _server.settings();
    // With a close timeout of 5 and _endedAt at 100, a sweep at 104 leaves the stream alone and
    // one at 105 resets it. The session's own timers no longer matter once our side has ended.
    if (_ended) {
        // Our END_STREAM has gone: a peer that does not end its side in the close timeout
        // gets the stream reset, as the HTTP/1.1 socket would be closed under it.
        if (now - _endedAt >= settings.webSocket.closeTimeoutSeconds)
            abort(NGHTTP2_NO_ERROR);
        return;
    }
    const int interval = settings.webSocket.pingIntervalSeconds;
    const int messageSeconds = settings.timeouts.requestBodySeconds;
    Metrics* counters = _services.metrics();
    switch (_session.checkTimers(now, _received, interval, messageSeconds)) {
    case WebSocketSession::Timer::None:
        break;
    case WebSocketSession::Timer::MessageTimedOut:
        KESTRUNE_LOG(_logger, Level::Info,
                     "Closing connection: no complete WebSocket message within " << messageSeconds
                                                                                 << " s");
        // The peer may still be responsive, so it is told why and the stream ends in order. The
        // two cases below abort instead, because the peer has failed to answer. _ended and
        // _aborted were ruled out above.
        if (_session.closeHandshake() && !_session.closeSent())
            sendClose(hybi::close::PolicyViolation, "");
        end();
        break;
    case WebSocketSession::Timer::CloseTimedOut:
        KESTRUNE_LOG(_logger, Level::Info,
                     "No WebSocket close frame from the client in time - dropping the "
                     "connection");
        if (counters)
            counters->timeout(TimeoutKind::WebSocketClose);
        abort(NGHTTP2_CANCEL);
        break;
    case WebSocketSession::Timer::PongMissing:
        KESTRUNE_LOG(_logger, Level::Info,
                     "No WebSocket pong within " << interval << " s - dropping the connection");
        if (counters)
            counters->timeout(TimeoutKind::WebSocketPing);
        abort(NGHTTP2_CANCEL);
        break;
    }
}

void Http2WebSocket::sendFrame(uint8_t opcode, const uint8_t* data, size_t length) {
    countSent(opcode);
    _session.sendFrame(opcode, data, length);
}

void Http2WebSocket::sendClose(uint16_t code, const std::string& reason) {
    countSent(hybi::OpClose);
    // The time and timeout given here let the session report CloseTimedOut from a later
    // checkTimers() if the client does not answer.
    _session.sendClose(code, reason, _services.now(),
                       _server.settings().webSocket.closeTimeoutSeconds);
}

void Http2WebSocket::end() {
    if (_ended || _aborted)
        return;
    // Set before the carrier is called, so a repeated end() does nothing and callers may use it
    // freely after sendClose(). _endedAt starts the wait for the peer's side that checkTimers()
    // enforces.
    _ended = true;
    _endedAt = _services.now();
    _carrier.end();
}

void Http2WebSocket::abort(uint32_t errorCode) {
    // Unlike end(), this still acts after our side has ended, which checkTimers() relies on to
    // reset a stream the peer leaves open.
    if (_aborted)
        return;
    _aborted = true;
    _carrier.abort(errorCode);
}

void Http2WebSocket::countSent(uint8_t opcode) {
    if (Metrics* counters = _services.metrics())
        counters->messageSent(kindOf(opcode));
}

void Http2WebSocket::countReceived(uint8_t opcode) {
    if (Metrics* counters = _services.metrics())
        counters->messageReceived(kindOf(opcode));
}

} // namespace kestrune::connection
