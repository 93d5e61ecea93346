/*
 * Computes MD5 over input that may arrive in pieces, with all progress held in the caller's
 * record. md5_append folds full 64-byte blocks into digestWords through md5_process and parks the
 * rest in pending; md5_finish sends the padding and the length through md5_append as well, then
 * writes the digest out. How full pending is has no field of its own: it is derived from
 * lengthBits, so the two must change together. The order is md5_init, any number of appends, then
 * one md5_finish.
 */
#include "websocket/md5.h"

#include <cstring>

namespace {

// One 0x80 byte and zeros: the longest padding md5_finish can need.
const uint8_t Padding[64] = {0x80};

// Per-step constants: floor(abs(sin(i + 1)) * 2^32).
const uint32_t StepConstant[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Left-rotation amounts, four per round.
const int RotateAmount[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// `bits` must stay within 1 to 31, since shifting a 32-bit word by 32 is undefined; the table
// holds 4 to 23.
uint32_t rotateLeft(uint32_t word, int bits) {
    return (word << bits) | (word >> (32 - bits));
}

// Words are assembled from bytes, so the result does not depend on the host's byte order and
// the block may sit at any address.
void md5_process(md5_state_s* state, const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        const uint8_t* p = block + 4 * i;
        x[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }

    uint32_t a = state->digestWords[0];
    uint32_t b = state->digestWords[1];
    uint32_t c = state->digestWords[2];
    uint32_t d = state->digestWords[3];

    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        uint32_t f;
        int wordIndex;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            wordIndex = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            // Step 16 reads word 81 % 16 = 1 and step 17 word 6; the odd multiplier makes a round
            // visit each word once.
            wordIndex = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            wordIndex = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            wordIndex = (7 * i) % 16;
            break;
        }
        const uint32_t rotated =
            rotateLeft(a + f + StepConstant[i] + x[wordIndex], RotateAmount[round][i % 4]);
        // Each variable is copied before it is overwritten, so b has to change last.
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }

    state->digestWords[0] += a;
    state->digestWords[1] += b;
    state->digestWords[2] += c;
    state->digestWords[3] += d;
}

} // namespace

void md5_init(md5_state_s* state) {
    state->lengthBits[0] = 0;
    state->lengthBits[1] = 0;
    state->digestWords[0] = 0x67452301;
    state->digestWords[1] = 0xefcdab89;
    state->digestWords[2] = 0x98badcfe;
    state->digestWords[3] = 0x10325476;
}

void md5_append(md5_state_s* state, const uint8_t* data, int nbytes) {
    if (nbytes <= 0)
        return;
    const uint8_t* p = data;
    size_t left = static_cast<size_t>(nbytes);
    // Taken before the count grows: after 70 bytes the low word is 560, and (560 >> 3) & 63 = 6
    // bytes are pending.
    const size_t offset = (state->lengthBits[0] >> 3) & 63;

    const uint32_t addedBits = static_cast<uint32_t>(nbytes) << 3;
    // These are the three top bits that the shift by 3 pushed out of addedBits.
    state->lengthBits[1] += static_cast<uint32_t>(nbytes) >> 29;
    state->lengthBits[0] += addedBits;
    // An unsigned sum smaller than what was added has wrapped, so one is carried.
    if (state->lengthBits[0] < addedBits)
        state->lengthBits[1] += 1;

    if (offset != 0) {
        // With 60 bytes pending and 10 arriving, 4 complete the block and 6 go on below.
        const size_t copy = left < 64 - offset ? left : 64 - offset;
        memcpy(state->pending + offset, p, copy);
        if (offset + copy < 64)
            return;
        p += copy;
        left -= copy;
        md5_process(state, state->pending);
    }

    for (; left >= 64; p += 64, left -= 64)
        md5_process(state, p);

    if (left != 0)
        memcpy(state->pending, p, left);
}

void md5_finish(md5_state_s* state, uint8_t digest[16]) {
    // The length is taken before padding, which itself counts as input.
    uint8_t length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<uint8_t>(state->lengthBits[i >> 2] >> ((i & 3) * 8));

    // Pad to 56 mod 64 bytes; a message already there still gets a full block of padding.
    const int padBytes = static_cast<int>(((55 - (state->lengthBits[0] >> 3)) & 63) + 1);
    // After 3 bytes padBytes is 53, which reaches 56; after 56 bytes it is 64, which reaches 120.
    md5_append(state, Padding, padBytes);
    // These eight bytes complete the last block, so digestWords is final once this returns.
    md5_append(state, length, 8);

    for (int i = 0; i < 16; ++i)
        digest[i] = static_cast<uint8_t>(state->digestWords[i >> 2] >> ((i & 3) * 8));
}
