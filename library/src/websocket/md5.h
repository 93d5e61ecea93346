// MD5 (RFC 1321) over a caller-owned state record; used for the Hixie-76 handshake answer.
// Global namespace, no allocation, any byte order.
#pragma once

#include <cstdint>

struct md5_state_s {
    uint32_t lengthBits[2]; // message length in bits, low word first
    uint32_t digestWords[4];
    uint8_t pending[64];
};

void md5_init(md5_state_s* state);
// A count of zero or less has no effect.
void md5_append(md5_state_s* state, const uint8_t* data, int nbytes);
// Uses the state up: md5_init() before reusing it.
void md5_finish(md5_state_s* state, uint8_t digest[16]);
