// HybiPacketDecoder: cuts complete RFC 6455 frames out of a connection's input buffer, one
// per call, without changing the buffer. Short-lived: valid for one pass over an unchanged
// buffer, after which the caller drops the first numBytesDecoded() bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestrune/Logger.h"
#include "websocket/FrameFormat.h"

namespace kestrune {

class HybiPacketDecoder {
public:
    enum class MessageState {
        NoMessage = 0,
        TextMessage = 1,
        BinaryMessage = 2,
        Error = 3,
        Ping = 4,
        Pong = 5,
        Close = 6,
    };

    HybiPacketDecoder(Logger& logger, const std::vector<uint8_t>& buffer);

    // NoMessage until a whole frame is there; `deflateNeeded` takes the RSV1 bit as soon as
    // the first byte is known to be valid.
    MessageState decodeNextMessage(std::vector<uint8_t>& messageOut, bool& deflateNeeded);
    size_t numBytesDecoded() const { return _messageStart; }

private:
    Logger& _logger;
    const std::vector<uint8_t>& _buffer;
    size_t _messageStart = 0;
};

}  // namespace kestrune
