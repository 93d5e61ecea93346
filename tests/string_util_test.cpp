/*
 * Checks the string helpers against fixed values: cutting, replacing and trimming text, matching
 * header names, and formatting addresses, errors, dates and numbers. Table tests put each case's
 * text in a SCOPED_TRACE, so a failure names its row. The pointer helpers run on local char arrays
 * because they hand back positions inside the caller's buffer. Two tests touch wider state: one
 * sets errno before each call, the other switches LC_TIME and puts it back.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrune/StringUtil.h"

namespace kestrune {
namespace {

using Pieces = std::vector<std::string>;

// A delimiter at either end yields an empty piece there, so "a,,b," has three commas and four
// pieces. Empty text is the exception: it gives no pieces, not one empty piece.
TEST(Split, KeepsEmptyPiecesBetweenAndAfterDelimiters) {
    const struct {
        const char* text;
        char delimiter;
        Pieces expected;
    } cases[] = {
        {"", ',', {}},
        {",", ',', {"", ""}},
        {"a?b", '?', {"a", "b"}},
        {"a,,b,", ',', {"a", "", "b", ""}},
        {"no delimiter", ',', {"no delimiter"}},
        {",lead", ',', {"", "lead"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, split(c.text, c.delimiter));
    }
}

// The search goes on after the inserted text: "aaa" with "a" to "aa" ends at six letters, where
// rescanning would never finish. An empty search string leaves the text alone.
TEST(Replace, ReplacesEveryOccurrenceWithoutRescanningInsertedText) {
    const struct {
        const char* text;
        const char* search;
        const char* replacement;
        const char* expected;
    } cases[] = {
        {"aaa", "", "x", "aaa"},
        {"aaa", "a", "aa", "aaaaaa"},
        {"a-b-c", "-", "", "abc"},
        {"one two one", "one", "1", "1 two 1"},
        {"abcabc", "bc", "bcbc", "abcbcabcbc"},
        {"nothing here", "zz", "y", "nothing here"},
        {"", "a", "b", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + std::string(" / ") + c.search);
        std::string text = c.text;
        replace(text, c.search, c.replacement);
        EXPECT_EQ(c.expected, text);
    }
}

TEST(TrimWhitespace, RemovesLeadingAndTrailingWhitespaceOnly) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", ""},           {" \t \t", ""},         {" x ", "x"},
        {"x", "x"},         {"\r\n a b \n", "a b"}, {"keep", "keep"},
        {"\tleft", "left"}, {"right\v\f", "right"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, trimWhitespace(c.text));
    }
}

// shift() ends each token with a terminator and advances the pointer it is given, so the text has
// to be a writable array, not a literal.
TEST(Shift, TakesTokensOfARequestLineInPlace) {
    char line[] = "GET /x HTTP/1.1";
    char* p = line;
    EXPECT_STREQ("GET", shift(p));
    EXPECT_STREQ("/x", shift(p));
    EXPECT_STREQ("HTTP/1.1", shift(p));
    EXPECT_EQ(nullptr, shift(p));
    // The length comes from the literal because strlen(line) would now stop at the first cut and
    // give 3, not 15.
    EXPECT_EQ(line + strlen("GET /x HTTP/1.1"), p);
    EXPECT_EQ(nullptr, shift(p)); // stays at the end
}

TEST(Shift, SkipsRunsOfWhitespaceAndCutsAfterEachToken) {
    char line[] = "  \tPOST\t\t/a?b  HTTP/1.0 \r";
    char* p = line;
    // All three tokens are taken before any is compared, so a later call that damaged an earlier
    // token would show.
    char* verb = shift(p);
    char* uri = shift(p);
    char* protocol = shift(p);
    EXPECT_STREQ("POST", verb);
    EXPECT_STREQ("/a?b", uri);
    EXPECT_STREQ("HTTP/1.0", protocol);
    EXPECT_EQ(nullptr, shift(p));
    EXPECT_EQ('\0', *p);
}

TEST(Shift, BlankBufferYieldsNothingAndLeavesPointerAtTerminator) {
    char blanks[] = "  ";
    char* p = blanks;
    EXPECT_EQ(nullptr, shift(p));
    EXPECT_EQ(blanks + 2, p);

    char* none = nullptr;
    EXPECT_EQ(nullptr, shift(none));
}

TEST(SkipWhitespace, StopsAtTokenBoundariesAndTheTerminator) {
    char text[] = " \t ab cd";
    // Blank, tab, blank fill offsets 0 to 2, so the token starts at 3 and "ab" ends at 5.
    EXPECT_EQ(text + 3, skipWhitespace(text));
    EXPECT_EQ(text + 5, skipNonWhitespace(text + 3));
    char blank[] = "   ";
    EXPECT_EQ(blank + 3, skipWhitespace(blank));
    char word[] = "word";
    EXPECT_EQ(word + 4, skipNonWhitespace(word));
}

TEST(CaseInsensitive, HeaderNamesMatchInAnyLetterCase) {
    EXPECT_TRUE(caseInsensitiveSame("Host", "HOST"));
    EXPECT_TRUE(caseInsensitiveSame("sec-websocket-key", "Sec-WebSocket-Key"));
    EXPECT_FALSE(caseInsensitiveSame("Host", "Hosts"));
    EXPECT_FALSE(caseInsensitiveSame("Host", "Hose"));

    CaseInsensitiveHash hash;
    CaseInsensitiveComparison equal;
    // An unordered map looks in the bucket the hash picks, so names that compare equal must hash
    // alike or a lookup could miss.
    EXPECT_EQ(hash("Host"), hash("HOST"));
    EXPECT_EQ(hash("content-LENGTH"), hash("Content-Length"));
    EXPECT_NE(hash("Host"), hash("Hose"));
    EXPECT_TRUE(equal("Host", "HOST"));
    EXPECT_FALSE(equal("Host", "Hose"));

    std::unordered_map<std::string, std::string, CaseInsensitiveHash, CaseInsensitiveComparison>
        headers;
    headers["Content-Length"] = "12";
    headers["UPGRADE"] = "websocket";
    EXPECT_EQ(1u, headers.count("content-length"));
    EXPECT_EQ("websocket", headers.at("Upgrade"));
    headers["content-length"] = "13"; // one value per name
    EXPECT_EQ(2u, headers.size());
    EXPECT_EQ("13", headers.at("CONTENT-LENGTH"));
}

sockaddr_in address(const char* dotted, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    // Stored in network order, so formatAddress() has to convert it back: 80 read raw on a
    // little-endian machine would print as 20480.
    result.sin_port = htons(port);
    inet_pton(AF_INET, dotted, &result.sin_addr);
    return result;
}

TEST(FormatAddress, WritesDottedQuadAndHostOrderPort) {
    const struct {
        const char* dotted;
        uint16_t port;
        const char* expected;
    } cases[] = {
        {"127.0.0.1", 80, "127.0.0.1:80"},
        {"0.0.0.0", 0, "0.0.0.0:0"},
        {"10.1.2.3", 8080, "10.1.2.3:8080"},
        {"255.255.255.255", 65535, "255.255.255.255:65535"}, // the longest form
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.expected, formatAddress(address(c.dotted, c.port)));
    }
}

TEST(GetLastError, GivesErrnoAndTheSystemText) {
    // Set directly before the call, since library calls in between may change errno. The expected
    // numbers are Linux's.
    errno = EADDRINUSE;
    EXPECT_EQ("(98) Address already in use", getLastError());
    errno = EBADF;
    EXPECT_EQ("(9) Bad file descriptor", getLastError());
}

// The rows include the epoch, a leap day in a century year and the last second of a four-digit
// year.
TEST(Webtime, FormatsHttpDatesInUtc) {
    const struct {
        time_t time;
        const char* expected;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.expected, webtime(c.time));
    }
}

TEST(Webtime, TimeBeyondTheCalendarGivesEmptyText) {
    // The year of the largest 64-bit time_t does not fit the int in struct tm, so there is no date
    // to format.
    EXPECT_EQ("", webtime(std::numeric_limits<time_t>::max()));
}

TEST(Webtime, StaysEnglishUnderAnotherLocale) {
    const char* candidates[] = {"de_DE.UTF-8", "de_DE.utf8",  "fr_FR.UTF-8",
                                "fr_FR.utf8",  "es_ES.UTF-8", "es_ES.utf8"};
    // Copied because a later setlocale() may overwrite the text it returned.
    const std::string previous = setlocale(LC_TIME, nullptr);
    const char* chosen = nullptr;
    for (const char* candidate : candidates) {
        if (setlocale(LC_TIME, candidate) != nullptr) {
            chosen = candidate;
            break;
        }
    }
    if (chosen == nullptr)
        GTEST_SKIP() << "no non-English locale installed";
    SCOPED_TRACE(chosen);
    const std::string date = webtime(784111777);
    // Restored before the check, so later tests run under the earlier locale.
    setlocale(LC_TIME, previous.c_str());
    EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", date);
}

TEST(Now, IsTheWebtimeOfTheCurrentTime) {
    // The second may turn over during the call, so the text may match the clock read on either
    // side of it.
    const time_t before = time(nullptr);
    const std::string text = now();
    const time_t after = time(nullptr);
    EXPECT_TRUE(text == webtime(before) || text == webtime(after)) << text;
}

TEST(ToString, WritesDecimal) {
    EXPECT_EQ("-5", toString(-5));
    EXPECT_EQ("0", toString(0));
    // LONG_MIN has no positive counterpart in long, and ULONG_MAX does not fit a signed one. The
    // digits are those of a 64-bit long.
    EXPECT_EQ("-9223372036854775808", toString(LONG_MIN));
    EXPECT_EQ("18446744073709551615", toString(ULONG_MAX));
}

} // namespace
} // namespace kestrune
