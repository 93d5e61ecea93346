// Connections waiting for their PROXY protocol header.
#include "server/ProxyHandshakes.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrune::server {

ProxyHandshakes::~ProxyHandshakes() {
    for (const auto& entry : _waiting)
        ::close(entry.second->fd);
}

ProxyHandshake* ProxyHandshakes::add(int fd, const SocketAddress& balancer, time_t now) {
    auto handshake = std::make_unique<ProxyHandshake>();
    handshake->fd = fd;
    handshake->balancer = balancer;
    handshake->acceptedAt = now;
    ProxyHandshake* added = handshake.get();
    _waiting.emplace(added, std::move(handshake));
    return added;
}

ProxyHandshakes::Outcome ProxyHandshakes::read(ProxyHandshake& handshake) {
    // The header is looked at in place and only its own bytes are taken: what follows it
    // (a request, a TLS client hello) must stay for the connection that serves it.
    uint8_t buffer[proxy::MaxHeaderLength];
    const ssize_t got = ::recv(handshake.fd, buffer, handshake.reader.room(), MSG_PEEK);
    if (got == 0)
        return Outcome::Ended;
    if (got == -1)
        return errno == EAGAIN || errno == EINTR ? Outcome::Waiting : Outcome::Ended;
    size_t consumed = 0;
    const proxy::Status status = handshake.reader.feed(buffer, static_cast<size_t>(got), consumed);
    if (status == proxy::Status::Malformed)
        return Outcome::Malformed;
    // Every peeked byte of an unfinished header is the header's: taking them means the next
    // readiness event brings new bytes, never the same ones again.
    if (consumed > 0 && ::recv(handshake.fd, buffer, consumed, 0) != static_cast<ssize_t>(consumed))
        return Outcome::Ended;
    return status == proxy::Status::Complete ? Outcome::Complete : Outcome::Waiting;
}

SocketAddress ProxyHandshakes::client(const ProxyHandshake& handshake) {
    const proxy::Header& header = handshake.reader.header();
    const proxy::Endpoint& source = header.source;
    switch (header.family) {
    case proxy::Family::Ipv4: {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        memcpy(&address.sin_addr, source.address.data(), 4);
        address.sin_port = htons(source.port);
        return SocketAddress(address);
    }
    case proxy::Family::Ipv6: {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        memcpy(&address.sin6_addr, source.address.data(), 16);
        address.sin6_port = htons(source.port);
        return SocketAddress(reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    }
    case proxy::Family::Unix: {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, source.path.c_str(), sizeof(address.sun_path) - 1);
        return SocketAddress(reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    }
    case proxy::Family::Unspecified:
        break;
    }
    return handshake.balancer;
}

int ProxyHandshakes::release(ProxyHandshake* handshake) {
    const int fd = handshake->fd;
    _waiting.erase(handshake);
    return fd;
}

void ProxyHandshakes::close(ProxyHandshake* handshake) {
    ::close(release(handshake));
}

std::vector<ProxyHandshake*> ProxyHandshakes::overdue(time_t now, int seconds) const {
    std::vector<ProxyHandshake*> late;
    if (seconds <= 0)
        return late;
    for (const auto& entry : _waiting) {
        if (now - entry.second->acceptedAt >= seconds)
            late.push_back(entry.second.get());
    }
    return late;
}

} // namespace kestrune::server
