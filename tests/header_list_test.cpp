/*
 * Checks a list of header lines from both sides: lookup by name, which ignores letter case and
 * gives the earliest of repeated lines, and iteration, which yields every line in the order added.
 * It also checks that the list can be filled again after clear().
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/HeaderList.h"

namespace kestrune::http {
namespace {

TEST(HeaderList, FindsTheFirstLineOfANameInAnyLetterCase) {
    HeaderList headers;
    headers.add("Host", "example.org");
    headers.add("Accept", "text/html");
    headers.add("X-Empty", "");
    headers.add("host", "second.example.org");
    // "Hos" and "Hosts" differ from a stored name in length alone, so a prefix match in either
    // direction would fail here.
    const struct {
        const char* name;
        bool found;
        const char* value;
    } cases[] = {
        {"Host", true, "example.org"},
        {"HOST", true, "example.org"},
        {"accept", true, "text/html"},
        {"x-empty", true, ""},
        {"Hos", false, ""},
        {"Hosts", false, ""},
        {"", false, ""},
        {"Accept-Encoding", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The preset text shows that a found but empty value, as for "x-empty", was really
        // written.
        std::string_view value = "unchanged";
        EXPECT_EQ(c.found, headers.find(c.name, value));
        EXPECT_EQ(c.found, headers.contains(c.name));
        if (c.found) {
            EXPECT_EQ(c.value, value);
        }
    }
    // The second "host" is kept as a line of its own, not merged.
    EXPECT_EQ(4u, headers.size());
}

TEST(HeaderList, KeepsLinesInOrderWithNulTerminatedTextAndStartsOverWhenCleared) {
    HeaderList headers;
    // A 70000-byte value does not fit a 16-bit length.
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"A", "1"}, {"Long-Name", std::string(70000, 'v')}, {"b", "two words"}};
    headers.reserve(100);
    for (const auto& [name, value] : lines)
        headers.add(name, value);
    std::vector<std::pair<std::string, std::string>> seen;
    headers.forEach([&](std::string_view name, std::string_view value) {
        // Reads one past the view, which is valid because the list keeps a terminator there.
        EXPECT_EQ('\0', name.data()[name.size()]);
        EXPECT_EQ('\0', value.data()[value.size()]);
        seen.emplace_back(name, value);
    });
    EXPECT_EQ(lines, seen);

    headers.clear();
    EXPECT_TRUE(headers.empty());
    EXPECT_FALSE(headers.contains("A"));
    headers.add("C", "3");
    std::string_view value;
    ASSERT_TRUE(headers.find("c", value));
    EXPECT_EQ("3", value);
    headers.release();
    EXPECT_FALSE(headers.contains("C"));
}

} // namespace
} // namespace kestrune::http
