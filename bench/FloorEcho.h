// The frame work both WebSocket floors do (floor_ws on epoll, floor_ws_uring on io_uring), so
// that they differ only in how they wait and move bytes: one complete frame unmasked behind
// its unmasked header, a ping answered with a pong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bench {

enum class FrameStep { Echoed, Incomplete, Close, TooLong, NoRoom };

// Echoes the frame at the start of `frame` (`available` bytes) into `out` (`room` bytes);
// on Echoed, `consumed` and `written` say how far each side moved. `limit` bounds a frame.
inline FrameStep echoOneFrame(const uint8_t* frame, size_t available, size_t limit, uint8_t* out,
                              size_t room, size_t* consumed, size_t* written) {
    if (available < 2)
        return FrameStep::Incomplete;
    const uint8_t opcode = frame[0] & 0x0F;
    const bool masked = frame[1] & 0x80;
    uint64_t length = frame[1] & 0x7F;
    size_t header = 2;
    if (length == 126) {
        if (available < 4)
            return FrameStep::Incomplete;
        length = (uint64_t{frame[2]} << 8) | frame[3];
        header = 4;
    } else if (length == 127) {
        if (available < 10)
            return FrameStep::Incomplete;
        length = 0;
        for (int i = 0; i < 8; ++i)
            length = (length << 8) | frame[2 + i];
        header = 10;
    }
    const size_t keyAt = header;
    if (masked)
        header += 4;
    if (length > limit - header)
        return FrameStep::TooLong;
    if (available < header + length)
        return FrameStep::Incomplete;
    if (opcode == 0x8)
        return FrameStep::Close;
    if (10 + length > room)
        return FrameStep::NoRoom;
    out[0] = static_cast<uint8_t>(0x80 | (opcode == 0x9 ? 0xA : opcode));
    size_t outHeader = 2;
    if (length < 126) {
        out[1] = static_cast<uint8_t>(length);
    } else if (length < 65536) {
        out[1] = 126;
        out[2] = static_cast<uint8_t>(length >> 8);
        out[3] = static_cast<uint8_t>(length);
        outHeader = 4;
    } else {
        out[1] = 127;
        for (int i = 0; i < 8; ++i)
            out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
        outHeader = 10;
    }
    const uint8_t* payload = frame + header;
    uint8_t* target = out + outHeader;
    if (masked) {
        const uint8_t* key = frame + keyAt;
        for (size_t i = 0; i < length; ++i)
            target[i] = payload[i] ^ key[i & 3];
    } else {
        memcpy(target, payload, length);
    }
    *consumed = header + length;
    *written = outHeader + length;
    return FrameStep::Echoed;
}

} // namespace bench
