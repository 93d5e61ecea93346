#include "websocket/HybiPacketDecoder.h"

#include <cstring>
#include <string>

namespace kestrune {

namespace {

uint64_t readBigEndian(const uint8_t* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// XORs `bytes` with the repeating 4-byte mask, eight bytes at a time: a byte-by-byte append
// kept the compiler from doing more than one byte per step, which made unmasking the largest
// cost of a large frame.
void unmask(uint8_t* bytes, size_t count, const uint8_t (&mask)[4]) {
    uint8_t pattern[8];
    for (size_t i = 0; i < sizeof(pattern); ++i)
        pattern[i] = mask[i & 3];
    uint64_t wide;
    memcpy(&wide, pattern, sizeof(wide));
    size_t i = 0;
    for (; i + sizeof(wide) <= count; i += sizeof(wide)) {
        uint64_t word;
        memcpy(&word, bytes + i, sizeof(word));
        word ^= wide;
        memcpy(bytes + i, &word, sizeof(word));
    }
    // i is a multiple of 8 here, so the mask phase carries on unchanged.
    for (; i < count; ++i)
        bytes[i] ^= mask[i & 3];
}

} // namespace

HybiPacketDecoder::HybiPacketDecoder(Logger& logger, const std::vector<uint8_t>& buffer)
    : _logger(logger), _buffer(buffer) {}

// Every length here comes from the peer and may be anything up to 2^64-1, so each check
// compares what is left in the buffer against what is still needed; nothing is ever added to
// a peer-supplied length, and no byte is read before its presence has been checked.
HybiPacketDecoder::MessageState
HybiPacketDecoder::decodeNextMessage(std::vector<uint8_t>& messageOut, bool& deflateNeeded) {
    const size_t size = _buffer.size();
    if (_messageStart >= size || size - _messageStart < 2)
        return MessageState::NoMessage;
    const uint8_t* frame = _buffer.data() + _messageStart;
    const size_t available = size - _messageStart;

    const uint8_t first = frame[0];
    if ((first & websocket::hybi::FinBit) == 0) {
        _logger.log(Logger::Level::Warning,
                    "Received hybi frame without FIN bit set - unsupported");
        return MessageState::Error;
    }
    if ((first & (websocket::hybi::Rsv2Bit | websocket::hybi::Rsv3Bit)) != 0) {
        _logger.log(Logger::Level::Warning, "Received hybi frame with reserved bits set - error");
        return MessageState::Error;
    }
    // Set before the rest of the header is known to be there: the caller uses it to refuse a
    // compressed frame on a connection that never negotiated compression as early as possible.
    deflateNeeded = (first & websocket::hybi::Rsv1Bit) != 0;

    // Parsed here rather than through parseHeader(): this is the path of every classic
    // frame, and the fields decodeNextFrame() reports are not needed on it.
    const uint8_t opcode = first & websocket::hybi::OpcodeMask;
    const bool masked = (frame[1] & websocket::hybi::MaskBit) != 0;
    const uint8_t lengthCode = frame[1] & websocket::hybi::LengthMask;

    size_t headerSize = 2;
    uint64_t length = lengthCode;
    if (lengthCode == websocket::hybi::Length16 || lengthCode == websocket::hybi::Length64) {
        const size_t fieldSize = lengthCode == websocket::hybi::Length16 ? 2 : 8;
        if (available - headerSize < fieldSize)
            return MessageState::NoMessage;
        length = readBigEndian(frame + headerSize, fieldSize);
        headerSize += fieldSize;
    }

    uint8_t mask[4] = {0, 0, 0, 0};
    if (masked) {
        if (available - headerSize < sizeof(mask))
            return MessageState::NoMessage;
        for (size_t i = 0; i < sizeof(mask); ++i)
            mask[i] = frame[headerSize + i];
        headerSize += sizeof(mask);
    }

    if (length > available - headerSize)
        return MessageState::NoMessage;

    // From here on `length` is known to fit in the buffer, so it fits in a size_t.
    const size_t payloadSize = static_cast<size_t>(length);
    const uint8_t* payload = frame + headerSize;
    messageOut.assign(payload, payload + payloadSize);
    if (masked)
        unmask(messageOut.data(), payloadSize, mask);
    _messageStart += headerSize + payloadSize;

    switch (opcode) {
    case websocket::hybi::OpText:
        return MessageState::TextMessage;
    case websocket::hybi::OpBinary:
        return MessageState::BinaryMessage;
    case websocket::hybi::OpClose:
        return MessageState::Close;
    case websocket::hybi::OpPing:
        return MessageState::Ping;
    case websocket::hybi::OpPong:
        return MessageState::Pong;
    default:
        _logger.log(Logger::Level::Warning,
                    ("Received hybi frame with unknown opcode " + std::to_string(opcode)).c_str());
        return MessageState::Error;
    }
}

bool HybiPacketDecoder::parseHeader(FrameHeader& header, size_t& headerSize,
                                    uint8_t (&mask)[4]) const {
    const size_t size = _buffer.size();
    if (_messageStart >= size || size - _messageStart < 2)
        return false;
    const uint8_t* frame = _buffer.data() + _messageStart;
    const size_t available = size - _messageStart;

    header.fin = (frame[0] & websocket::hybi::FinBit) != 0;
    header.rsv1 = (frame[0] & websocket::hybi::Rsv1Bit) != 0;
    header.rsv2 = (frame[0] & websocket::hybi::Rsv2Bit) != 0;
    header.rsv3 = (frame[0] & websocket::hybi::Rsv3Bit) != 0;
    header.opcode = frame[0] & websocket::hybi::OpcodeMask;
    header.masked = (frame[1] & websocket::hybi::MaskBit) != 0;
    const uint8_t lengthCode = frame[1] & websocket::hybi::LengthMask;

    headerSize = 2;
    header.length = lengthCode;
    if (lengthCode == websocket::hybi::Length16 || lengthCode == websocket::hybi::Length64) {
        const size_t fieldSize = lengthCode == websocket::hybi::Length16 ? 2 : 8;
        if (available - headerSize < fieldSize)
            return false;
        header.length = readBigEndian(frame + headerSize, fieldSize);
        headerSize += fieldSize;
    }
    if (header.masked) {
        if (available - headerSize < sizeof(mask))
            return false;
        for (size_t i = 0; i < sizeof(mask); ++i)
            mask[i] = frame[headerSize + i];
        headerSize += sizeof(mask);
    }
    return true;
}

void HybiPacketDecoder::takePayload(const FrameHeader& header, size_t headerSize,
                                    const uint8_t (&mask)[4], std::vector<uint8_t>& payloadOut) {
    // The caller has checked that the payload is in the buffer, so its length fits a size_t.
    const size_t payloadSize = static_cast<size_t>(header.length);
    const uint8_t* payload = _buffer.data() + _messageStart + headerSize;
    // resize and copy, not assign(): a second user of assign() here made the compiler stop
    // inlining it into decodeNextMessage(), the classic path, which lost a fifth of its speed
    // on small frames.
    if (payloadSize >= LargePayload) {
        takeLargePayload(payload, payloadSize, header.masked, mask, payloadOut);
    } else {
        payloadOut.resize(payloadSize);
        if (payloadSize != 0)
            memcpy(payloadOut.data(), payload, payloadSize);
        if (header.masked)
            unmask(payloadOut.data(), payloadSize, mask);
    }
    _messageStart += headerSize + payloadSize;
}

void HybiPacketDecoder::takeLargePayload(const uint8_t* payload, size_t size, bool masked,
                                         const uint8_t (&mask)[4],
                                         std::vector<uint8_t>& payloadOut) {
    // Copied without zeroing the storage first, and with room for the NUL a text message gets
    // behind it: a large payload is not passed over more often than it must be, nor moved.
    payloadOut.clear();
    payloadOut.reserve(size + 1);
    payloadOut.insert(payloadOut.end(), payload, payload + size);
    if (masked)
        unmask(payloadOut.data(), size, mask);
}

HybiPacketDecoder::FrameState HybiPacketDecoder::decodeNextFrame(FrameHeader& header,
                                                                 std::vector<uint8_t>& payloadOut) {
    size_t headerSize = 0;
    uint8_t mask[4] = {0, 0, 0, 0};
    if (!parseHeader(header, headerSize, mask))
        return FrameState::NeedMore;
    const size_t available = _buffer.size() - _messageStart;
    if (header.length > available - headerSize) {
        const uint64_t missing = header.length - (available - headerSize);
        _missing = missing > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(missing);
        return FrameState::HeaderOnly;
    }
    takePayload(header, headerSize, mask, payloadOut);
    return FrameState::Complete;
}

} // namespace kestrune
