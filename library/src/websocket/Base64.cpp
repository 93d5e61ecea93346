#include "websocket/Base64.h"

#include <cstdint>

namespace kestrune {

namespace {

const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

std::string base64Encode(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string encoded;
    encoded.reserve((length + 2) / 3 * 4);
    for (size_t i = 0; i < length; i += 3) {
        const size_t left = length - i;
        const unsigned b0 = bytes[i];
        const unsigned b1 = left > 1 ? bytes[i + 1] : 0;
        const unsigned b2 = left > 2 ? bytes[i + 2] : 0;
        encoded += Alphabet[b0 >> 2];
        encoded += Alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        encoded += left > 1 ? Alphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
        encoded += left > 2 ? Alphabet[b2 & 63] : '=';
    }
    return encoded;
}

} // namespace kestrune
