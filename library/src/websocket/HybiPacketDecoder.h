// HybiPacketDecoder: cuts complete RFC 6455 frames out of a connection's input buffer, one
// per call, without changing the buffer. Short-lived: valid for one pass over an unchanged
// buffer, after which the caller drops the first numBytesDecoded() bytes.
// decodeNextMessage() applies the classic rules (whole, unfragmented frames; it logs what it
// refuses); decodeNextFrame() applies none and reports every header field, for callers that
// apply RFC 6455's rules themselves.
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

    struct FrameHeader {
        bool fin = false;
        bool rsv1 = false;
        bool rsv2 = false;
        bool rsv3 = false;
        uint8_t opcode = 0;
        bool masked = false;
        // As declared by the peer: anything up to 2^64-1.
        uint64_t length = 0;
    };

    enum class FrameState {
        // Not even the header is there.
        NeedMore,
        // The header is there (and reported) but not all of the payload; nothing consumed.
        HeaderOnly,
        // A whole frame, its payload unmasked in the output, its bytes consumed.
        Complete,
    };

    HybiPacketDecoder(Logger& logger, const std::vector<uint8_t>& buffer);

    // NoMessage until a whole frame is there; `deflateNeeded` takes the RSV1 bit as soon as
    // the first byte is known to be valid.
    MessageState decodeNextMessage(std::vector<uint8_t>& messageOut, bool& deflateNeeded);
    size_t numBytesDecoded() const { return _messageStart; }

    // The next frame as it is, any opcode and any bits; logs nothing.
    FrameState decodeNextFrame(FrameHeader& header, std::vector<uint8_t>& payloadOut);
    // After decodeNextFrame() said HeaderOnly: how many bytes of that frame have yet to come.
    size_t bytesMissing() const { return _missing; }

private:
    // Reads the header at the current position; false while it is incomplete. Sets the size
    // of the header and the masking key.
    bool parseHeader(FrameHeader& header, size_t& headerSize, uint8_t (&mask)[4]) const;
    // Copies the payload out, unmasked, and moves past the frame.
    void takePayload(const FrameHeader& header, size_t headerSize, const uint8_t (&mask)[4],
                     std::vector<uint8_t>& payloadOut);

    // Payloads of this size and more are copied by takeLargePayload().
    static constexpr size_t LargePayload = 4096;
    void takeLargePayload(const uint8_t* payload, size_t size, bool masked,
                          const uint8_t (&mask)[4], std::vector<uint8_t>& payloadOut);

    Logger& _logger;
    const std::vector<uint8_t>& _buffer;
    size_t _messageStart = 0;
    size_t _missing = 0;
};

} // namespace kestrune
