// The PROXY protocol header a load balancer sends first on each connection it opens, naming
// the client it stands for: version 1 (one text line) and version 2 (binary, IPv4, IPv6 and
// Unix-domain addresses, TLVs after them). Bytes in memory in, a finding out: no socket here.
// The server reads the header before anything else on a connection from a trusted balancer
// (TLS included), and serves the connection as the client's. Pure functions and a small
// reader value; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrune::proxy {

// The most bytes a header may take here. Version 1 lines are at most 107 bytes by their
// definition; version 2 allows 16 + 65535, but balancers send a few dozen (addresses and a
// handful of TLVs), and a longer one is refused rather than buffered.
constexpr size_t MaxHeaderLength = 4096;
// The longest version 1 line, CRLF included.
constexpr size_t MaxVersion1Length = 107;

enum class Family { Unspecified, Ipv4, Ipv6, Unix };

// One end of the proxied connection.
struct Endpoint {
    // The address bytes in network order: 4 of them for IPv4, 16 for IPv6.
    std::array<uint8_t, 16> address{};
    uint16_t port = 0;
    // A Unix-domain socket's path (version 2 only).
    std::string path;
};

// What a complete header says.
struct Header {
    // 1 or 2.
    int version = 0;
    // Unspecified when the connection's own addresses stand (version 1 "UNKNOWN", version 2
    // LOCAL, such as a balancer's health check, or an unspecified family).
    Family family = Family::Unspecified;
    Endpoint source;
    Endpoint destination;
    // The bytes the header takes at the front of the input.
    size_t length = 0;
};

enum class Status {
    // Every byte given is part of a header that needs more.
    Incomplete,
    Complete,
    Malformed
};

struct Result {
    Status status = Status::Incomplete;
    // When Complete.
    Header header;
    // When Malformed: what is wrong, for the log.
    const char* problem = "";
};

// Reads the header at the front of `data`. A mismatch is found as early as the bytes allow
// (a first byte that starts neither version is Malformed at once), so a peer that speaks
// something else is refused without waiting.
Result parse(const uint8_t* data, size_t size);

// Gathers a header that arrives in pieces. feed() takes what it is given up to the header's
// end and never a byte beyond it, so the caller can hand the rest to the protocol that
// follows.
class Reader {
public:
    // Takes bytes; `consumed` says how many of them belong to the header.
    Status feed(const uint8_t* data, size_t size, size_t& consumed);
    // Valid once feed() returned Complete.
    const Header& header() const { return _result.header; }
    // Valid once feed() returned Malformed.
    const char* problem() const { return _result.problem; }
    // How many more bytes may belong to the header, at most.
    size_t room() const;

private:
    std::string _buffer;
    Result _result;
};

// Text of an IPv4 or IPv6 address, as version 1 writes it: "192.0.2.1", "2001:db8::1".
bool parseIpv4(const char* text, size_t length, uint8_t (&address)[4]);
// See parseIpv4.
bool parseIpv6(const char* text, size_t length, uint8_t (&address)[16]);

} // namespace kestrune::proxy
