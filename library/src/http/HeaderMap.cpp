/*
 * Hashes header names with a keyed state, eight case-folded bytes at a time, and builds the maps
 * that use this hash. The first default-constructed hasher draws the seed and later ones copy the
 * same two keys, so their hashes agree as long as the locale's case folding does.
 */
#include "http/HeaderMap.h"

#include <sys/random.h>

#include <cctype>
#include <chrono>
#include <cstring>

namespace kestrune::http {

namespace {

constexpr size_t HeaderBucketHint = 31;

struct Seed {
    uint64_t key0;
    uint64_t key1;
};

// getrandom() does not fail for 16 bytes once the system's pool is ready; should it fail all
// the same, the clock and an address still make a seed no client can predict offline.
Seed drawSeed() {
    Seed seed{};
    if (getrandom(&seed, sizeof(seed), 0) == static_cast<ssize_t>(sizeof(seed)))
        return seed;
    seed.key0 = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed.key1 = reinterpret_cast<uintptr_t>(&seed) ^ 0x9e3779b97f4a7c15ull;
    return seed;
}

const Seed& processSeed() {
    // A local static is initialised once even when several threads arrive together, so they cannot
    // end up with different keys.
    static const Seed seed = drawSeed();
    return seed;
}

// `bits` must stay between 1 and 63: at 0 the right shift would be by 64, which is undefined.
inline uint64_t rotateLeft(uint64_t x, int bits) {
    return (x << bits) | (x >> (64 - bits));
}

struct SipState {
    uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotateLeft(v1, 13);
        v1 ^= v0;
        v0 = rotateLeft(v0, 32);
        v2 += v3;
        v3 = rotateLeft(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotateLeft(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotateLeft(v1, 17);
        v1 ^= v2;
        v2 = rotateLeft(v2, 32);
    }

    void absorb(uint64_t word) {
        v3 ^= word;
        round();
        v0 ^= word;
    }
};

// The folding tolower() applies in the current locale, which is the one strcasecmp() uses.
inline const int32_t* lowerTable() {
#ifdef __GLIBC__
    return *__ctype_tolower_loc();
#else
    return nullptr;
#endif
}

// The cast to 8 bits keeps a folded byte from spilling into its neighbours once it is shifted into
// a word.
inline uint64_t folded(const int32_t* lower, unsigned char c) {
    return static_cast<uint8_t>(lower ? lower[c] : tolower(c));
}

} // namespace

HeaderNameHash::HeaderNameHash() : _key0(processSeed().key0), _key1(processSeed().key1) {}

size_t HeaderNameHash::operator()(const std::string& name) const {
    SipState state{_key0 ^ 0x736f6d6570736575ull, _key1 ^ 0x646f72616e646f6dull,
                   _key0 ^ 0x6c7967656e657261ull, _key1 ^ 0x7465646279746573ull};
    const int32_t* lower = lowerTable();
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
    const size_t size = name.size();
    // Rounds down to a multiple of 8: a 14-byte name gives 8, leaving 6 bytes for the last word.
    const size_t whole = size & ~size_t{7};
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t word = 0;
        for (int b = 0; b < 8; ++b)
            word |= folded(lower, bytes[i + static_cast<size_t>(b)]) << (8 * b);
        state.absorb(word);
    }
    // At most 7 bytes remain, filling bits 0 to 55, so the top byte is free for the low 8 bits of
    // the length: 0x0e for 14 bytes.
    uint64_t last = static_cast<uint64_t>(size) << 56;
    for (size_t i = whole; i < size; ++i)
        last |= folded(lower, bytes[i]) << (8 * (i - whole));
    state.absorb(last);
    state.v2 ^= 0xff;
    state.round();
    state.round();
    state.round();
    return static_cast<size_t>(state.v0 ^ state.v1 ^ state.v2 ^ state.v3);
}

HeaderMap makeHeaderMap() {
    return HeaderMap(HeaderBucketHint);
}

} // namespace kestrune::http
