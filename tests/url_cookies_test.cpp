/*
 * Checks the URL encoders and decoders, form parsing, cookie header parsing and Set-Cookie
 * building against each other and against fixed tables. Each generated text goes through all three
 * encoders and must come back unchanged from the matching decoder, while the characters left
 * unescaped are checked separately, since a round trip alone would also pass for an encoder that
 * escaped nothing. The tables then pin exact output and the handling of malformed input. No state
 * is shared between the tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrune/Cookies.h"
#include "kestrune/ResponseBuilder.h"
#include "kestrune/UrlCoding.h"

namespace kestrune {
namespace {

using namespace std::string_literals;
using Items = std::vector<std::pair<std::string, std::string>>;

const std::string Reserved = ":/?#[]@!$&'()*+,;=";

// The text with its "%XX" escapes taken out: what is left must be safe as it is.
std::string outsideEscapes(const std::string& encoded) {
    // The loop's own ++i steps over the '%' and i += 2 over its two digits, so "a%2Fb" leaves
    // "ab".
    std::string rest;
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%')
            i += 2;
        else
            rest += encoded[i];
    }
    return rest;
}

TEST(UrlCodingTest, ReservedSetRoundTripsThroughEveryEncoder) {
    // Every reserved character alone, all of them together, and seeded random bytes.
    std::vector<std::string> texts;
    for (const char c : Reserved)
        texts.emplace_back(1, c);
    texts.push_back(Reserved);
    // The s suffix keeps the NUL and the byte after it, which a plain C string would cut off. The
    // literal "%20" must come back as those three characters, not as a space.
    texts.push_back("a b%20c+d~e\xc3\xa9\x00\xff"s);
    // The fixed seed gives the same texts on every run, so a failure can be repeated. Lengths run
    // from 0 to 23, so empty text can occur too.
    std::mt19937 random(3986);
    for (int i = 0; i < 200; ++i) {
        std::string text(random() % 24, '\0');
        for (char& c : text)
            c = static_cast<char>(random() % 256);
        texts.push_back(text);
    }
    for (const auto& text : texts) {
        const std::string segment = encodePathSegment(text);
        const std::string component = encodeQueryComponent(text);
        const std::string form = encodeFormComponent(text);
        EXPECT_EQ(decodePathSegment(segment), text);
        EXPECT_EQ(decodeQueryComponent(component), text);
        // One decoder serves both encoders: a space arrives as "%20" from the component and as '+'
        // from the form.
        EXPECT_EQ(decodeQueryComponent(form), text);
        EXPECT_EQ(outsideEscapes(segment).find_first_of("/?#%+ []"), std::string::npos) << segment;
        EXPECT_EQ(outsideEscapes(component).find_first_of(Reserved + "% "), std::string::npos)
            << component;
        // '+' is the form's space.
        EXPECT_EQ(outsideEscapes(form).find_first_of(":/?#[]@!$&'(),;=% ~"), std::string::npos)
            << form;
        // Name and value use different encoders yet must decode to the same text. The bare "x" has
        // no '=' and still yields a pair, with an empty value.
        const auto pair = parseFormEncoded(form + "=" + component + "&x");
        ASSERT_TRUE(pair.has_value());
        EXPECT_EQ(*pair, (Items{{text, text}, {"x", ""}}));
    }
}

TEST(UrlCodingTest, Table) {
    EXPECT_EQ(encodePathSegment("a/b c"), "a%2Fb%20c");
    EXPECT_EQ(encodePathSegment("k:v@x!$&'()*,;="), "k:v@x!$&'()*,;=");
    EXPECT_EQ(encodeQueryComponent("a&b=c+d e"), "a%26b%3Dc%2Bd%20e");
    EXPECT_EQ(encodeFormComponent("a b~*"), "a+b%7E*");
    // '+' stays a plus in a path but is a space in a query; hex digits are accepted in either
    // case.
    EXPECT_EQ(decodePathSegment("a+b%2f"), "a+b/");
    EXPECT_EQ(decodeQueryComponent("a+b%2F"), "a b/");
    for (const char* bad : {"%", "%4", "%zz", "a%g1"}) {
        EXPECT_EQ(decodePathSegment(bad), std::nullopt) << bad;
        EXPECT_EQ(parseFormEncoded(std::string("x=") + bad), std::nullopt) << bad;
    }
    // Only the first '=' splits a pair, so "a=2=3" gives "2=3". The empty piece in "&&" is
    // skipped, and repeated names are kept in order.
    EXPECT_EQ(parseFormEncoded("a=1&&b=&=c&a=2=3"),
              (Items{{"a", "1"}, {"b", ""}, {"", "c"}, {"a", "2=3"}}));
    // Empty input is a valid form without pairs, unlike the malformed ones, which give nullopt.
    EXPECT_EQ(parseFormEncoded(""), Items{});
}

TEST(CookiesTest, ReadsEveryCookieOfAHeader) {
    // Blanks around names and values are trimmed and quotes removed. Pieces with no '=' or no name
    // are skipped, while "b=" is kept with an empty value.
    const std::vector<std::pair<std::string, Items>> cases = {
        {"a=1", {{"a", "1"}}},
        {"a=1; b=two;c=\"q\"", {{"a", "1"}, {"b", "two"}, {"c", "q"}}},
        {" a = 1 ;; flag; =x; b=", {{"a", "1"}, {"b", ""}}},
        {"s=a=b", {{"s", "a=b"}}},
        {"", {}},
    };
    for (const auto& [header, cookies] : cases)
        EXPECT_EQ(parseCookieHeader(header), cookies) << header;
}

TEST(CookiesTest, SetCookieTable) {
    using SameSite = SetCookie::SameSite;
    EXPECT_EQ(SetCookie("id", "42").text(), "id=42");
    EXPECT_EQ(SetCookie("id", "a1")
                  .path("/api")
                  .domain("example.com")
                  .maxAge(3600)
                  .expires(0)
                  .secure()
                  .httpOnly()
                  .sameSite(SameSite::Strict)
                  .text(),
              "id=a1; Path=/api; Domain=example.com; Max-Age=3600; Expires=Thu, 01 Jan 1970 "
              "00:00:00 GMT; Secure; HttpOnly; SameSite=Strict");
    // A zero Max-Age is written out, not taken for unset.
    EXPECT_EQ(SetCookie("gone", "").maxAge(0).sameSite(SameSite::Lax).text(),
              "gone=; Max-Age=0; SameSite=Lax");
    EXPECT_EQ(SetCookie("x", "1").secure().sameSite(SameSite::None).text(),
              "x=1; Secure; SameSite=None");

    // The refusal may come from the constructor, a setter or text(). The last case calls text()
    // because SameSite=None is refused only for want of Secure, as the accepted cookie above
    // shows.
    const std::vector<std::function<void()>> refused = {
        [] { SetCookie("", "1"); },
        [] { SetCookie("a b", "1"); },
        [] { SetCookie("a;", "1"); },
        [] { SetCookie("a", "x;y"); },
        [] { SetCookie("a", "x y"); },
        [] { SetCookie("a", "\"q\""); },
        [] { SetCookie("a", "\r\nSet-Cookie: evil=1"); },
        [] { SetCookie("a", "1").path("/x;Domain=evil"); },
        [] { SetCookie("a", "1").path("relative"); },
        [] { SetCookie("a", "1").domain("a.com;x"); },
        [] { SetCookie("a", "1").sameSite(SetCookie::SameSite::None).text(); },
    };
    for (size_t i = 0; i < refused.size(); ++i)
        EXPECT_THROW(refused[i](), std::invalid_argument) << "case " << i;

    // Through the builder, as an application writes it.
    ResponseBuilder builder;
    builder.setsCookie(SetCookie("session", "abc").httpOnly());
    EXPECT_NE(builder.build(), nullptr);
}

} // namespace
} // namespace kestrune
