/*
 * Writes the length part of an outgoing frame header and picks apart two handshake header values,
 * keeping nothing between calls.
 */
#include "Hybi.h"

#include <cctype>

#include "HybiPacketDecoder.h"
#include "kestrune/StringUtil.h"

namespace kestrune::hybi {

size_t encodeLengthField(uint64_t length, uint8_t out[MaxLengthFieldSize]) {
    if (length <= MaxLiteralLength) {
        out[0] = static_cast<uint8_t>(length);
        return 1;
    }
    // The shortest form that fits is used: 125 takes one byte, while 300 becomes 126, 0x01, 0x2C.
    if (length <= 0xFFFF) {
        out[0] = Length16;
        out[1] = static_cast<uint8_t>(length >> 8);
        out[2] = static_cast<uint8_t>(length);
        return 3;
    }
    out[0] = Length64;
    // Most significant byte first: the shift runs from 56 down to 0.
    for (size_t i = 0; i < 8; ++i)
        out[1 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
    return MaxLengthFieldSize;
}

size_t countPerMessageDeflateOffers(const std::string& header) {
    size_t count = 0;
    for (const auto& piece : split(header, ';')) {
        size_t start = 0;
        while (start < piece.size() && isspace(static_cast<unsigned char>(piece[start])))
            ++start;
        // Parameters of an offer are pieces too, and fall out here because the whole piece must
        // match.
        if (caseInsensitiveSame(piece.substr(start), "permessage-deflate"))
            ++count;
    }
    return count;
}

std::vector<std::string> parseProtocolList(const std::string& header) {
    auto pieces = split(header, ',');
    for (auto& piece : pieces)
        piece = trimWhitespace(piece);
    return pieces;
}

} // namespace kestrune::hybi
