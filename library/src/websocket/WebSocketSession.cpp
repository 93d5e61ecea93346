#include "websocket/WebSocketSession.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "websocket/FrameFormat.h"

namespace kestrune::websocket {

void WebSocketSession::enableDeflate(int deflateBits, int inflateBits, int memLevel,
                                     bool noContextTakeover, std::string answer) {
    // Initialised first: if zlib refuses, nothing may promise a context that is not there.
    _zlib.initialise(deflateBits, inflateBits, memLevel, noContextTakeover);
    if (!answer.empty())
        _deflateAnswer = std::make_unique<const std::string>(std::move(answer));
    _deflate = true;
    _reader.enableInflate(_zlib);
}

const std::string& WebSocketSession::deflateAnswer() const {
    static const std::string none;
    return _deflateAnswer ? *_deflateAnswer : none;
}

void WebSocketSession::sendFrame(uint8_t opcode, const uint8_t* data, size_t length) {
    // Control frames (the pong) always travel uncompressed.
    const bool compress = _deflate && (opcode == hybi::OpText || opcode == hybi::OpBinary);
    // Compressed before anything is queued: if zlib throws, the output must not be left
    // holding the start of a frame that will never be finished.
    std::vector<uint8_t> compressed;
    if (compress) {
        _zlib.deflate(data, length, compressed);
        if (_logger.wants(Logger::Level::Debug)) {
            const std::string text = "Compression result: " + std::to_string(length) +
                                     " bytes -> " + std::to_string(compressed.size()) + " bytes";
            _logger.log(Logger::Level::Debug, text.c_str());
        }
        data = compressed.data();
        length = compressed.size();
    }
    // Header and payload are queued together; unless deferred, the flush sends the frame in
    // as few system calls as the output state allows.
    uint8_t header[1 + hybi::MaxLengthFieldSize];
    header[0] = static_cast<uint8_t>(hybi::FinBit | opcode | (compress ? hybi::Rsv1Bit : 0));
    const size_t headerSize = 1 + hybi::encodeLengthField(length, header + 1);
    const bool deferred = _sink.deferFrame(headerSize + length);
    _sink.writeFrame(header, headerSize, data, length, !deferred);
}

void WebSocketSession::sendClose(uint16_t code, const std::string& reason, time_t now,
                                 int timeoutSeconds) {
    uint8_t payload[hybi::MaxControlPayload];
    size_t size = 0;
    if (code != hybi::close::NoStatus) {
        payload[0] = static_cast<uint8_t>(code >> 8);
        payload[1] = static_cast<uint8_t>(code);
        // Cut to fit, never inside a character: the client checks the reason is UTF-8.
        size_t length = std::min(reason.size(), sizeof(payload) - 2);
        while (length < reason.size() && length > 0 &&
               (static_cast<uint8_t>(reason[length]) & 0xC0) == 0x80)
            --length;
        memcpy(payload + 2, reason.data(), length);
        size = 2 + length;
    }
    sendFrame(hybi::OpClose, payload, size);
    _closeSent = true;
    _closeDeadline = now + timeoutSeconds;
}

WebSocketSession::Timer WebSocketSession::checkTimers(time_t now, uint64_t received,
                                                      int pingInterval, int messageSeconds) {
    if (_closeSent)
        return now >= _closeDeadline ? Timer::CloseTimedOut : Timer::None;
    if (messageSeconds > 0 && _reader.inMessage()) {
        // A message is timed from the first look that finds it unfinished, so it is given at
        // least `messageSeconds` and at most a second more.
        if (_reader.messagesBegun() != _watchedMessage) {
            _watchedMessage = _reader.messagesBegun();
            _messageSince = now;
        } else if (now - _messageSince >= messageSeconds) {
            return Timer::MessageTimedOut;
        }
    }
    if (pingInterval <= 0)
        return Timer::None;
    if (received != _pingSeenBytes || _idleSince == 0) {
        _pingSeenBytes = received;
        _idleSince = now;
        _pingSentAt = 0;
        return Timer::None;
    }
    if (_pingSentAt != 0)
        return now - _pingSentAt >= pingInterval ? Timer::PongMissing : Timer::None;
    if (now - _idleSince >= pingInterval) {
        sendFrame(hybi::OpPing, nullptr, 0);
        _pingSentAt = now;
    }
    return Timer::None;
}

} // namespace kestrune::websocket
