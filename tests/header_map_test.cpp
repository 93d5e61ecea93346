// The header map's keyed hash: names a client builds to collide stay apart, and letter case
// never separates two spellings of one name.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "http/HeaderMap.h"

namespace kestrune::http {
namespace {

// Every name of `blocks` two-letter blocks drawn from "an" and "ba": under a hash of the form
// h * 13 + c all of them are equal, since 'a' * 13 + 'n' == 'b' * 13 + 'a'.
std::set<std::string> collidingNames(int blocks) {
    std::set<std::string> names = {""};
    for (int i = 0; i < blocks; ++i) {
        std::set<std::string> longer;
        for (const auto& name : names) {
            longer.insert(name + "an");
            longer.insert(name + "ba");
        }
        names.swap(longer);
    }
    return names;
}

TEST(HeaderNameHash, NamesBuiltToCollideHashApart) {
    const auto names = collidingNames(8);
    ASSERT_EQ(names.size(), 256u);
    const HeaderNameHash hash;
    std::set<size_t> values;
    for (const auto& name : names)
        values.insert(hash(name));
    EXPECT_EQ(values.size(), names.size());

    HeaderMap map = makeHeaderMap();
    for (const auto& name : names)
        map.emplace(name, name);
    size_t longestChain = 0;
    for (size_t bucket = 0; bucket < map.bucket_count(); ++bucket)
        longestChain = std::max(longestChain, map.bucket_size(bucket));
    EXPECT_LT(longestChain, 16u);
}

TEST(HeaderNameHash, LetterCaseDoesNotMatterButTheSeedDoes) {
    const HeaderNameHash hash;
    for (const std::string name : {"", "a", "Content-Length", "Sec-WebSocket-Extensions"}) {
        std::string upper = name;
        for (char& c : upper)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(hash(name), hash(upper)) << name;
    }
    const HeaderNameHash one(1, 2);
    const HeaderNameHash other(3, 4);
    EXPECT_NE(one("Content-Length"), other("Content-Length"));
    EXPECT_NE(one("Host"), one("Hosu"));

    HeaderMap map = makeHeaderMap();
    map.emplace("Content-Length", "5");
    EXPECT_EQ(map.count("content-LENGTH"), 1u);
    EXPECT_FALSE(map.emplace("CONTENT-LENGTH", "6").second);
}

} // namespace
} // namespace kestrune::http
