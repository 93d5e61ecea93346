// PROXY protocol headers in memory: the protocol's own examples of both versions, malformed
// and over-long headers, headers that arrive in pieces, and the address texts of version 1.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "proxy/ProxyHeader.h"
#include "support/Bytes.h"

namespace kestrune::proxy {
namespace {

using Bytes = std::vector<uint8_t>;

// The twelve bytes version2() puts first. One malformed case changes the last of them, and another
// appends a fixed part by hand to announce a body that never comes.
const Bytes Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// Takes the string's length, so no terminating NUL gets into the header.
Bytes text(const std::string& line) {
    return Bytes(line.begin(), line.end());
}

// A version 2 header: signature, version and command, family and transport, the length,
// then `body` (addresses and TLVs).
Bytes version2(uint8_t versionCommand, uint8_t familyTransport, const Bytes& body) {
    Bytes header = Signature;
    header.push_back(versionCommand);
    header.push_back(familyTransport);
    // The length goes high byte first and counts only the body, not the 16 bytes before it:
    // Ipv4Block gives 00 0C. It has 16 bits, so a body must stay within 65535 bytes for the header
    // to be consistent.
    header.push_back(static_cast<uint8_t>(body.size() >> 8));
    header.push_back(static_cast<uint8_t>(body.size() & 0xFF));
    header.insert(header.end(), body.begin(), body.end());
    return header;
}

// Takes the left side by value, so joining onto a shared constant such as Ipv4Block leaves it
// unchanged. Bytes is a plain std::vector, so argument-dependent lookup does not find this
// operator: it has to be declared above its uses.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes repeated(uint8_t byte, size_t count) {
    // The parentheses ask for count copies of the byte; braces would ask for a list of two
    // elements.
    return Bytes(count, byte);
}

// 192.0.2.1:56324 -> 198.51.100.1:443
const Bytes Ipv4Block = {192, 0, 2, 1, 198, 51, 100, 1, 0xDC, 0x04, 0x01, 0xBB};
// 2001:db8::1:4711 -> 2001:db8::2:443
const Bytes Ipv6Block = Bytes{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1} +
                        Bytes{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2} +
                        Bytes{0x12, 0x67, 0x01, 0xBB};

// Two fields of 108 bytes, the destination starting at offset 108. The zero fill ends each shorter
// path with NUL. Neither path may be longer than 108 bytes, since the copies are not bounded here.
Bytes unixBlock(const std::string& source, const std::string& destination) {
    Bytes block(216, 0);
    memcpy(block.data(), source.data(), source.size());
    memcpy(block.data() + 108, destination.data(), destination.size());
    return block;
}

// A TLV: type, 16-bit length, value.
Bytes tlv(uint8_t type, const Bytes& value) {
    // The length is high byte first and leaves out the three bytes of type and length themselves:
    // type 1 with "h2" becomes 01 00 02 68 32.
    Bytes bytes = {type, static_cast<uint8_t>(value.size() >> 8),
                   static_cast<uint8_t>(value.size() & 0xFF)};
    return bytes + value;
}

// A header that must be accepted, with what parsing must yield. Rows without addresses expect
// empty texts and zero ports.
struct Good {
    const char* name;
    Bytes header;
    int version;
    Family family;
    std::string source; // hex of the address bytes, or a path
    uint16_t sourcePort;
    std::string destination; // likewise
    uint16_t destinationPort;
};

// Rows are also used by position: the test of the examples takes row 6 for the longest version 1
// line, so a row inserted above it shifts that index. The row at the length bound has 12 address
// bytes and a TLV of 3 + 4065, 4080 in all, which makes 4096 with the fixed 16; one byte more is
// among the refused headers.
std::vector<Good> goodHeaders() {
    const std::string f = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    // 32 hex digits for the 16 bytes of an IPv6 address.
    const std::string allOnes(32, 'f');
    return {
        {"v1 TCP4 example", text("PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n"), 1,
         Family::Ipv4, "c0a80001", 56324, "c0a8000b", 443},
        {"v1 TCP4 longest", text("PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n"), 1,
         Family::Ipv4, "ffffffff", 65535, "ffffffff", 65535},
        {"v1 TCP4 zeros", text("PROXY TCP4 0.0.0.0 0.0.0.0 0 0\r\n"), 1, Family::Ipv4, "00000000",
         0, "00000000", 0},
        {"v1 TCP6 longest", text("PROXY TCP6 " + f + " " + f + " 65535 65535\r\n"), 1, Family::Ipv6,
         allOnes, 65535, allOnes, 65535},
        {"v1 TCP6 compressed", text("PROXY TCP6 2001:db8::1 ::ffff:192.0.2.1 4711 443\r\n"), 1,
         Family::Ipv6, "20010db8000000000000000000000001", 4711, "00000000000000000000ffffc0000201",
         443},
        {"v1 UNKNOWN", text("PROXY UNKNOWN\r\n"), 1, Family::Unspecified, "", 0, "", 0},
        {"v1 UNKNOWN longest", text("PROXY UNKNOWN " + f + " " + f + " 65535 65535\r\n"), 1,
         Family::Unspecified, "", 0, "", 0},
        {"v2 TCP4", version2(0x21, 0x11, Ipv4Block), 2, Family::Ipv4, "c0000201", 56324, "c6336401",
         443},
        {"v2 TCP6", version2(0x21, 0x21, Ipv6Block), 2, Family::Ipv6,
         "20010db8000000000000000000000001", 4711, "20010db8000000000000000000000002", 443},
        {"v2 UNIX stream", version2(0x21, 0x31, unixBlock("/run/client", "/run/server")), 2,
         Family::Unix, "/run/client", 0, "/run/server", 0},
        {"v2 TCP4 with TLVs (ALPN, authority, NOOP, empty)",
         version2(0x21, 0x11,
                  Ipv4Block + tlv(0x01, text("h2")) + tlv(0x02, text("example.org")) +
                      tlv(0x04, repeated(0, 5)) + tlv(0xE0, {})),
         2, Family::Ipv4, "c0000201", 56324, "c6336401", 443},
        {"v2 LOCAL (health check)", version2(0x20, 0x00, {}), 2, Family::Unspecified, "", 0, "", 0},
        {"v2 LOCAL with anything after it", version2(0x20, 0x11, repeated(0xAA, 7)), 2,
         Family::Unspecified, "", 0, "", 0},
        {"v2 PROXY, family unspecified", version2(0x21, 0x00, {}), 2, Family::Unspecified, "", 0,
         "", 0},
        {"v2 at the length bound", version2(0x21, 0x11, Ipv4Block + tlv(0x04, repeated(0, 4065))),
         2, Family::Ipv4, "c0000201", 56324, "c6336401", 443},
    };
}

// Turns a parsed endpoint into the form the table uses. The family comes from the expected row,
// not from the parsed header, whose family is compared separately.
std::string addressOf(const Good& c, const Endpoint& endpoint) {
    if (c.family == Family::Unix)
        return endpoint.path;
    if (c.family == Family::Unspecified)
        return "";
    // An IPv4 address takes up the first 4 bytes of the address field, IPv6 all 16.
    return test::hex(endpoint.address.data(), c.family == Family::Ipv4 ? 4 : 16);
}

TEST(ProxyHeader, TheProtocolsExamplesAreRead) {
    for (const Good& c : goodHeaders()) {
        SCOPED_TRACE(c.name);
        // With the request that follows it in the same read.
        const Bytes input = c.header + text("GET / HTTP/1.1\r\n\r\n");
        const Result result = parse(input.data(), input.size());
        // Stops the test here on failure, with the parser's reason, before the header's fields are
        // read.
        ASSERT_EQ(result.status, Status::Complete) << result.problem;
        const Header& header = result.header;
        // The length must end where the request begins: "PROXY UNKNOWN" with its CRLF gives 15,
        // whatever follows in the buffer.
        EXPECT_EQ(header.length, c.header.size());
        EXPECT_LE(header.length, MaxHeaderLength);
        EXPECT_EQ(header.version, c.version);
        EXPECT_EQ(header.family, c.family);
        EXPECT_EQ(addressOf(c, header.source), c.source);
        EXPECT_EQ(addressOf(c, header.destination), c.destination);
        EXPECT_EQ(header.source.port, c.sourcePort);
        EXPECT_EQ(header.destination.port, c.destinationPort);
    }
    // The longest UNKNOWN line is the longest line there is.
    EXPECT_EQ(goodHeaders()[6].header.size(), MaxVersion1Length);
}

// A cut header must never be taken for a malformed one. A version 2 body that has not fully
// arrived is therefore still Incomplete, while one whose announced length is too small for its
// addresses is refused. The loop starts at zero bytes and stops one short of the whole header.
TEST(ProxyHeader, EveryPrefixOfAHeaderWaitsForMore) {
    for (const Good& c : goodHeaders()) {
        SCOPED_TRACE(c.name);
        for (size_t size = 0; size < c.header.size(); ++size) {
            const Result result = parse(c.header.data(), size);
            ASSERT_EQ(result.status, Status::Incomplete) << size << ": " << result.problem;
        }
    }
}

TEST(ProxyHeader, ReaderTakesTheHeaderInPiecesAndNotOneByteMore) {
    for (const Good& c : goodHeaders()) {
        // 16 is the size of version 2's fixed part, so that piece ends exactly where the body
        // begins. 5000 is more than the longest input, 4096 bytes of header and 18 of request, and
        // so delivers everything at once.
        for (size_t piece : {1u, 3u, 16u, 100u, 5000u}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const Bytes input = c.header + text("GET / HTTP/1.1\r\n\r\n");
            Reader reader;
            size_t at = 0;
            Status status = Status::Incomplete;
            // Moves on by what the reader consumed, not by what was offered. The loop relies on
            // feed() consuming something for as long as it answers Incomplete.
            while (status == Status::Incomplete && at < input.size()) {
                size_t consumed = 0;
                const size_t size = std::min(piece, input.size() - at);
                status = reader.feed(input.data() + at, size, consumed);
                ASSERT_LE(consumed, size);
                at += consumed;
            }
            ASSERT_EQ(status, Status::Complete) << reader.problem();
            // Even when a piece also held the start of the request, those bytes are left
            // unconsumed for whoever reads the connection next.
            EXPECT_EQ(at, c.header.size());
            EXPECT_EQ(reader.header().family, c.family);
        }
    }
}

TEST(ProxyHeader, MalformedAndOverLongHeadersAreRefused) {
    const std::string f = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    // Each input breaks one rule and must give exactly this message, whether it is parsed whole or
    // fed byte by byte. Some sizes: the line one byte too long has 108 bytes; "v2 IPv6 cut short"
    // has 12 address bytes where 36 are needed, and "v2 Unix cut short" 36 where 216 are; "v2 TLV
    // past the end" announces 5 bytes of value and carries 2.
    const struct {
        const char* name;
        Bytes input;
        const char* problem;
    } cases[] = {
        {"an HTTP request", text("GET / HTTP/1.1\r\n"), "not a PROXY protocol header"},
        {"a TLS client hello", {0x16, 0x03, 0x01, 0x02, 0x00}, "not a PROXY protocol header"},
        {"lower case", text("proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n"), "not a PROXY protocol header"},
        {"v1 prefix broken early", text("PROXZ"), "not a PROXY protocol header"},
        {"v1 line feed alone", text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n"),
         "version 1 line not ended by CRLF"},
        {"v1 longer than 107 bytes", text("PROXY UNKNOWN " + std::string(100, 'x')),
         "version 1 line longer than 107 bytes"},
        {"v1 line one byte too long", text("PROXY UNKNOWN " + f + " " + f + " 65535 655350\r\n"),
         "version 1 line longer than 107 bytes"},
        {"v1 unknown protocol", text("PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n"),
         "version 1 protocol is not TCP4, TCP6 or UNKNOWN"},
        {"v1 nothing", text("PROXY \r\n"), "version 1 protocol is not TCP4, TCP6 or UNKNOWN"},
        {"v1 a field short", text("PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n"),
         "version 1 line does not have its six fields"},
        {"v1 a field more", text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n"),
         "version 1 line does not have its six fields"},
        {"v1 two spaces", text("PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n"),
         "version 1 line does not have its six fields"},
        {"v1 trailing space", text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n"),
         "version 1 line does not have its six fields"},
        {"v1 TCP4 with IPv6", text("PROXY TCP4 ::1 ::1 1 2\r\n"), "version 1 address is not IPv4"},
        {"v1 TCP6 with IPv4", text("PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n"),
         "version 1 address is not IPv6"},
        {"v1 octet past 255", text("PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n"),
         "version 1 address is not IPv4"},
        {"v1 leading zero", text("PROXY TCP4 1.2.3.04 5.6.7.8 1 2\r\n"),
         "version 1 address is not IPv4"},
        {"v1 port past 65535", text("PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n"),
         "version 1 port is not a number from 0 to 65535"},
        {"v1 signed port", text("PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n"),
         "version 1 port is not a number from 0 to 65535"},
        {"v2 signature broken",
         Bytes{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0B},
         "not a PROXY protocol header"},
        {"v2 version 1 nibble", version2(0x11, 0x11, Ipv4Block),
         "version 2 signature with another version"},
        {"v2 version 3", version2(0x31, 0x11, Ipv4Block),
         "version 2 signature with another version"},
        {"v2 command 2", version2(0x22, 0x11, Ipv4Block),
         "version 2 command is neither LOCAL nor PROXY"},
        {"v2 family 4", version2(0x21, 0x41, Ipv4Block),
         "version 2 address family or transport unknown"},
        {"v2 transport 3", version2(0x21, 0x13, Ipv4Block),
         "version 2 address family or transport unknown"},
        {"v2 datagram", version2(0x21, 0x12, Ipv4Block),
         "version 2 header for a datagram connection"},
        {"v2 IPv4 cut short", version2(0x21, 0x11, Bytes(Ipv4Block.begin(), Ipv4Block.end() - 1)),
         "version 2 IPv4 addresses cut short"},
        {"v2 IPv6 cut short", version2(0x21, 0x21, Ipv4Block),
         "version 2 IPv6 addresses cut short"},
        {"v2 Unix cut short", version2(0x21, 0x31, Ipv6Block),
         "version 2 Unix-domain addresses cut short"},
        {"v2 TLV past the end", version2(0x21, 0x11, Ipv4Block + Bytes{0x01, 0x00, 0x05, 'h', '2'}),
         "version 2 TLV runs past the header"},
        {"v2 TLV head cut", version2(0x21, 0x11, Ipv4Block + Bytes{0x01, 0x00}),
         "version 2 TLV runs past the header"},
        {"v2 one byte past the bound",
         version2(0x21, 0x11, Ipv4Block + tlv(0x04, repeated(0, 4066))),
         "version 2 header longer than this server takes"},
        // Refused from its fixed part alone: nothing of the announced body is waited for.
        {"v2 announcing 65535 bytes", Signature + Bytes{0x21, 0x11, 0xFF, 0xFF},
         "version 2 header longer than this server takes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = parse(c.input.data(), c.input.size());
        EXPECT_EQ(result.status, Status::Malformed);
        // Compares the characters, not the pointers.
        EXPECT_STREQ(result.problem, c.problem);
        // The reader refuses it too, in one piece or byte by byte.
        Reader whole;
        size_t consumed = 0;
        EXPECT_EQ(whole.feed(c.input.data(), c.input.size(), consumed), Status::Malformed);
        Reader bytewise;
        Status status = Status::Incomplete;
        // Stops at the first answer other than Incomplete, so a refusal may come before the input
        // ends. "PROXZ" is refused at its fifth byte, since "PROX" still begins a valid header. An
        // input that ran out while Incomplete would fail the check below.
        for (size_t i = 0; i < c.input.size() && status == Status::Incomplete; ++i)
            status = bytewise.feed(c.input.data() + i, 1, consumed);
        // A new reader is used for each way of feeding, so neither sees state left by the other.
        EXPECT_EQ(status, Status::Malformed);
        EXPECT_STREQ(bytewise.problem(), c.problem);
    }
}

TEST(ProxyHeader, AddressTextsOfVersion1) {
    const struct {
        const char* text;
        bool ipv6;
        bool ok;
    } cases[] = {
        {"0.0.0.0", false, true},
        {"255.255.255.255", false, true},
        {"1.2.3", false, false},
        {"1.2.3.4.5", false, false},
        {"1..3.4", false, false},
        {"1.2.3.4 ", false, false},
        {"1234.1.1.1", false, false},
        {"::", true, true},
        {"::1", true, true},
        {"1::", true, true},
        {"1:2:3:4:5:6:7:8", true, true},
        {"1:2:3:4:5:6:7::", true, true},
        {"::2:3:4:5:6:7:8", true, true},
        {"1:2:3:4:5:6:1.2.3.4", true, true},
        {"::ffff:1.2.3.4", true, true},
        {"1:2:3:4:5:6:7:8:9", true, false},
        {"1::2::3", true, false},
        {":1::", true, false},
        {"1:", true, false},
        {"12345::", true, false},
        {"::g", true, false},
        {"", true, false},
        {"1:2:3:4:5:6:7:1.2.3.4", true, false},
        {"::1.2.3", true, false},
        {":::", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.ipv6) {
            uint8_t address[16];
            // Only the verdict is checked in this loop; the bytes written are checked once, after
            // it.
            EXPECT_EQ(parseIpv6(c.text, strlen(c.text), address), c.ok);
        } else {
            uint8_t address[4];
            EXPECT_EQ(parseIpv4(c.text, strlen(c.text), address), c.ok);
        }
    }
    uint8_t address[16];
    // The text is 22 characters long. It has two groups before "::" and three after, so "::"
    // stands for 8 - 5 = 3 groups, the zero bytes 4 to 9; the short group 42 is filled up to 00
    // 42. The assertion comes first because address is uninitialised until parsing succeeds.
    ASSERT_TRUE(parseIpv6("2001:db8::ff00:42:8329", 22, address));
    const uint8_t expected[16] = {0x20, 0x01, 0x0d, 0xb8, 0,    0,    0,    0,
                                  0,    0,    0xff, 0x00, 0x00, 0x42, 0x83, 0x29};
    EXPECT_EQ(memcmp(address, expected, 16), 0);
}

} // namespace
} // namespace kestrune::proxy
