// If-Range against a file's validators, without a socket.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "http/Validators.h"

namespace kestrune {
namespace {

// 1 000 000 000 seconds after the epoch, in the three forms an HTTP date may take.
constexpr time_t Modified = 1000000000;
const char Preferred[] = "Sun, 09 Sep 2001 01:46:40 GMT";
const char Rfc850[] = "Sunday, 09-Sep-01 01:46:40 GMT";
const char Asctime[] = "Sun Sep  9 01:46:40 2001";
const char Tag[] = "\"3f-a-de0b6b3a7640000\"";

TEST(IfRange, MatchesOnlyTheCurrentVersionByStrongComparison) {
    const struct {
        const char* ifRange;
        const char* entityTag; // empty: the response carries none
        time_t now;
        bool matches;
    } cases[] = {
        {Tag, Tag, Modified + 60, true},
        // The date rule does not apply to tags: the tag changes with the nanosecond.
        {Tag, Tag, Modified, true},
        {" \"3f-a-de0b6b3a7640000\" ", Tag, Modified + 60, true},
        {"\"3f-a-de0b6b3a7640001\"", Tag, Modified + 60, false},
        {"W/\"3f-a-de0b6b3a7640000\"", Tag, Modified + 60, false},
        {"W/\"3f-a-de0b6b3a7640000\"", "W/\"3f-a-de0b6b3a7640000\"", Modified + 60, false},
        {Tag, "", Modified + 60, false},
        {"\"\"", "", Modified + 60, false},
        {"\"3f-a-de0b6b3a7640000\", \"other\"", Tag, Modified + 60, false},
        {Preferred, Tag, Modified + 1, true},
        {Preferred, "", Modified + 1, true},
        {Preferred, "", Modified + 86400, true},
        // Modified within the second the response is dated: it may change again under the
        // same date, so the date proves nothing.
        {Preferred, "", Modified, false},
        {Preferred, "", Modified - 5, false},
        {"Sun, 09 Sep 2001 01:46:41 GMT", "", Modified + 60, false},
        {"Sun, 09 Sep 2001 01:46:39 GMT", "", Modified + 60, false},
        {Rfc850, "", Modified + 60, true},
        {Asctime, "", Modified + 60, true},
        {"09 Sep 2001 01:46:40", "", Modified + 60, false},
        {"Sun, 09 Sep 2001 01:46:40 GMT trailing", "", Modified + 60, false},
        {"1000000000", "", Modified + 60, false},
        {"", "", Modified + 60, false},
        {"", Tag, Modified + 60, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("If-Range '") + c.ifRange + "' tag '" + c.entityTag + "' now " +
                     std::to_string(c.now - Modified));
        EXPECT_EQ(http::ifRangeMatches(c.ifRange, c.entityTag, Modified, c.now), c.matches);
    }
}

} // namespace
} // namespace kestrune
