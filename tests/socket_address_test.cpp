// Addresses of both families as text, the IPv4 view, "ADDRESS:PORT" splitting and address
// blocks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

#include "kestrune/SocketAddress.h"
#include "kestrune/StringUtil.h"

namespace kestrune {
namespace {

using Family = SocketAddress::Family;

// Builds an IPv6 address from a raw sockaddr, so these cases do not rest on
// SocketAddress::numeric, which has a test of its own. The port must be put in network byte order
// here. Text that inet_pton refuses is reported as a failure but does not stop the test.
SocketAddress v6(const char* text, uint16_t port) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, text, &address.sin6_addr), 1) << text;
    return SocketAddress(reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

TEST(SocketAddress, EachFamilyHasItsTextAndItsIpv4View) {
    // A Unix peer without a name has a family and no path, so the table passes only
    // sizeof(sa_family_t) as its length.
    sockaddr_un unixPeer{};
    unixPeer.sun_family = AF_UNIX;
    const struct {
        const char* name;
        SocketAddress address;
        Family family;
        std::string host;
        uint16_t port;
        std::string text;
        // The view is a sockaddr_in even for peers that have no IPv4 address. Its family field
        // then still carries the real family, so an IPv6, a Unix and an empty address can be told
        // apart.
        sa_family_t viewFamily;
    } cases[] = {
        {"IPv4", SocketAddress::ipv4(0x7f000001, 80), Family::IPv4, "127.0.0.1", 80, "127.0.0.1:80",
         AF_INET},
        {"IPv6 loopback", v6("::1", 5000), Family::IPv6, "::1", 5000, "[::1]:5000", AF_INET6},
        {"IPv6 documentation", v6("2001:db8::1", 65535), Family::IPv6, "2001:db8::1", 65535,
         "[2001:db8::1]:65535", AF_INET6},
        {"IPv4 through a dual-stack socket", v6("::ffff:192.0.2.7", 4711), Family::IPv4,
         "192.0.2.7", 4711, "192.0.2.7:4711", AF_INET},
        {"Unix-domain peer (no name)",
         SocketAddress(reinterpret_cast<const sockaddr*>(&unixPeer), sizeof(sa_family_t)),
         Family::Unix, "", 0, "0.0.0.0:0", AF_UNIX},
        {"none", SocketAddress(), Family::None, "", 0, "0.0.0.0:0", AF_UNSPEC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.address.family(), c.family);
        EXPECT_EQ(c.address.host(), c.host);
        EXPECT_EQ(c.address.port(), c.port);
        EXPECT_EQ(c.address.text(), c.text);
        const sockaddr_in view = c.address.ipv4View();
        EXPECT_EQ(view.sin_family, c.viewFamily);
        // Only an IPv4 peer has an IPv4 address; the others read as nothing at all.
        EXPECT_EQ(formatAddress(view), c.family == Family::IPv4 ? c.text : "0.0.0.0:0");
    }
}

TEST(SocketAddress, NumericTextIsParsedAndNamesAreNot) {
    EXPECT_EQ(SocketAddress::numeric("127.0.0.1", 8080).text(), "127.0.0.1:8080");
    EXPECT_EQ(SocketAddress::numeric("::", 8080).text(), "[::]:8080");
    EXPECT_EQ(SocketAddress::numeric("[::1]", 1).text(), "[::1]:1");
    EXPECT_EQ(SocketAddress::numeric("0.0.0.0", 0).family(), Family::IPv4);
    // Brackets are accepted only as a pair around IPv6 text, and a host name is not looked up.
    // Refusal shows as Family::None in the returned value.
    for (const char* text : {"localhost", "", "1.2.3", "[127.0.0.1]", "::1]", "1.2.3.4.5", "::g"})
        EXPECT_EQ(SocketAddress::numeric(text, 1).family(), Family::None) << text;
    // One value per address: the IPv4 form and its mapped IPv6 form are the same peer.
    EXPECT_EQ(SocketAddress::numeric("::ffff:10.0.0.1", 9), SocketAddress::ipv4(0x0a000001, 9));
    // The port takes part in the comparison, so one host with two ports makes two different
    // values.
    EXPECT_NE(SocketAddress::numeric("::1", 9), SocketAddress::numeric("::1", 10));
}

// Text without a colon is taken as a port alone, so "80" gives an empty host while "abc" is
// refused. "::1:8080" is refused because it could be one IPv6 address or ::1 with a port; brackets
// settle that. Ports run from 0 to 65535.
TEST(SplitHostAndPort, TakesEveryFormAndRefusesTheAmbiguousOnes) {
    const struct {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"[::1]:8080", true, "::1", 8080},
        {"[::]:0", true, "::", 0},
        {"localhost:65535", true, "localhost", 65535},
        {":80", true, "", 80},
        {"80", true, "", 80},
        {"::1:8080", false, "", 0},
        {"[::1]", false, "", 0},
        {"[::1]8080", false, "", 0},
        {"[]:80", false, "", 0},
        {"host:", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:-1", false, "", 0},
        {"host:8o", false, "", 0},
        {"", false, "", 0},
        {"abc", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Both outputs start with values that no row expects, so a refused text that still wrote
        // to one of them would be noticed.
        std::string host = "unchanged";
        int port = -7;
        EXPECT_EQ(splitHostAndPort(c.text, host, port), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(host, "unchanged");
            EXPECT_EQ(port, -7);
        }
    }
}

TEST(Network, BlocksHoldTheirAddressesOfTheirFamilyOnly) {
    const struct {
        const char* block;
        const char* address;
        bool inside;
    } cases[] = {
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.128/25", "192.168.1.200", true},
        {"192.168.1.128/25", "192.168.1.127", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"::1", "::1", true},
        {"::/0", "127.0.0.1", false},
        // An IPv4 client reaching a dual-stack socket is matched as the IPv4 address it is.
        {"127.0.0.0/8", "::ffff:127.0.0.1", true},
        {"fe80::/10", "febf::1", true},
        {"fe80::/10", "fec0::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.block) + " / " + c.address);
        Network network;
        ASSERT_TRUE(Network::parse(c.block, network));
        EXPECT_EQ(network.contains(SocketAddress::numeric(c.address, 1)), c.inside);
    }
    Network network;
    ASSERT_TRUE(Network::parse("2001:db8::/32", network));
    EXPECT_EQ(network.text(), "2001:db8::/32");
    EXPECT_FALSE(network.contains(SocketAddress()));
}

TEST(Network, MistakesAreRefusedAndNamed) {
    for (const char* bad : {"10.0.0.0/33", "::/129", "10.1.0.0/8", "10.0.0.0/", "10.0.0.0/x",
                            "localhost", "[::1]", "", "/8", "10.0.0.0/8/8", "2001:db8::1/32"}) {
        Network network;
        EXPECT_FALSE(Network::parse(bad, network)) << bad;
    }
    std::vector<Network> networks;
    std::string bad;
    // Commas, spaces and tabs all separate items, and empty items are skipped, so the trailing
    // ",," adds nothing and three blocks remain.
    ASSERT_TRUE(Network::parseList("127.0.0.1/32, ::1\t10.0.0.0/8,,", networks, &bad));
    ASSERT_EQ(networks.size(), 3u);
    EXPECT_TRUE(anyContains(networks, SocketAddress::numeric("10.9.9.9", 1)));
    EXPECT_FALSE(anyContains(networks, SocketAddress::numeric("192.0.2.1", 1)));
    // The first item is valid, so bad must name just the item that failed, not the whole list.
    EXPECT_FALSE(Network::parseList("10.0.0.0/8, 300.0.0.1", networks, &bad));
    EXPECT_EQ(bad, "300.0.0.1");
    // A refused list leaves the blocks as they were.
    EXPECT_EQ(networks.size(), 3u);
    // An empty list is a valid one: it replaces the three earlier blocks with none. The argument
    // for the mistake can be left out.
    ASSERT_TRUE(Network::parseList("", networks));
    EXPECT_TRUE(networks.empty());
}

} // namespace
} // namespace kestrune
