/*
 * Picks the shortest of three encodings that holds the payload length, writing extended lengths
 * high byte first and leaving the mask bit clear.
 */
#include "websocket/FrameFormat.h"

namespace kestrune::websocket::hybi {

size_t encodeLengthField(uint64_t length, uint8_t out[MaxLengthFieldSize]) {
    if (length <= MaxLiteralLength) {
        out[0] = static_cast<uint8_t>(length);
        return 1;
    }
    if (length <= 0xFFFF) {
        // A length of 300 gives 126, 1, 44.
        out[0] = Length16;
        out[1] = static_cast<uint8_t>(length >> 8);
        out[2] = static_cast<uint8_t>(length);
        return 3;
    }
    out[0] = Length64;
    for (size_t i = 0; i < 8; ++i)
        out[1 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
    return MaxLengthFieldSize;
}

} // namespace kestrune::websocket::hybi
