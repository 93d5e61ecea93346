// Range header parsing and fitting, without a socket.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "http/RangeParser.h"
#include "support/CapturingLogger.h"

namespace kestrune {
namespace {

using test::CapturingLogger;

// Checks Range handling as plain function calls: parseRangeHeader turns the text into pairs,
// fitRangesToFile cuts them to a file's size and adds up their lengths, and contentRangeValue
// writes the fitted list out. Between the steps a negative start means that many bytes from the
// end, and Eof is the end of a range that names none. The fitting table therefore starts from the
// same kind of pairs that the parsing table expects. Both ends of a range are inclusive
// throughout.
constexpr int64_t Eof = std::numeric_limits<int64_t>::max();

// Keeps order and duplicates, which the tests rely on: "5-6,0-1,5-6" must stay three ranges in
// that order. Pairs can be compared and printed by the test macros directly.
std::vector<std::pair<int64_t, int64_t>> pairsOf(const std::list<http::ByteRange>& ranges) {
    std::vector<std::pair<int64_t, int64_t>> pairs;
    for (const auto& range : ranges)
        pairs.emplace_back(range.start, range.end);
    return pairs;
}

// A line of another level fails the test here and is still returned, so it also upsets the
// comparison with the expected warnings.
std::vector<std::string> warningsOf(const CapturingLogger& logger) {
    std::vector<std::string> warnings;
    for (const auto& line : logger.lines()) {
        EXPECT_EQ(line.level, Logger::Level::Warning) << line.message;
        warnings.push_back(line.message);
    }
    return warnings;
}

// Refusal and warning are separate expectations, because "bytes=" is refused without a word in the
// log.
struct ParseCase {
    std::string header;
    std::vector<std::pair<int64_t, int64_t>> ranges; // empty: the header is refused
    std::vector<std::string> warnings;
};

TEST(RangeParser, HeadersParseToRangesOrFailWithTheExactWarning) {
    // A piece that starts with a minus is a suffix, and what follows its digits is ignored: "-5-3"
    // gives {-5, Eof}. In "5--3" the first minus is the separator and the second a sign, so the
    // end is -3. Numbers must fit 32 bits, yet a missing end is the 64-bit Eof.
    const std::vector<ParseCase> cases = {
        {"bytes=0-99", {{0, 99}}, {}},
        {"bytes=-100", {{-100, Eof}}, {}},
        {"bytes=990-", {{990, Eof}}, {}},
        {"bytes=0-1,5-6", {{0, 1}, {5, 6}}, {}},
        {"bytes=5-6,0-1,5-6", {{5, 6}, {0, 1}, {5, 6}}, {}},
        // Leading blanks and a sign before a number; reading stops at the first non-digit.
        {"bytes= 5-9x", {{5, 9}}, {}},
        {"bytes=+5-+7", {{5, 7}}, {}},
        {"bytes=-5-3", {{-5, Eof}}, {}},
        // Blanks around list members are allowed, also before a suffix and after an open end.
        {"bytes=0-1, -100", {{0, 1}, {-100, Eof}}, {}},
        {"bytes=500- ,0-1", {{500, Eof}, {0, 1}}, {}},
        // The 32-bit limits themselves are accepted.
        {"bytes=2147483647-", {{2147483647, Eof}}, {}},
        {"bytes=-2147483648", {{-2147483648LL, Eof}}, {}},
        // An end before the start parses; fitting to the file refuses it.
        {"bytes=500-100", {{500, 100}}, {}},
        {"bytes=5--3", {{5, -3}}, {}},

        {"items=0-10", {}, {"Bad range request prefix: 'items=0-10'"}},
        {"Bytes=0-10", {}, {"Bad range request prefix: 'Bytes=0-10'"}},
        {"bytes", {}, {"Bad range request prefix: 'bytes'"}},
        {"bytes=", {}, {}},
        {"bytes=5", {}, {"Bad range: '5'"}},
        {"bytes=a-9", {}, {"Bad range: 'a-9'"}},
        {"bytes=5-x", {}, {"Bad range: '5-x'"}},
        {"bytes=-", {}, {"Bad range: '-'"}},
        {"bytes=--5", {}, {"Bad range: '--5'"}},
        {"bytes=0-1,", {}, {"Bad range: ''"}},
        {"bytes=,0-1", {}, {"Bad range: ''"}},
        // Parsing stops at the first bad piece: later ones are not judged (or logged).
        {"bytes=0-1,x,y", {}, {"Bad range: 'x'"}},
        {"bytes=2147483648-", {}, {"Bad range: '2147483648-'"}},
        {"bytes=0-2147483648", {}, {"Bad range: '0-2147483648'"}},
        {"bytes=-2147483649", {}, {"Bad range: '-2147483649'"}},
        {"bytes=99999999999999999999999-", {}, {"Bad range: '99999999999999999999999-'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        CapturingLogger logger;
        std::list<http::ByteRange> ranges{{1, 2}}; // replaced, never appended to
        const bool ok = http::parseRangeHeader(c.header, ranges, logger);
        EXPECT_EQ(ok, !c.ranges.empty());
        if (ok) {
            EXPECT_EQ(pairsOf(ranges), c.ranges);
        } else {
            // Holds even when good pieces came before the bad one, as in "bytes=0-1,x,y": no
            // partial list is left behind.
            EXPECT_TRUE(ranges.empty());
        }
        EXPECT_EQ(warningsOf(logger), c.warnings);
    }
}

// Unlike the header parser, which empties its list on failure, the piece parser leaves its output
// as it was.
TEST(RangeParser, SinglePieceKeepsTheRangeUntouchedOnFailure) {
    CapturingLogger logger;
    http::ByteRange range{7, 8};
    EXPECT_FALSE(http::parseRangePiece("12", range, logger));
    EXPECT_EQ(range.start, 7);
    EXPECT_EQ(range.end, 8);
    EXPECT_TRUE(http::parseRangePiece("12-34", range, logger));
    EXPECT_EQ(range.start, 12);
    EXPECT_EQ(range.end, 34);
    // Both ends count: 34 - 12 + 1.
    EXPECT_EQ(range.length(), 23);
    EXPECT_EQ(warningsOf(logger), std::vector<std::string>{"Bad range: '12'"});
}

struct FitCase {
    std::vector<std::pair<int64_t, int64_t>> requested;
    int64_t fileSize;
    std::vector<std::pair<int64_t, int64_t>> fitted; // empty: refused
    int64_t total;
    std::string contentRange;
};

TEST(RangeParser, RangesAreFittedToTheFileOrRefused) {
    const int64_t big = 3LL * 1024 * 1024 * 1024; // beyond 32 bits
    // A suffix counts back from the size, so -100 of 1000 starts at 900, and -5000 stops at 0. A
    // start past the end is pulled back to the last byte, 999, which then makes {5000, 10} end
    // before it starts. Ranges are neither sorted nor merged: 5-6, 0-9 and 5-6 add up to 2 + 10 +
    // 2 = 14. One impossible range refuses the whole list.
    const std::vector<FitCase> cases = {
        {{{0, 99}}, 1000, {{0, 99}}, 100, "bytes 0-99/1000"},
        {{{-100, Eof}}, 1000, {{900, 999}}, 100, "bytes 900-999/1000"},
        {{{-5000, Eof}}, 1000, {{0, 999}}, 1000, "bytes 0-999/1000"},
        {{{990, Eof}}, 1000, {{990, 999}}, 10, "bytes 990-999/1000"},
        {{{5000, Eof}}, 1000, {{999, 999}}, 1, "bytes 999-999/1000"},
        {{{5000, 6000}}, 1000, {{999, 999}}, 1, "bytes 999-999/1000"},
        {{{0, 1}, {5, 6}}, 1000, {{0, 1}, {5, 6}}, 4, "bytes 0-1,5-6/1000"},
        {{{5, 6}, {0, 9}, {5, 6}}, 1000, {{5, 6}, {0, 9}, {5, 6}}, 14, "bytes 5-6,0-9,5-6/1000"},
        {{{0, 0}}, 1, {{0, 0}}, 1, "bytes 0-0/1"},
        {{{-1, Eof}}, 1, {{0, 0}}, 1, "bytes 0-0/1"},
        {{{-100, Eof}}, big, {{big - 100, big - 1}}, 100, "bytes 3221225372-3221225471/3221225472"},
        {{{2147483647, Eof}},
         big,
         {{2147483647, big - 1}},
         big - 2147483647,
         "bytes 2147483647-3221225471/3221225472"},
        // Ends before starts, as written or after pulling the start back onto the last byte.
        {{{500, 100}}, 1000, {}, 0, ""},
        {{{5, -3}}, 1000, {}, 0, ""},
        {{{5000, 10}}, 1000, {}, 0, ""},
        {{{0, 1}, {500, 100}}, 1000, {}, 0, ""},
        // Nothing can be fitted to an empty file.
        {{{0, 99}}, 0, {}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.requested) + " of " + std::to_string(c.fileSize));
        std::list<http::ByteRange> requested;
        for (const auto& [start, end] : c.requested)
            requested.push_back({start, end});
        // The list and the total start with values no case expects, so a refusal has to clear the
        // list and set the total to 0 to pass.
        std::list<http::ByteRange> fitted{{1, 2}};
        int64_t total = -1;
        const bool ok = http::fitRangesToFile(requested, c.fileSize, fitted, total);
        EXPECT_EQ(ok, !c.fitted.empty());
        EXPECT_EQ(pairsOf(fitted), c.fitted);
        EXPECT_EQ(total, c.total);
        if (ok) {
            EXPECT_EQ(http::contentRangeValue(fitted, c.fileSize), c.contentRange);
        }
    }
}

TEST(RangeParser, TotalThatWouldOverflowIsRefused) {
    // This is 2^62. Each open range is fitted to the whole file, so two of them add up to 2^63,
    // one more than int64_t can hold.
    const int64_t huge = std::numeric_limits<int64_t>::max() / 2 + 1;
    std::list<http::ByteRange> requested{{0, Eof}, {0, Eof}};
    std::list<http::ByteRange> fitted;
    int64_t total = 0;
    EXPECT_FALSE(http::fitRangesToFile(requested, huge, fitted, total));
    EXPECT_TRUE(fitted.empty());
    // With one range left the total is 2^62, which fits. That shows the sum caused the refusal,
    // not the size of the file.
    requested.pop_back();
    EXPECT_TRUE(http::fitRangesToFile(requested, huge, fitted, total));
    EXPECT_EQ(total, huge);
}

} // namespace
} // namespace kestrune
