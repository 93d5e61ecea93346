// HybiPacketDecoder: cuts complete RFC 6455 frames out of a connection's input buffer, one
// per call, without changing the buffer. Short-lived: valid for one pass over an unchanged
// buffer, after which the caller drops the first numBytesDecoded() bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestrune/Logger.h"

namespace kestrune {

// Frame header layout (big-endian multi-byte fields):
//   byte 0: FIN(0x80) RSV1(0x40, compressed) RSV2(0x20) RSV3(0x10) opcode(0x0F)
//   byte 1: MASK(0x80) length code(0x7F): 0-125 literal, 126 -> 16-bit, 127 -> 64-bit length
//   then the extended length, the 4-byte masking key when MASK is set, the payload.
namespace hybi {
constexpr uint8_t FinBit = 0x80;
constexpr uint8_t Rsv1Bit = 0x40;
constexpr uint8_t Rsv2Bit = 0x20;
constexpr uint8_t Rsv3Bit = 0x10;
constexpr uint8_t OpcodeMask = 0x0F;
constexpr uint8_t MaskBit = 0x80;
constexpr uint8_t LengthMask = 0x7F;
constexpr uint8_t Length16 = 126;
constexpr uint8_t Length64 = 127;
constexpr uint8_t MaxLiteralLength = 125;
constexpr uint8_t OpText = 0x1;
constexpr uint8_t OpBinary = 0x2;
constexpr uint8_t OpClose = 0x8;
constexpr uint8_t OpPing = 0x9;
constexpr uint8_t OpPong = 0xA;
}  // namespace hybi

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
