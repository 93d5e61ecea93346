// Bytes for tests: the hexadecimal text of a byte string, to compare with published vectors,
// and pseudo-random bytes, a repeatable stand-in for data that does not compress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kestrune::test {

// Two lower-case hexadecimal digits a byte.
inline std::string hex(const uint8_t* bytes, size_t length) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < length; ++i) {
        snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// `size` bytes from a linear congruential generator started at `seed`: the same seed, the
// same bytes.
inline std::string noiseBytes(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t state = seed;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

} // namespace kestrune::test
