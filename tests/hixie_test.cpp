// The Hixie-76 handshake maths without a socket.
#include <gtest/gtest.h>

#include <string>

#include "websocket/Hixie.h"

namespace kestrune {
namespace {

// The worked example of the Hixie-76 draft. Key1 has 12 spaces, Key2 has 10.
const std::string Key1 = "18x 6]8vM;54 *(5:  {   U1]8  z [  8";
const std::string Key2 = "1_ tx7X d  <  nw  334J702) 7]o}` 0";
const std::string Key3 = "Tm[K T2u";

TEST(HixieKey, WorkedExampleGivesThePublishedKeyNumbers) {
    EXPECT_EQ(websocket::hixie::parseWebSocketKey(Key1), 155712099u);
    EXPECT_EQ(websocket::hixie::parseWebSocketKey(Key2), 173347027u);
}

TEST(HixieKey, WorkedExampleGivesThePublishedAnswer) {
    const auto answer = websocket::hixie::challengeAnswer(
        155712099u, 173347027u, reinterpret_cast<const uint8_t*>(Key3.data()));
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "fQJ,fN/4F4!~K~MH");
}

TEST(HixieKey, EdgeCasesOfTheKeyNumber) {
    struct Case {
        const char* key;
        uint32_t number;
    };
    const Case cases[] = {
        {"12345", 0}, // digits but no space: no division, 0
        {"", 0},      // an absent header reads as empty
        {"   ", 0},   // spaces but no digits
        {"7  ", 3},   // an inexact division truncates
        {"4294967295 ", 4294967295u},
        {"4294967301 ", 5},    // 2^32 + 5 wraps before the division
        {"42949673010  ", 25}, // 42949673010 mod 2^32 = 50, then / 2
        {"1\t2\r\n3 ", 123},   // other white space is not a space
    };
    for (const auto& c : cases)
        EXPECT_EQ(websocket::hixie::parseWebSocketKey(c.key), c.number) << '"' << c.key << '"';
}

} // namespace
} // namespace kestrune
