/*
 * Regroups bits between 8-bit bytes and 6-bit characters: base64Encode() writes the standard
 * alphabet, base64UrlDecode() reads the URL-safe one, and neither keeps state between calls.
 */
#include "websocket/Base64.h"

#include <cstdint>

namespace kestrune {

namespace {

const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

std::string base64Encode(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string encoded;
    // Four characters for each started group of three bytes: a length of 4 reserves (4 + 2) / 3 *
    // 4 = 8.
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

bool base64UrlDecode(std::string_view text, std::string& decoded) {
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    // After a false return this holds the bytes decoded before the failure, so callers must check
    // the result first.
    decoded.clear();
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '-')
            value = 62;
        else if (c == '_')
            value = 63;
        else
            return false;
        // At most 6 bits wait between characters, so older ones may shift out of the top unharmed.
        // "TWE" takes count through 6, 12 - 8 = 4 and 10 - 8 = 2, giving two bytes.
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            decoded += static_cast<char>((bits >> count) & 0xff);
        }
    }
    // One character alone at the end carries only 6 bits: no byte.
    return count < 6;
}

} // namespace kestrune
