// The RFC 6455 frame layout, shared by the decoder (HybiPacketDecoder, HybiReader) and the
// connection's frame writer: header bits, opcodes, the length codes and their encoding, and
// the close status codes. Constants and one stateless function; any thread.
//
// Frame header (big-endian multi-byte fields):
//   byte 0: FIN(0x80) RSV1(0x40, compressed) RSV2(0x20) RSV3(0x10) opcode(0x0F)
//   byte 1: MASK(0x80) length code(0x7F): 0-125 literal, 126 -> 16-bit, 127 -> 64-bit length
//   then the extended length, the 4-byte masking key when MASK is set, the payload.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::websocket::hybi {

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

constexpr uint8_t OpContinuation = 0x0;
constexpr uint8_t OpText = 0x1;
constexpr uint8_t OpBinary = 0x2;
constexpr uint8_t OpClose = 0x8;
constexpr uint8_t OpPing = 0x9;
constexpr uint8_t OpPong = 0xA;

// Opcodes 0x8 and above are control frames: never fragmented, payload at most 125 bytes.
constexpr uint8_t FirstControlOpcode = 0x8;
constexpr size_t MaxControlPayload = MaxLiteralLength;

// The longest header: two bytes, a 64-bit length and the masking key.
constexpr size_t MaxHeaderSize = 2 + 8 + 4;
// The longest length field: the 127 code and a 64-bit length.
constexpr size_t MaxLengthFieldSize = 9;

// Close status codes (RFC 6455 section 7.4.1).
namespace close {
constexpr uint16_t Normal = 1000;
constexpr uint16_t GoingAway = 1001;
constexpr uint16_t ProtocolError = 1002;
constexpr uint16_t UnsupportedData = 1003;
constexpr uint16_t NoStatus = 1005; // never on the wire
constexpr uint16_t Abnormal = 1006; // never on the wire
constexpr uint16_t InvalidPayload = 1007;
constexpr uint16_t PolicyViolation = 1008;
constexpr uint16_t MessageTooBig = 1009;
constexpr uint16_t MandatoryExtension = 1010;
constexpr uint16_t InternalError = 1011;
constexpr uint16_t TryAgainLater = 1013;
} // namespace close

// Writes the second header byte and any extended length of an unmasked frame carrying
// `length` payload bytes into `out`; returns how many bytes it wrote (1, 3 or 9).
size_t encodeLengthField(uint64_t length, uint8_t out[MaxLengthFieldSize]);

} // namespace kestrune::websocket::hybi
