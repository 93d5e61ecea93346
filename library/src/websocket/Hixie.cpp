/*
 * Computes the reply to a Hixie-76 challenge: parseWebSocketKey() reduces a key header to a 32-bit
 * number, and challengeAnswer() hashes two such numbers together with the third key's bytes.
 */
#include "websocket/Hixie.h"

#include "websocket/md5.h"

namespace kestrune::websocket::hixie {

uint32_t parseWebSocketKey(const std::string& key) {
    uint32_t number = 0;
    uint32_t spaces = 0;
    for (char c : key) {
        if (c >= '0' && c <= '9')
            number = number * 10u + static_cast<uint32_t>(c - '0'); // wraps modulo 2^32
        else if (c == ' ')
            ++spaces;
    }
    // Integer division drops any remainder: "1 2 3" gives 123 / 2 = 61. The test for zero keeps a
    // key without spaces from dividing by zero.
    return spaces == 0 ? 0 : number / spaces;
}

std::array<uint8_t, AnswerSize> challengeAnswer(uint32_t key1, uint32_t key2,
                                                const uint8_t key3[Key3Size]) {
    uint8_t challenge[8 + Key3Size];
    for (size_t i = 0; i < 4; ++i) {
        challenge[i] = static_cast<uint8_t>(key1 >> (24 - 8 * i));
        challenge[4 + i] = static_cast<uint8_t>(key2 >> (24 - 8 * i));
    }
    for (size_t i = 0; i < Key3Size; ++i)
        challenge[8 + i] = key3[i];

    md5_state_s state;
    md5_init(&state);
    md5_append(&state, challenge, static_cast<int>(sizeof(challenge)));
    std::array<uint8_t, AnswerSize> answer{};
    md5_finish(&state, answer.data());
    return answer;
}

} // namespace kestrune::websocket::hixie
