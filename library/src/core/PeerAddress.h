// PeerAddress: the address of a connection's peer as the connection keeps it for its whole
// life. Nearly every peer is an IPv4 one, whose address is held in the 16-byte view the
// request API hands out by reference; any other family (IPv6, a Unix-domain socket) is boxed
// on the heap beside a zeroed view. An idle connection so holds 24 bytes for its peer instead
// of a whole sockaddr_storage. Owned by its connection; its requests refer to it. Server
// thread only.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>

#include "kestrune/ServerImpl.h"
#include "kestrune/SocketAddress.h"

namespace kestrune::core {

class PeerAddress {
public:
    explicit PeerAddress(const SocketAddress& address)
        : _ipv4(address.ipv4View()), _other(address.family() == SocketAddress::Family::IPv4
                                                ? nullptr
                                                : std::make_unique<SocketAddress>(address)) {}

    // getRemoteAddress()'s view: the peer's IPv4 address, or a zeroed one of its family.
    const sockaddr_in& ipv4View() const { return _ipv4; }
    // The whole address, as accept() (or the PROXY header) gave it.
    SocketAddress address() const { return _other ? *_other : SocketAddress(_ipv4); }
    SocketAddress::Family family() const {
        return _other ? _other->family() : SocketAddress::Family::IPv4;
    }

private:
    sockaddr_in _ipv4;
    std::unique_ptr<SocketAddress> _other;
};

// What a connection's requests refer to for their whole life: its peer and its server. The
// connection owns it; each request holds one reference to it.
struct RequestOrigin {
    PeerAddress peer;
    ServerImpl& server;
};

} // namespace kestrune::core
