/*
 * Checks the exact text the JSON writers put out for strings, booleans, numbers, epoch times and
 * key/value lists. Single values go through one helper that renders into a fresh stream. Tests
 * about formatting state or about pairs build their own stream, so that leftover flags and
 * misplaced commas show up in the compared text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <string>

#include "kestrune/Json.h"

namespace kestrune {
namespace {

template <typename T>
std::string json(const T& value) {
    std::ostringstream stream;
    jsonToStream(stream, value);
    return stream.str();
}

TEST(JsonString, EscapesQuotesBackslashesAndControlBytes) {
    // One row splits its literal after "\x0b" because a hex escape swallows each hex digit that
    // follows, including the "b". The last row is well-formed UTF-8 and is still escaped: U+2028
    // and U+2029 end a line in older JavaScript.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"\t\"\\", "\"\\t\\\"\\\\\""},
        {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
        {"\x01", "\"\\u0001\""},
        {"\x1f", "\"\\u001f\""},
        {"a\x0b"
         "b",
         "\"a\\u000bb\""},
        {"/path/", "\"/path/\""},
        {"\x7f", "\"\x7f\""},
        // Ill-formed UTF-8: one U+FFFD per maximal subpart (a stray byte, a truncated
        // sequence, an overlong or surrogate lead with what follows it).
        {"\xc3\xa9\xff", "\"\xc3\xa9\\ufffd\""},
        {"\xe2\x82", "\"\\ufffd\""},
        {"\xe2\x82x", "\"\\ufffdx\""},
        {"\xe0\x80\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"\xf0\x9f\x98\x80\xf0\x9f\x98", "\"\xf0\x9f\x98\x80\\ufffd\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.expected, json(c.text));
        EXPECT_EQ(c.expected, json(std::string(c.text)));
    }
}

TEST(JsonString, EveryControlByteWithoutAShortFormGetsAUnicodeEscape) {
    for (int byte = 1; byte < 0x20; ++byte) {
        // These five have short escapes, which the table above covers.
        if (byte == '\b' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r')
            continue;
        const char text[] = {static_cast<char>(byte), 0};
        char expected[16];
        snprintf(expected, sizeof(expected), "\"\\u00%c%c\"", "01"[byte >> 4],
                 "0123456789abcdef"[byte & 15]);
        SCOPED_TRACE(byte);
        EXPECT_EQ(expected, json(text));
    }
}

TEST(JsonString, StdStringStopsAtFirstNul) {
    // The explicit length 5 keeps the NUL and "cd" in the string; without it the constructor
    // itself would stop at "ab".
    EXPECT_EQ("\"ab\"", json(std::string("ab\0cd", 5)));
}

TEST(JsonString, EscapeNeitherDependsOnNorChangesStreamFormatting) {
    std::ostringstream stream;
    // Settings that would spoil an escape built with the stream's own hex output: prefix,
    // capitals, padding side and fill.
    stream << std::uppercase << std::showbase << std::left << std::setfill('*');
    const auto flags = stream.flags();
    jsonToStream(stream, "\x1f");
    EXPECT_EQ(flags, stream.flags());
    EXPECT_EQ('*', stream.fill());
    // If hex had been left on, this would print FF.
    stream << std::noshowbase << 255;
    EXPECT_EQ("\"\\u001f\"255", stream.str());
}

TEST(JsonString, NumbersAfterAnEscapeStayDecimal) {
    std::ostringstream stream;
    // With hex left on after the escape, 1234 would come out as 4d2 and 56 as 38.
    jsonKeyPairToStream(stream, "uri", "/\x02", "input", 1234, "read", 56);
    EXPECT_EQ("\"uri\":\"/\\u0002\",\"input\":1234,\"read\":56", stream.str());
}

TEST(JsonValues, BooleansAndNumbers) {
    EXPECT_EQ("true", json(true));
    EXPECT_EQ("false", json(false));
    EXPECT_EQ("-5", json(-5));
    EXPECT_EQ("18446744073709551615", json(18446744073709551615ull));
    EXPECT_EQ("1.5", json(1.5));
    EXPECT_EQ("0.1", json(0.1));
    // Written with the digits a float needs; widened to double first it would read
    // 0.10000000149011612.
    EXPECT_EQ("0.1", json(0.1f));
    EXPECT_EQ("0.30000000000000004", json(0.1 + 0.2));
    EXPECT_EQ("1.7976931348623157e+308", json(1.7976931348623157e308));
    EXPECT_EQ("-0", json(-0.0));
    // Character types are written as their numeric code, where a plain stream would print the
    // character.
    EXPECT_EQ("65", json('A'));
    EXPECT_EQ("-128", json(static_cast<int8_t>(-128)));
    // JSON has no notation for NaN or the infinities.
    for (const double notFinite : {NAN, INFINITY, -INFINITY})
        EXPECT_EQ("null", json(notFinite));
    EXPECT_EQ("null", json(static_cast<float>(NAN)));
    EXPECT_EQ("null", json(static_cast<long double>(INFINITY)));
}

TEST(JsonValues, NumbersIgnoreTheStreamsFlags) {
    std::ostringstream stream;
    // Obeyed, these would give +ff or ff for 255 and +3.14 for 3.14159.
    stream << std::hex << std::showpos << std::setprecision(2) << std::fixed;
    jsonKeyPairToStream(stream, "a", 255, "b", 3.14159, "c", 10u);
    EXPECT_EQ("\"a\":255,\"b\":3.14159,\"c\":10", stream.str());
}

// The result is an unquoted JavaScript expression, not strict JSON. The last row, 1700000000 *
// 1000, no longer fits in 32 bits.
TEST(EpochTimeAsLocal, WritesMillisecondsInADateExpression) {
    const struct {
        time_t seconds;
        const char* expected;
    } cases[] = {
        {0, "new Date(0).toLocaleString()"},
        {1, "new Date(1000).toLocaleString()"},
        {1700000000, "new Date(1700000000000).toLocaleString()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.expected, json(EpochTimeAsLocal(c.seconds)));
    }
}

TEST(JsonKeyPairs, AreSeparatedBySingleCommasWithoutBlanks) {
    std::ostringstream one;
    jsonKeyPairToStream(one, "id", 7);
    EXPECT_EQ("\"id\":7", one.str());

    std::ostringstream three;
    // The call writes no enclosing braces and no trailing comma.
    jsonKeyPairToStream(three, "user", std::string("a\"b"), "since", EpochTimeAsLocal(2), "open",
                        true);
    EXPECT_EQ("\"user\":\"a\\\"b\",\"since\":new Date(2000).toLocaleString(),\"open\":true",
              three.str());
}

} // namespace
} // namespace kestrune
