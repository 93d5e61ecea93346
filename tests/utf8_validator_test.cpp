// The incremental UTF-8 check: a table of valid and invalid sequences, each also fed one byte
// at a time (it must fail at the same byte, never later), and text split at every offset.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "websocket/Utf8Validator.h"

namespace kestrune {
namespace {

const uint8_t* bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// The index of the byte at which feeding `text` byte by byte fails; npos when it does not.
size_t failingByte(const std::string& text) {
    websocket::Utf8Validator validator;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!validator.feed(bytes(text) + i, 1))
            return i;
    }
    return std::string::npos;
}

TEST(Utf8Validator, ValidAndInvalidSequences) {
    const size_t None = std::string::npos;
    struct Case {
        const char* name;
        std::string text;
        bool valid;
        size_t failsAt; // None: no byte fails (an invalid text is then merely unfinished)
    };
    const Case cases[] = {
        {"empty", "", true, None},
        {"ASCII longer than a word", "Hello, plain ASCII world!", true, None},
        {"two, three and four bytes", "\xc2\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true, None},
        {"highest code point", "\xf4\x8f\xbf\xbf", true, None},
        {"just below the surrogates", "\xed\x9f\xbf", true, None},
        {"just above the surrogates", "\xee\x80\x80", true, None},
        {"stray continuation", "ab\x80", false, 2},
        {"overlong two bytes", "\xc0\xaf", false, 0},
        {"overlong C1 lead", "\xc1\xbf", false, 0},
        {"overlong three bytes", "\xe0\x9f\xbf", false, 1},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", false, 1},
        {"surrogate", "\xed\xa0\x80", false, 1},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false, 1},
        {"F5 never leads", "\xf5\x80\x80\x80", false, 0},
        {"FF", "x\xff", false, 1},
        {"lead without its continuation", "\xe2\x82x", false, 2},
        {"cut short at the end", "ok \xe2\x82", false, None},
        {"bad byte after a long ASCII run", std::string(40, 'a') + "\xc3\x28", false, 41},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(websocket::Utf8Validator::valid(bytes(c.text), c.text.size()), c.valid) << c.name;
        EXPECT_EQ(failingByte(c.text), c.failsAt) << c.name;
    }
}

TEST(Utf8Validator, TextSplitAnywhereIsStillValid) {
    const std::string text =
        "Gr\xc3\xbc\xc3\x9f Gott, \xe2\x82\xac and \xf0\x9f\x98\x80 in a long line";
    for (size_t split = 0; split <= text.size(); ++split) {
        websocket::Utf8Validator validator;
        ASSERT_TRUE(validator.feed(bytes(text), split)) << split;
        ASSERT_TRUE(validator.feed(bytes(text) + split, text.size() - split)) << split;
        EXPECT_TRUE(validator.complete()) << split;
    }
    websocket::Utf8Validator failed;
    EXPECT_FALSE(failed.feed(bytes(std::string("\xff")), 1));
    EXPECT_FALSE(failed.feed(bytes(text), text.size())); // stays failed until reset
    failed.reset();
    EXPECT_TRUE(failed.feed(bytes(text), text.size()));
}

} // namespace
} // namespace kestrune
