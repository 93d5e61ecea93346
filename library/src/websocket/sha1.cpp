/*
 * Computes SHA-1 over input collected byte by byte in one object. The other Input overloads and
 * the stream operators all end in the Input that takes unsigned bytes and a length, which fills
 * pendingBlock and runs ProcessMessageBlock whenever 64 bytes are there. Result pads on its first
 * successful call and then hands out the five hash words. Once `invalid` is set, only Reset makes
 * the object usable again.
 */
#include "websocket/sha1.h"

SHA1::SHA1() {
    Reset();
}

// pendingBlock need not be cleared: with blockFill at 0, each byte is rewritten before a block is
// processed.
void SHA1::Reset() {
    hash[0] = 0x67452301;
    hash[1] = 0xefcdab89;
    hash[2] = 0x98badcfe;
    hash[3] = 0x10325476;
    hash[4] = 0xc3d2e1f0;
    bitCountLow = 0;
    bitCountHigh = 0;
    blockFill = 0;
    finished = false;
    invalid = false;
}

// `digest` needs room for five words and is left untouched on failure. Padding alters the hash, so
// `finished` keeps it to one run and repeated calls give the same words.
bool SHA1::Result(unsigned* digest) {
    if (invalid)
        return false;
    if (!finished) {
        PadMessage();
        finished = true;
    }
    for (int i = 0; i < 5; ++i)
        digest[i] = hash[i];
    return true;
}

void SHA1::Input(const unsigned char* data, unsigned length) {
    if (length == 0)
        return;
    // Feeding more after the digest was taken would silently give a digest of neither
    // message, so the object refuses to give one at all until it is reset.
    if (finished || invalid) {
        invalid = true;
        return;
    }
    for (unsigned i = 0; i < length && !invalid; ++i) {
        pendingBlock[blockFill++] = data[i];
        bitCountLow = (bitCountLow + 8) & 0xffffffffu;
        // The count grows in steps of 8, which divide 2^32, so a wrap lands exactly on zero.
        if (bitCountLow == 0) {
            bitCountHigh = (bitCountHigh + 1) & 0xffffffffu;
            if (bitCountHigh == 0)
                invalid = true; // longer than 2^64 - 1 bits
        }
        if (blockFill == 64)
            ProcessMessageBlock();
    }
}

void SHA1::Input(const char* data, unsigned length) {
    Input(reinterpret_cast<const unsigned char*>(data), length);
}

void SHA1::Input(unsigned char byte) {
    Input(&byte, 1);
}

void SHA1::Input(char byte) {
    Input(static_cast<unsigned char>(byte));
}

// Stops at the terminator, which is not hashed; data with zero bytes inside needs Input with a
// length.
SHA1& SHA1::operator<<(const char* text) {
    for (; *text; ++text)
        Input(*text);
    return *this;
}

SHA1& SHA1::operator<<(const unsigned char* text) {
    for (; *text; ++text)
        Input(*text);
    return *this;
}

SHA1& SHA1::operator<<(char byte) {
    Input(byte);
    return *this;
}

SHA1& SHA1::operator<<(unsigned char byte) {
    Input(byte);
    return *this;
}

void SHA1::ProcessMessageBlock() {
    static const unsigned RoundConstant[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

    unsigned w[80];
    for (int t = 0; t < 16; ++t) {
        const unsigned char* p = pendingBlock + 4 * t;
        // High byte first: 0x61 0x62 0x63 0x80 become 0x61626380.
        w[t] = unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | unsigned(p[3]);
    }
    for (int t = 16; t < 80; ++t)
        w[t] = CircularShift(1, w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16]);

    unsigned a = hash[0];
    unsigned b = hash[1];
    unsigned c = hash[2];
    unsigned d = hash[3];
    unsigned e = hash[4];

    for (int t = 0; t < 80; ++t) {
        unsigned f;
        if (t < 20)
            f = (b & c) | (~b & d);
        else if (t < 40)
            f = b ^ c ^ d;
        else if (t < 60)
            f = (b & c) | (b & d) | (c & d);
        else
            f = b ^ c ^ d;
        const unsigned temp =
            (CircularShift(5, a) + f + e + w[t] + RoundConstant[t / 20]) & 0xffffffffu;
        // Shifted from the far end, so each variable takes its neighbour's value from before this
        // step.
        e = d;
        d = c;
        c = CircularShift(30, b);
        b = a;
        a = temp;
    }

    hash[0] = (hash[0] + a) & 0xffffffffu;
    hash[1] = (hash[1] + b) & 0xffffffffu;
    hash[2] = (hash[2] + c) & 0xffffffffu;
    hash[3] = (hash[3] + d) & 0xffffffffu;
    hash[4] = (hash[4] + e) & 0xffffffffu;

    blockFill = 0;
}

// Input never leaves a full block behind, so there is room for the 0x80 byte. Padding is written
// straight into the block, bypassing Input, so the bit count still covers the message alone. With
// 55 bytes pending the length just fits; with 56 a second block is needed.
void SHA1::PadMessage() {
    pendingBlock[blockFill++] = 0x80;
    // Without room for the 8 length bytes, the length goes into a block of its own.
    if (blockFill > 56) {
        while (blockFill < 64)
            pendingBlock[blockFill++] = 0;
        // This also sets blockFill back to 0, so the loop below zeroes the first 56 bytes of the
        // new block.
        ProcessMessageBlock();
    }
    while (blockFill < 56)
        pendingBlock[blockFill++] = 0;

    for (int i = 0; i < 4; ++i) {
        pendingBlock[56 + i] = static_cast<unsigned char>(bitCountHigh >> (24 - 8 * i));
        pendingBlock[60 + i] = static_cast<unsigned char>(bitCountLow >> (24 - 8 * i));
    }
    ProcessMessageBlock();
}

// `bits` must be 1 to 31; the mask drops what a wider unsigned would keep above bit 31.
unsigned SHA1::CircularShift(int bits, unsigned word) {
    return ((word << bits) | (word >> (32 - bits))) & 0xffffffffu;
}
