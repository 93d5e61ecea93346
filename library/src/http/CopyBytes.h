// copyBytes(): memcpy for the short texts of request and response heads (names, values),
// which are mostly under seventeen bytes: those are copied as two pieces that may overlap,
// without a call. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrune::http {

// Copies `size` bytes from `from` to `to` (which must not overlap) and returns `to + size`.
inline uint8_t* copyBytes(uint8_t* to, const void* from, size_t size) {
    const auto* p = static_cast<const uint8_t*>(from);
    if (size >= 8 && size <= 16) {
        uint64_t first;
        uint64_t last;
        memcpy(&first, p, sizeof(first));
        memcpy(&last, p + size - 8, sizeof(last));
        memcpy(to, &first, sizeof(first));
        memcpy(to + size - 8, &last, sizeof(last));
    } else if (size >= 4 && size < 8) {
        uint32_t first;
        uint32_t last;
        memcpy(&first, p, sizeof(first));
        memcpy(&last, p + size - 4, sizeof(last));
        memcpy(to, &first, sizeof(first));
        memcpy(to + size - 4, &last, sizeof(last));
    } else if (size > 0 && size < 4) {
        to[0] = p[0];
        to[size / 2] = p[size / 2];
        to[size - 1] = p[size - 1];
    } else if (size > 16) {
        memcpy(to, p, size);
    }
    return to + size;
}

} // namespace kestrune::http
