/*
 * Checks how a request URI is split into decoded path components and query parameters, and which
 * exact error text a malformed one yields. A table of cases drives one test that either expects an
 * exception or compares path, present parameters and absent names. Two further tests build their
 * own input: one repeats many names to check the order of values at scale, the other removes
 * leading path components and checks that the query survives.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kestrune/CrackedUri.h"

namespace kestrune {
namespace {

using Strings = std::vector<std::string>;

struct Param {
    std::string name;
    // The first entry is also what queryParam() must return, so a repeated name resolves to its
    // last occurrence.
    Strings values; // last occurrence in the query first
};

// When error is set, the other expectations are ignored, as no object comes to exist.
struct Case {
    std::string uri;
    Strings path;
    std::vector<Param> params;
    Strings absent;    // names that must not be found
    std::string error; // non-empty: the exact exception text expected
};

// Splitting comes before decoding, so "/a%2Fb" stays one component, "a/b". Decoding runs once:
// "%2541" becomes "%41", not "A". Just the first '?' starts the query, so in "/x?a=1?b=2" the
// second is plain data and the part "a=1?b=2" has one '=' too many. Error texts quote the failing
// part with what was decoded so far: "a+%20%4" is reported as 'a  %4'.
const std::vector<Case> Cases = {
    {"/", {}, {}, {"", "x"}, ""},
    {"/a/b", {"a", "b"}, {}, {}, ""},
    {"/a/", {"a", ""}, {}, {}, ""},
    {"//", {"", ""}, {}, {}, ""},
    {"/a%20b+c", {"a b c"}, {}, {}, ""},
    {"/a%2Fb", {"a/b"}, {}, {}, ""},
    {"/%2541", {"%41"}, {}, {}, ""},
    {"/%4a%4A", {"JJ"}, {}, {}, ""},
    {std::string("/a%00b"), {std::string("a\0b", 3)}, {}, {}, ""},
    {"/x?a=1&b&c=", {"x"}, {{"a", {"1"}}, {"b", {""}}, {"c", {""}}}, {"", "d"}, ""},
    {"/x?&&a=1", {"x"}, {{"a", {"1"}}}, {"", "&"}, ""},
    {"/x?a=1&a=2", {"x"}, {{"a", {"2", "1"}}}, {"A", "z"}, ""},
    {"/x?a=1&b=x&a=2&a=3&b=y", {"x"}, {{"a", {"3", "2", "1"}}, {"b", {"y", "x"}}}, {}, ""},
    {"/?=v&n=", {}, {{"", {"v"}}, {"n", {""}}}, {}, ""},
    {"/p+q?k%3D=v%26w&sp+ace=a+b", {"p q"}, {{"k=", {"v&w"}}, {"sp ace", {"a b"}}}, {}, ""},
    {"/x?a=1?b=2", {}, {}, {}, "Malformed URI, two many = in query: '/x?a=1?b=2'"},
    {"/x?q=a?b", {"x"}, {{"q", {"a?b"}}}, {}, ""},
    {"/a/b?", {"a", "b"}, {}, {""}, ""},
    {"/x?a=b=c", {}, {}, {}, "Malformed URI, two many = in query: '/x?a=b=c'"},
    {"/x?a==", {}, {}, {}, "Malformed URI, two many = in query: '/x?a=='"},
    {"", {}, {}, {}, "Malformed URI: ''"},
    {"a/b", {}, {}, {}, "Malformed URI: 'a/b'"},
    {"http://host/a", {}, {}, {}, "Malformed URI: 'http://host/a'"},
    {"/%", {}, {}, {}, "Truncated uri: '%'"},
    {"/%4", {}, {}, {}, "Truncated uri: '%4'"},
    {"/a+%20%4", {}, {}, {}, "Truncated uri: 'a  %4'"},
    {"/%zz", {}, {}, {}, "Bad digit in uri: '%zz'"},
    {"/%4g", {}, {}, {}, "Bad digit in uri: '%4g'"},
    {"/ok?v=%41+%g1", {}, {}, {}, "Bad digit in uri: 'A %g1'"},
    // Parts are decoded before their number is checked, so the bad escape is reported.
    {"/x?a=%zz=c", {}, {}, {}, "Bad digit in uri: '%zz'"},
};

TEST(CrackedUri, CracksOrRejectsEachUri) {
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.uri);
        if (!c.error.empty()) {
            try {
                CrackedUri uri(c.uri);
                // Reached when the constructor accepts a bad URI. Without it such a case would
                // pass silently.
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
            continue;
        }
        CrackedUri uri(c.uri);
        EXPECT_EQ(uri.path(), c.path);
        for (const auto& param : c.params) {
            EXPECT_TRUE(uri.hasParam(param.name)) << param.name;
            // The fallback differs from the values in the table, so getting it back would show up
            // as a mismatch.
            EXPECT_EQ(uri.queryParam(param.name, "default"), param.values.front()) << param.name;
            EXPECT_EQ(uri.allQueryParams(param.name), param.values) << param.name;
        }
        for (const auto& name : c.absent) {
            EXPECT_FALSE(uri.hasParam(name)) << name;
            EXPECT_EQ(uri.queryParam(name, "d"), "d") << name;
            EXPECT_TRUE(uri.allQueryParams(name).empty()) << name;
        }
    }
}

// Large queries take other paths inside the hash container than small ones; the order of a
// name's values must not depend on that.
TEST(CrackedUri, ValuesComeLastOccurrenceFirstInLargeQueries) {
    // Five rounds over 200 names give 1000 parameters, with the round number as value, so each
    // name must list 4 down to 0. The trailing '&' leaves an empty part, which adds no parameter.
    std::string uri = "/x?";
    for (int round = 0; round < 5; ++round) {
        for (int name = 0; name < 200; ++name)
            uri += "n" + std::to_string(name) + "=" + std::to_string(round) + "&";
    }
    const CrackedUri cracked(uri);
    for (int name = 0; name < 200; ++name) {
        const std::string key = "n" + std::to_string(name);
        EXPECT_EQ(cracked.allQueryParams(key), (Strings{"4", "3", "2", "1", "0"})) << key;
        EXPECT_EQ(cracked.queryParam(key, ""), "4") << key;
    }
}

TEST(CrackedUri, ShiftDropsTheFirstComponentAndKeepsTheQuery) {
    struct Case {
        std::string uri;
        Strings shifted;
    };
    // A shifted path is never empty: once no component remains, it holds a single empty string.
    // That applies to "/a" and also to "/", whose path had no components to begin with.
    const std::vector<Case> cases = {{"/a/b/c?k=1&k=2", {"b", "c"}},
                                     {"/a?k=1&k=2", {""}},
                                     {"/?k=1&k=2", {""}},
                                     {"/a/?k=1&k=2", {""}}};
    for (const auto& c : cases) {
        const CrackedUri shifted = CrackedUri(c.uri).shift();
        EXPECT_EQ(shifted.path(), c.shifted) << c.uri;
        EXPECT_EQ(shifted.allQueryParams("k"), (Strings{"2", "1"})) << c.uri;
    }
    // Two shifts take a, b, c to b, c and then to c. The third removes c and leaves the empty
    // string.
    EXPECT_EQ(CrackedUri("/a/b/c").shift().shift().path(), Strings{"c"});
    EXPECT_EQ(CrackedUri("/a/b/c").shift().shift().shift().path(), Strings{""});
}

} // namespace
} // namespace kestrune
