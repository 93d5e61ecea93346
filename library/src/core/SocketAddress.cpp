// Addresses of every family, their text, and address blocks.
#include "kestrune/SocketAddress.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <cstring>

namespace kestrune {

namespace {

// An IPv6 address that carries an IPv4 one (::ffff:a.b.c.d): what a dual-stack socket
// reports for an IPv4 peer.
bool isMappedIpv4(const in6_addr& address) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(address.s6_addr, prefix, sizeof(prefix)) == 0;
}

// Empty text is refused here, which keeps std::stoi in parseBounded() from throwing on it. Signs
// and spaces fail too, so "-1", "+80" and " 80" are not numbers.
bool allDigits(const std::string& text) {
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// A decimal number from 0 to `high`, nothing else.
bool parseBounded(const std::string& text, int high, int& value) {
    // Five digits make at most 99999, which fits an int, so std::stoi cannot overflow. Leading
    // zeros count towards the five: "00080" gives 80, "000080" is refused. `value` is written on
    // success and otherwise left as it was.
    if (!allDigits(text) || text.size() > 5)
        return false;
    const int parsed = std::stoi(text);
    if (parsed > high)
        return false;
    value = parsed;
    return true;
}

} // namespace

SocketAddress::SocketAddress(const sockaddr* address, socklen_t length) {
    // The length must cover the family field before that is read, and must fit _storage before the
    // memcpy below fills it. Outside those bounds, or with a null pointer, nothing is copied.
    if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t)) ||
        length > static_cast<socklen_t>(sizeof(_storage)))
        return;
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (isMappedIpv4(v6->sin6_addr)) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&_storage);
            v4->sin_family = AF_INET;
            v4->sin_port = v6->sin6_port;
            memcpy(&v4->sin_addr.s_addr, v6->sin6_addr.s6_addr + 12, 4);
            _length = sizeof(sockaddr_in);
            return;
        }
    }
    memcpy(&_storage, address, length);
    _length = length;
}

SocketAddress::SocketAddress(const sockaddr_in& address) : _length(sizeof(sockaddr_in)) {
    // The type says IPv4, whatever the family field holds (code that fills in only the
    // address and port leaves it 0).
    auto* v4 = reinterpret_cast<sockaddr_in*>(&_storage);
    *v4 = address;
    v4->sin_family = AF_INET;
}

SocketAddress SocketAddress::ipv4(uint32_t addressInHostOrder, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(addressInHostOrder);
    address.sin_port = htons(port);
    return SocketAddress(address);
}

// Reads an address literal, with no name lookup. IPv4 is tried first, then IPv6 with or without
// brackets; text that is neither gives a default-constructed address.
SocketAddress SocketAddress::numeric(const std::string& host, uint16_t port) {
    std::string bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    sockaddr_in v4{};
    if (bare == host && ::inet_pton(AF_INET, bare.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        return SocketAddress(v4);
    }
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET6, bare.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        return SocketAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6));
    }
    return SocketAddress();
}

SocketAddress::Family SocketAddress::family() const {
    // Length 0 marks an address that was not set. The accessors branch on family(), so they do not
    // interpret the storage in that case.
    if (_length == 0)
        return Family::None;
    switch (_storage.ss_family) {
    case AF_INET:
        return Family::IPv4;
    case AF_INET6:
        return Family::IPv6;
    case AF_UNIX:
        return Family::Unix;
    default:
        return Family::None;
    }
}

uint16_t SocketAddress::port() const {
    switch (family()) {
    case Family::IPv4:
        return ntohs(reinterpret_cast<const sockaddr_in*>(&_storage)->sin_port);
    case Family::IPv6:
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&_storage)->sin6_port);
    default:
        return 0;
    }
}

std::string SocketAddress::host() const {
    char buffer[INET6_ADDRSTRLEN] = "";
    switch (family()) {
    case Family::IPv4:
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&_storage)->sin_addr, buffer,
                    sizeof(buffer));
        return buffer;
    case Family::IPv6:
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&_storage)->sin6_addr, buffer,
                    sizeof(buffer));
        return buffer;
    default:
        return std::string();
    }
}

std::string SocketAddress::text() const {
    switch (family()) {
    case Family::IPv4:
        return host() + ":" + std::to_string(port());
    case Family::IPv6:
        return "[" + host() + "]:" + std::to_string(port());
    default:
        return "0.0.0.0:0";
    }
}

// An IPv4 address is copied whole. For other kinds the view carries the family and leaves address
// and port zero, so a caller must look at sin_family before using them.
sockaddr_in SocketAddress::ipv4View() const {
    sockaddr_in view{};
    if (family() == Family::IPv4)
        memcpy(&view, &_storage, sizeof(view));
    else
        view.sin_family = _length == 0 ? AF_UNSPEC : _storage.ss_family;
    return view;
}

bool SocketAddress::operator==(const SocketAddress& other) const {
    if (family() != other.family())
        return false;
    switch (family()) {
    case Family::IPv4: {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&_storage);
        const auto* b = reinterpret_cast<const sockaddr_in*>(&other._storage);
        return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
    }
    case Family::IPv6: {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&_storage);
        const auto* b = reinterpret_cast<const sockaddr_in6*>(&other._storage);
        // The flow information is left out, while the scope id counts: the same link-local address
        // on two interfaces is two different addresses.
        return memcmp(&a->sin6_addr, &b->sin6_addr, sizeof(in6_addr)) == 0 &&
               a->sin6_port == b->sin6_port && a->sin6_scope_id == b->sin6_scope_id;
    }
    case Family::Unix:
        return _length == other._length && memcmp(&_storage, &other._storage, _length) == 0;
    default:
        // Both families are None here, so two unset addresses are equal.
        return true;
    }
}

// Accepts "80" and ":80" (both with an empty host), "name:80" and "[::1]:80". `host` and `port`
// are written after the whole text has passed, so a failure leaves them untouched.
bool splitHostAndPort(const std::string& text, std::string& host, int& port) {
    std::string hostPart;
    std::string portPart;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        // The size is tested before the index, so "[::1]" without a port does not read past the
        // text. In "[::1]:80" the bracket closes at 4: the host is the 3 characters from 1, the
        // port starts at 6.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        hostPart = text.substr(1, close - 1);
        portPart = text.substr(close + 2);
        if (hostPart.empty())
            return false;
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            portPart = text;
        } else {
            hostPart = text.substr(0, colon);
            portPart = text.substr(colon + 1);
            // An IPv6 address without brackets cannot be told from its port.
            if (hostPart.find(':') != std::string::npos)
                return false;
        }
    }
    int number = 0;
    if (!parseBounded(portPart, 65535, number))
        return false;
    host = hostPart;
    port = number;
    return true;
}

bool Network::parse(const std::string& text, Network& network) {
    const size_t slash = text.find('/');
    const std::string host = text.substr(0, slash);
    const SocketAddress base = SocketAddress::numeric(host, 0);
    // Brackets belong around an address with a port, not in a block.
    if (!base.isInternet() || host.find('[') != std::string::npos)
        return false;
    const int width = base.family() == SocketAddress::Family::IPv4 ? 32 : 128;
    int bits = width;
    if (slash != std::string::npos && !parseBounded(text.substr(slash + 1), width, bits))
        return false;
    const uint8_t* bytes =
        base.family() == SocketAddress::Family::IPv4
            ? reinterpret_cast<const uint8_t*>(
                  &reinterpret_cast<const sockaddr_in*>(base.get())->sin_addr)
            : reinterpret_cast<const sockaddr_in6*>(base.get())->sin6_addr.s6_addr;
    // "10.1.0.0/8" is a mistake more often than not: the block it meant is not certain.
    for (int bit = bits; bit < width; ++bit) {
        if (bytes[bit / 8] & (0x80 >> (bit % 8)))
            return false;
    }
    network._base = base;
    network._prefixBits = bits;
    return true;
}

bool Network::parseList(const std::string& text, std::vector<Network>& networks, std::string* bad) {
    std::vector<Network> parsed;
    std::string entry;
    // Parses the entry collected so far and empties it for the next one. An empty entry succeeds,
    // so repeated separators such as ", " and a trailing comma are harmless.
    auto take = [&]() {
        if (entry.empty())
            return true;
        Network network;
        if (!parse(entry, network)) {
            if (bad != nullptr)
                *bad = entry;
            return false;
        }
        parsed.push_back(network);
        entry.clear();
        return true;
    };
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
            if (!take())
                return false;
        } else {
            entry += c;
        }
    }
    // The last entry has no separator after it, so it is taken here.
    if (!take())
        return false;
    // Replaced once the whole list has parsed; a bad entry leaves the caller's list as it was.
    // Empty text gives an empty list and succeeds.
    networks = std::move(parsed);
    return true;
}

bool Network::contains(const SocketAddress& address) const {
    if (address.family() != _base.family() || !address.isInternet())
        return false;
    const bool v4 = _base.family() == SocketAddress::Family::IPv4;
    auto bytesOf = [v4](const SocketAddress& of) {
        return v4 ? reinterpret_cast<const uint8_t*>(
                        &reinterpret_cast<const sockaddr_in*>(of.get())->sin_addr)
                  : reinterpret_cast<const sockaddr_in6*>(of.get())->sin6_addr.s6_addr;
    };
    const uint8_t* mine = bytesOf(_base);
    const uint8_t* theirs = bytesOf(address);
    const int whole = _prefixBits / 8;
    if (memcmp(mine, theirs, whole) != 0)
        return false;
    const int rest = _prefixBits % 8;
    // Returning here also keeps mine[whole] in range: for a /32 IPv4 block `whole` is 4, one past
    // the last address byte.
    if (rest == 0)
        return true;
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (mine[whole] & mask) == (theirs[whole] & mask);
}

std::string Network::text() const {
    return _base.host() + "/" + std::to_string(_prefixBits);
}

bool anyContains(const std::vector<Network>& networks, const SocketAddress& address) {
    for (const Network& network : networks) {
        if (network.contains(address))
            return true;
    }
    return false;
}

} // namespace kestrune
