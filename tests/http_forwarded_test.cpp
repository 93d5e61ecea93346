// The scheme read from a proxy's Forwarded and X-Forwarded-Proto headers.
#include <gtest/gtest.h>

#include "http/Forwarded.h"

namespace {

using kestrune::http::forwardedScheme;
using kestrune::http::ForwardedScheme;

TEST(ForwardedScheme, TheNearestProxysWordCountsAndForwardedWins) {
    struct Case {
        const char* forwarded;
        const char* xForwardedProto;
        ForwardedScheme expected;
    };
    const Case cases[] = {
        {"", "", ForwardedScheme::Unknown},
        {"", "https", ForwardedScheme::Https},
        {"", " HTTPS ", ForwardedScheme::Https},
        {"", "http", ForwardedScheme::Http},
        {"", "https, http", ForwardedScheme::Http}, // the nearest proxy appended http
        {"", "ftp", ForwardedScheme::Unknown},
        {"", "httpsx", ForwardedScheme::Unknown},
        {"proto=https", "", ForwardedScheme::Https},
        {"for=192.0.2.60;proto=https;by=203.0.113.43", "", ForwardedScheme::Https},
        {"For=\"[2001:db8:cafe::17]:4711\"; Proto=\"HTTPS\"", "", ForwardedScheme::Https},
        {"proto=https, for=198.51.100.17;proto=http", "", ForwardedScheme::Http},
        {"proto=http", "https", ForwardedScheme::Http},
        // The last element says nothing of the scheme: X-Forwarded-Proto decides.
        {"proto=http, for=198.51.100.17", "https", ForwardedScheme::Https},
        {"for=192.0.2.60", "", ForwardedScheme::Unknown},
        {"protocol=https", "", ForwardedScheme::Unknown},
        {"proto=", "https", ForwardedScheme::Https},
        {"for=\"[2001:db8::1]\";proto=https", "", ForwardedScheme::Https},
        {"for=\"[2001:db8::1]:4711\";proto=http, for=\"[::1]\";proto=https", "",
         ForwardedScheme::Https},
        // A quoted value may hold a comma or a semicolon: it does not end an element.
        {"proto=https;by=\"a,b;c\"", "", ForwardedScheme::Https},
        {"proto=http, proto=https;for=\"a,b\"", "", ForwardedScheme::Https},
        {"proto=http, for=\"x\\\",y\";proto=https", "", ForwardedScheme::Https},
    };
    for (const Case& c : cases)
        EXPECT_EQ(forwardedScheme(c.forwarded, c.xForwardedProto), c.expected)
            << "Forwarded: " << c.forwarded << " / X-Forwarded-Proto: " << c.xForwardedProto;
}

} // namespace
