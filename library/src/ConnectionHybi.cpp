// The RFC 6455 side of a connection: the opening handshake with its subprotocol and
// permessage-deflate negotiation, the receive loop, and the frame senders. The text half of
// the Hixie-76 sender lives here too, because send() serves both protocols.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Connection.h"
#include "HybiAccept.h"
#include "LogMessage.h"
#include "kestrune/StringUtil.h"
#include "websocket/FrameFormat.h"
#include "websocket/HixieFrames.h"
#include "websocket/Hybi.h"

namespace kestrune {

namespace {

using Level = Logger::Level;

// Compression parameters of every connection that negotiates permessage-deflate. No offer
// parameter changes them, and both directions keep their context across messages.
constexpr int DeflateWindowBits = 15;
constexpr int InflateWindowBits = 15;
constexpr int DeflateMemLevel = 6;

// In default mode a frame completes only while it fits in the input a connection may hold
// at once: the pending bound left after one pass plus the next read. A compressed message may
// inflate to no more than that, as a larger plain one could never have been delivered.
constexpr size_t MaxUncompressedFrame = MaxWebsocketMessageSize + ReadWriteBufferSize;

} // namespace

bool Connection::handleHybiHandshake(int webSocketVersion, const std::string& webSocketKey) {
    // A refused handshake lets go of the handler: it never hears onConnect, so it must not
    // hear onDisconnect either.
    if (webSocketVersion != 8 && webSocketVersion != 13) {
        _webSocketHandler.reset();
        return sendBadRequest("Invalid websocket version");
    }

    // A browser always names the page's origin; a page from elsewhere must not reach an end
    // point that was registered for its own pages only. Clients that send no Origin are not
    // browsers and are let through.
    if (_request->hasHeader("Origin") && !_server.isCrossOriginAllowed(_request->getRequestUri())) {
        const std::string origin = _request->getHeader("Origin");
        if (!caseInsensitiveSame(origin, "http://" + _request->getHeader("Host"))) {
            KESTRUNE_LOG(*_logger, Level::Warning,
                         "Refusing WebSocket upgrade from foreign origin '" << origin << "'");
            _webSocketHandler.reset();
            return sendError(ResponseCode::Forbidden,
                             "This WebSocket end point accepts connections from its own origin "
                             "only");
        }
    }

    _hybiReader.setPendingLimit(MaxWebsocketMessageSize);
    _hybiReader.setInflateLimit(std::min(MaxUncompressedFrame, _server.clientBufferSize()));

    KESTRUNE_LOG(*_logger, Level::Debug, "Got a hybi-8 websocket with key=" << webSocketKey);
    KESTRUNE_LOG(*_logger, Level::Debug, "Attempting websocket upgrade");

    // Buffering and flushing failures have already closed the connection and logged why; the
    // handshake still runs to the end so the handler sees a matching connect and disconnect.
    bufferResponseAndCommonHeaders(ResponseCode::WebSocketProtocolHandshake);
    bufferLine("Upgrade: websocket");
    bufferLine("Connection: Upgrade");
    bufferLine("Sec-WebSocket-Accept: " + getAcceptKey(webSocketKey));
    if (_perMessageDeflate)
        bufferLine("Sec-WebSocket-Extensions: permessage-deflate");
    pickProtocol();
    bufferLine("");
    flush();

    // Still in the header-reading state here, which send() treats as RFC 6455: whatever the
    // handler sends from onConnect is framed and queued behind the handshake response.
    if (_webSocketHandler)
        _webSocketHandler->onConnect(this);
    _state = State::HANDLING_HYBI_WEBSOCKET;
    return true;
}

void Connection::pickProtocol() {
    static const std::string protocolHeader("Sec-WebSocket-Protocol");
    if (!_request->hasHeader(protocolHeader) || !_webSocketHandler)
        return;
    const auto protocols = hybi::parseProtocolList(_request->getHeader(protocolHeader));
    KESTRUNE_LOG(*_logger, Level::Debug, "Requested protocols:");
    for (const auto& protocol : protocols)
        KESTRUNE_LOG(*_logger, Level::Debug, "  " << protocol);
    const int64_t index = _webSocketHandler->chooseProtocol(protocols);
    if (index < 0 || static_cast<uint64_t>(index) >= protocols.size())
        return;
    const auto& chosen = protocols[static_cast<size_t>(index)];
    KESTRUNE_LOG(*_logger, Level::Debug, "Chose protocol " << chosen);
    bufferLine(protocolHeader + ": " + chosen);
}

void Connection::parsePerMessageDeflateHeader(const std::string& header) {
    const size_t offers = hybi::countPerMessageDeflateOffers(header);
    for (size_t i = 0; i < offers; ++i) {
        KESTRUNE_LOG(*_logger, Level::Info, "Enabling per-message deflate");
        // Initialise first: if zlib refuses, the flag must not promise a context that is not
        // there.
        _zlibContext.initialise(DeflateWindowBits, InflateWindowBits, DeflateMemLevel);
        _perMessageDeflate = true;
        _hybiReader.enableInflate(_zlibContext);
    }
}

void Connection::handleHybiWebSocket() {
    if (_inBuf.empty())
        return;
    const size_t consumed = _hybiReader.read(_inBuf, *this);
    if (consumed > 0)
        _inBuf.erase(_inBuf.begin(), _inBuf.begin() + static_cast<std::ptrdiff_t>(consumed));
}

void Connection::logInflation(const HybiReader::Message& message) {
    if (message.inflated) {
        KESTRUNE_LOG(*_logger, Level::Debug,
                     "Decompression result: " << message.compressedSize << " bytes -> "
                                              << message.size << " bytes");
    }
}

void Connection::onText(const HybiReader::Message& message) {
    logInflation(message);
    handleWebSocketTextMessage(reinterpret_cast<const char*>(message.data));
}

void Connection::onBinary(const HybiReader::Message& message) {
    logInflation(message);
    handleWebSocketBinaryMessage(message.data, message.size);
}

void Connection::onPing(const HybiReader::Message& message) {
    logInflation(message);
    sendHybi(hybi::OpPong, message.data, message.size);
}

void Connection::onPong(const HybiReader::Message& message) {
    logInflation(message);
}

void Connection::onClose(const HybiReader::Message& message) {
    logInflation(message);
    KESTRUNE_LOG(*_logger, Level::Debug, "Received WebSocket close");
    closeInternal();
}

void Connection::onFailure(const HybiReader::FailureReport& report) {
    using Failure = HybiReader::Failure;
    switch (report.failure) {
    case Failure::BadFrame:
        break;
    case Failure::DeflateNotNegotiated:
        KESTRUNE_LOG(*_logger, Level::Warning,
                     "Received deflated hybi frame but deflate wasn't negotiated");
        break;
    case Failure::InflatedTooLarge:
        KESTRUNE_LOG(*_logger, Level::Warning,
                     "Decompressed message too large (limit " << report.limit << " bytes)");
        break;
    case Failure::InflateError:
        KESTRUNE_LOG(*_logger, Level::Warning,
                     "Decompression error from zlib: " << report.zlibError);
        break;
    case Failure::TooMuchPending:
        KESTRUNE_LOG(*_logger, Level::Warning, "WebSocket message too long");
        break;
    }
    closeInternal();
}

void Connection::handleWebSocketTextMessage(const char* text) {
    KESTRUNE_LOG(*_logger, Level::Debug, "Got text web socket message: '" << text << "'");
    if (_webSocketHandler)
        _webSocketHandler->onData(this, text);
}

void Connection::handleWebSocketBinaryMessage(const uint8_t* data, size_t size) {
    KESTRUNE_LOG(*_logger, Level::Debug, "Got binary web socket message (size: " << size << ")");
    if (_webSocketHandler)
        _webSocketHandler->onData(this, data, size);
}

void Connection::send(const char* text) {
    _server.checkThread();
    if (_transport.isShutDown()) {
        if (_shutdownByUser)
            KESTRUNE_LOG(*_logger, Level::Error, "Server wrote to connection after closing it");
        return;
    }
    const size_t length = strlen(text);
    if (_state == State::HANDLING_HIXIE_WEBSOCKET) {
        if (write(&hixie::FrameStart, 1, false) && write(text, length, false))
            write(&hixie::FrameEnd, 1, true);
        return;
    }
    sendHybi(hybi::OpText, reinterpret_cast<const uint8_t*>(text), length);
}

void Connection::send(const uint8_t* data, size_t length) {
    _server.checkThread();
    if (_transport.isShutDown()) {
        if (_shutdownByUser)
            KESTRUNE_LOG(*_logger, Level::Error, "Client wrote to connection after closing it");
        return;
    }
    if (_state == State::HANDLING_HIXIE_WEBSOCKET) {
        KESTRUNE_LOG(*_logger, Level::Error, "Hixie does not support binary");
        return;
    }
    sendHybi(hybi::OpBinary, data, length);
}

void Connection::sendHybi(uint8_t opcode, const uint8_t* data, size_t length) {
    // Control frames (the pong) always travel uncompressed.
    const bool compress =
        _perMessageDeflate && (opcode == hybi::OpText || opcode == hybi::OpBinary);
    const uint8_t firstByte =
        static_cast<uint8_t>(hybi::FinBit | opcode | (compress ? hybi::Rsv1Bit : 0));
    if (!compress) {
        if (write(&firstByte, 1, false))
            sendHybiData(data, length);
        return;
    }
    // Compress before anything is queued: if zlib throws, the output must not be left holding
    // the start of a frame that will never be finished.
    std::vector<uint8_t> compressed;
    _zlibContext.deflate(data, length, compressed);
    KESTRUNE_LOG(*_logger, Level::Debug,
                 "Compression result: " << length << " bytes -> " << compressed.size() << " bytes");
    if (write(&firstByte, 1, false))
        sendHybiData(compressed.data(), compressed.size());
}

void Connection::sendHybiData(const uint8_t* data, size_t length) {
    // Header pieces are only queued; the flushing payload write sends the frame in as few
    // system calls as the output state allows.
    uint8_t lengthField[hybi::MaxLengthFieldSize];
    const size_t fieldSize = hybi::encodeLengthField(length, lengthField);
    const bool deferred = deferFrame(fieldSize + length);
    if (write(lengthField, fieldSize, false))
        write(data, length, !deferred);
}

} // namespace kestrune
