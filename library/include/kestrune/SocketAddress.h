// SocketAddress: one peer's or listener's address of any family the server speaks (IPv4,
// IPv6, a Unix-domain socket), kept whole as the kernel gave it, with its text and an IPv4
// view for code written before IPv6. Network: a block of addresses in CIDR notation, for the
// settings that trust a set of peers. Both are plain values: copy them, keep them, use them
// on any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune {

// An address and port (or a Unix-domain socket). An IPv4 address that reaches an IPv6
// socket in its mapped IPv6 form (ffff in front of the four bytes) is kept as the IPv4
// address it is.
class SocketAddress {
public:
    // The address family, as the server tells peers apart.
    enum class Family { None, IPv4, IPv6, Unix };

    // No address: family() None, text() "0.0.0.0:0".
    SocketAddress() = default;
    // What accept(), getsockname() or getaddrinfo() filled in; `length` bytes of it.
    SocketAddress(const sockaddr* address, socklen_t length);
    // An IPv4 address and port, whatever its sin_family says.
    explicit SocketAddress(const sockaddr_in& address);
    // An IPv4 address (host byte order) and port.
    static SocketAddress ipv4(uint32_t addressInHostOrder, uint16_t port);
    // A numeric IPv4 ("127.0.0.1") or IPv6 ("::1", brackets allowed) address and a port;
    // family() None when the text is neither. Never resolves a name.
    static SocketAddress numeric(const std::string& host, uint16_t port);

    // The family of the address.
    Family family() const;
    // Whether there is an IPv4 or IPv6 address.
    bool isInternet() const { return family() == Family::IPv4 || family() == Family::IPv6; }
    // The port; 0 for a Unix-domain socket or no address.
    uint16_t port() const;
    // The address alone: "127.0.0.1", "::1"; empty without one (Unix-domain, None).
    std::string host() const;
    // Address and port: "127.0.0.1:5000", "[::1]:5000" (RFC 3986's form, what a URL and a
    // Host header carry); "0.0.0.0:0" for a Unix-domain peer or no address, as the IPv4 view
    // gives it.
    std::string text() const;
    // The IPv4 view: the address and port of an IPv4 peer. Any other family gives a zeroed
    // sockaddr_in whose sin_family is the real family (AF_INET6, AF_UNIX, AF_UNSPEC): no IPv4
    // address, so that formatAddress() of it reads "0.0.0.0:0".
    sockaddr_in ipv4View() const;

    // For system calls: the stored address and its length.
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&_storage); }
    // The bytes of get() that hold the address.
    socklen_t length() const { return _length; }
    // The whole storage, for code that keys on the address.
    const sockaddr_storage& storage() const { return _storage; }

    // The same family, address and port (a Unix-domain socket compares by its path).
    bool operator==(const SocketAddress& other) const;
    // Not operator==.
    bool operator!=(const SocketAddress& other) const { return !(*this == other); }

private:
    sockaddr_storage _storage{};
    socklen_t _length = 0;
};

// "ADDRESS:PORT" split in two: "127.0.0.1:80", "[::1]:80", "example.org:80", ":80" (empty
// host), or a bare "80" (empty host). False when the port is missing, not a number from 0 to
// 65535, or an IPv6 address is not in brackets.
bool splitHostAndPort(const std::string& text, std::string& host, int& port);

// A block of IPv4 or IPv6 addresses: "10.0.0.0/8", "2001:db8::/32", or one address
// ("127.0.0.1", "::1") for a block of one. An IPv4 block never holds an IPv6 address.
class Network {
public:
    // Parses one block; false (the value unchanged) when the text is not one: a bad address,
    // a prefix past the family's width, bits set beyond the prefix.
    static bool parse(const std::string& text, Network& network);
    // Parses a list separated by commas or white space; false, naming the first bad entry
    // in `bad`, when any is not a block.
    static bool parseList(const std::string& text, std::vector<Network>& networks,
                          std::string* bad = nullptr);

    // Whether the address lies in the block.
    bool contains(const SocketAddress& address) const;
    // "10.0.0.0/8", "2001:db8::/32".
    std::string text() const;

private:
    SocketAddress _base;
    int _prefixBits = 0;
};

// Whether any of the blocks holds the address.
bool anyContains(const std::vector<Network>& networks, const SocketAddress& address);

} // namespace kestrune
