// The Hixie-76 side of a connection: the MD5 challenge handshake and the 0x00 ... 0xFF text
// framing of incoming messages. Outgoing text is framed by send() in ConnectionHybi.cpp.
#include <string>

#include "connection/Connection.h"
#include "core/LogMessage.h"
#include "http/ResponseHead.h"
#include "websocket/Hixie.h"
#include "websocket/HixieFrames.h"

namespace kestrune {

namespace {

using Level = Logger::Level;

} // namespace

void Connection::handleWebSocketKey3() {
    if (_inBuf.size() < websocket::hixie::Key3Size)
        return;
    // Bound only now that the handshake completes (the upgrade checked that the end point
    // exists), so the handler hears onDisconnect only of connections it heard onConnect of.
    _webSocketHandler = _origin.server.getWebSocketHandler(_request->getRequestUri().c_str());

    const uint32_t key1 =
        websocket::hixie::parseWebSocketKey(_request->getHeader("Sec-WebSocket-Key1"));
    const uint32_t key2 =
        websocket::hixie::parseWebSocketKey(_request->getHeader("Sec-WebSocket-Key2"));
    KESTRUNE_LOG(_peerLogger, Level::Debug,
                 "Got a hixie websocket with key1=0x" << std::hex << key1 << ", key2=0x" << key2);
    const auto answer = websocket::hixie::challengeAnswer(key1, key2, _inBuf.data());

    KESTRUNE_LOG(_peerLogger, Level::Debug, "Attempting websocket upgrade");
    http::Http1Head head(_transport.block());
    startHead(head, ResponseCode::WebSocketProtocolHandshake);
    head.field("Upgrade", "websocket");
    head.field("Connection", "Upgrade");

    // The client checks the declared origin itself: an end point open to every origin echoes
    // the page's, any other declares only its own host as acceptable.
    const bool crossOriginAllowed = _origin.server.isCrossOriginAllowed(_request->getRequestUri());
    if (crossOriginAllowed && _request->hasHeader("Origin"))
        head.field("Sec-WebSocket-Origin", _request->getHeader("Origin"));
    if (_request->hasHeader("Host")) {
        const std::string host = _request->getHeader("Host");
        // Pages that came over https have an https origin and the socket's location is wss.
        const bool https = pagesAreHttps();
        if (!crossOriginAllowed)
            head.field("Sec-WebSocket-Origin", (https ? "https://" : "http://") + host);
        head.field("Sec-WebSocket-Location",
                   (https ? "wss://" : "ws://") + host + _request->getRequestUri());
    }
    pickProtocol(head);
    queueHead(head);
    write(answer.data(), answer.size(), true);

    setState(State::HANDLING_HIXIE_WEBSOCKET);
    _inBuf.erase(_inBuf.begin(), _inBuf.begin() + websocket::hixie::Key3Size);
    if (_webSocketHandler)
        _webSocketHandler->onConnect(this);

    // Messages that came in the same read as the key are decoded now; left in the buffer they
    // would wait for the peer's next, unrelated, packet.
    if (!closed() && !_inBuf.empty())
        handleHixieWebSocket();
}

void Connection::handleHixieWebSocket() {
    if (_inBuf.empty())
        return;
    websocket::hixie::FrameSplitter splitter(_inBuf.data(), _inBuf.size());
    for (;;) {
        const auto result = splitter.next();
        if (result == websocket::hixie::FrameSplitter::Result::NeedMore)
            break;
        if (result == websocket::hixie::FrameSplitter::Result::BadFrame) {
            KESTRUNE_LOG(_peerLogger, Level::Warning,
                         "Error in WebSocket input stream (got "
                             << static_cast<int>(splitter.badByte()) << ")");
            closeInternal();
            return;
        }
        handleWebSocketTextMessage(splitter.text(), splitter.textLength());
    }
    const size_t consumed = splitter.consumed();
    if (consumed > 0)
        _inBuf.erase(_inBuf.begin(), _inBuf.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (_inBuf.size() > MaxWebsocketMessageSize) {
        KESTRUNE_LOG(_peerLogger, Level::Warning, "WebSocket message too long");
        closeInternal();
    }
}

} // namespace kestrune
