// The RFC 6455 side of a connection: the opening handshake with its subprotocol and
// permessage-deflate negotiation, the receive loop, and the frame senders. The text half of
// the Hixie-76 sender lives here too, because send() serves both protocols.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Connection.h"
#include "Hybi.h"
#include "HybiAccept.h"
#include "HybiPacketDecoder.h"
#include "LogMessage.h"
#include "kestrune/StringUtil.h"

namespace kestrune {

namespace {

using Level = Logger::Level;

// Compression parameters of every connection that negotiates permessage-deflate. No offer
// parameter changes them, and both directions keep their context across messages.
constexpr int DeflateWindowBits = 15;
constexpr int InflateWindowBits = 15;
constexpr int DeflateMemLevel = 6;

constexpr uint8_t HixieFrameStart = 0x00;
constexpr uint8_t HixieFrameEnd = 0xFF;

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
    }
}

void Connection::handleHybiWebSocket() {
    if (_inBuf.empty())
        return;
    using MessageState = HybiPacketDecoder::MessageState;
    HybiPacketDecoder decoder(*_logger, _inBuf);
    for (;;) {
        std::vector<uint8_t> payload;
        bool deflateNeeded = false;
        const auto state = decoder.decodeNextMessage(payload, deflateNeeded);
        if (deflateNeeded) {
            // Refused even before the whole frame is there: the peer is speaking an extension
            // we never agreed to.
            if (!_perMessageDeflate) {
                KESTRUNE_LOG(*_logger, Level::Warning,
                             "Received deflated hybi frame but deflate wasn't negotiated");
                closeInternal();
                return;
            }
            // Only a complete frame has a payload to inflate. Feeding the empty vector of an
            // incomplete one would only insert an empty block into the stream.
            if (state != MessageState::NoMessage && state != MessageState::Error) {
                const size_t compressedSize = payload.size();
                std::vector<uint8_t> inflated;
                int zlibError = 0;
                // Bounded: a few kilobytes of deflate can expand to gigabytes.
                const size_t limit = _server.clientBufferSize();
                if (!_zlibContext.inflate(payload, inflated, zlibError, limit)) {
                    if (zlibError == ZlibContext::OutputTooLarge) {
                        KESTRUNE_LOG(*_logger, Level::Warning,
                                     "Decompressed message too large (limit " << limit
                                                                              << " bytes)");
                    } else {
                        KESTRUNE_LOG(*_logger, Level::Warning,
                                     "Decompression error from zlib: " << zlibError);
                    }
                    closeInternal();
                    return;
                }
                KESTRUNE_LOG(*_logger, Level::Debug,
                             "Decompression result: " << compressedSize << " bytes -> "
                                                      << inflated.size() << " bytes");
                payload.swap(inflated);
            }
        }

        switch (state) {
        case MessageState::NoMessage:
            break;
        case MessageState::TextMessage:
            payload.push_back(0);
            handleWebSocketTextMessage(reinterpret_cast<const char*>(payload.data()));
            continue;
        case MessageState::BinaryMessage:
            handleWebSocketBinaryMessage(payload);
            continue;
        case MessageState::Ping:
            sendHybi(hybi::OpPong, payload.data(), payload.size());
            continue;
        case MessageState::Pong:
            continue;
        case MessageState::Close:
            KESTRUNE_LOG(*_logger, Level::Debug, "Received WebSocket close");
            closeInternal();
            return;
        case MessageState::Error:
            closeInternal();
            return;
        }
        break;
    }

    const size_t consumed = decoder.numBytesDecoded();
    if (consumed > 0)
        _inBuf.erase(_inBuf.begin(), _inBuf.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (_inBuf.size() > MaxWebsocketMessageSize) {
        KESTRUNE_LOG(*_logger, Level::Warning, "WebSocket message too long");
        closeInternal();
    }
}

void Connection::handleWebSocketTextMessage(const char* text) {
    KESTRUNE_LOG(*_logger, Level::Debug, "Got text web socket message: '" << text << "'");
    if (_webSocketHandler)
        _webSocketHandler->onData(this, text);
}

void Connection::handleWebSocketBinaryMessage(const std::vector<uint8_t>& data) {
    KESTRUNE_LOG(*_logger, Level::Debug,
                 "Got binary web socket message (size: " << data.size() << ")");
    if (_webSocketHandler)
        _webSocketHandler->onData(this, data.data(), data.size());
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
        if (write(&HixieFrameStart, 1, false) && write(text, length, false))
            write(&HixieFrameEnd, 1, true);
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
