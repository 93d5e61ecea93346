// The Server behind load balancers that speak the PROXY protocol: who may connect, the
// header read before anything else (TLS included), and the client it names.
#include <sys/epoll.h>
#include <unistd.h>

#include "connection/ConnectionServices.h"
#include "core/LogMessage.h"
#include "kestrune/Server.h"
#include "kestrune/StringUtil.h"
#include "server/ProxyHandshakes.h"

namespace kestrune {

namespace {

using Level = Logger::Level;

} // namespace

void Server::awaitProxyHeader(int fd, const SocketAddress& balancer) {
    // Once balancers are named, a connection from anywhere else is someone bypassing them:
    // its own address would be taken for a client's, or its header believed.
    if (!anyContains(_options.listen.proxyProtocolNetworks, balancer)) {
        KESTRUNE_LOG(*_logger, Level::Warning,
                     balancer.text() << " : Closing connection: not from a network trusted to "
                                        "send the PROXY protocol");
        ::close(fd);
        return;
    }
    server::ProxyHandshake* handshake = _proxyHandshakes->add(fd, balancer, _services->now());
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = handshake;
    if (::epoll_ctl(_epollFd, EPOLL_CTL_ADD, fd, &event) == -1) {
        KESTRUNE_LOG(*_logger, Level::Error, "Unable to add socket to epoll: " << getLastError());
        _proxyHandshakes->close(handshake);
        return;
    }
    KESTRUNE_LOG(*_logger, Level::Debug,
                 balancer.text() << " : Accepted on descriptor " << fd
                                 << ", waiting for its PROXY protocol header");
}

void Server::handleProxyHeader(server::ProxyHandshake* handshake, uint32_t events) {
    const std::string balancer = handshake->balancer.text();
    const server::ProxyHandshakes::Outcome outcome =
        (events & (EPOLLERR | EPOLLHUP)) ? server::ProxyHandshakes::Outcome::Ended
                                         : server::ProxyHandshakes::read(*handshake);
    switch (outcome) {
    case server::ProxyHandshakes::Outcome::Waiting:
        return;
    case server::ProxyHandshakes::Outcome::Ended:
        KESTRUNE_LOG(*_logger, Level::Info,
                     balancer << " : Connection closed before its PROXY protocol header");
        _proxyHandshakes->close(handshake);
        return;
    case server::ProxyHandshakes::Outcome::Malformed:
        KESTRUNE_LOG(*_logger, Level::Warning,
                     balancer << " : Closing connection: bad PROXY protocol header ("
                              << handshake->reader.problem() << ")");
        _proxyHandshakes->close(handshake);
        return;
    case server::ProxyHandshakes::Outcome::Complete:
        break;
    }
    const SocketAddress client = server::ProxyHandshakes::client(*handshake);
    const int version = handshake->reader.header().version;
    epoll_event event{};
    // The connection registers the descriptor again, with itself as the event data.
    if (::epoll_ctl(_epollFd, EPOLL_CTL_DEL, handshake->fd, &event) == -1) {
        KESTRUNE_LOG(*_logger, Level::Error, "Unable to remove from epoll: " << getLastError());
        _proxyHandshakes->close(handshake);
        return;
    }
    const int fd = _proxyHandshakes->release(handshake);
    KESTRUNE_LOG(*_logger, Level::Info,
                 client.text() << " : Accepted on descriptor " << fd << " through " << balancer
                               << " (PROXY protocol version " << version << ")");
    serveAccepted(fd, client);
}

void Server::dropLateProxyHeaders() {
    const int seconds = _options.timeouts.lameConnectionSeconds;
    for (server::ProxyHandshake* handshake : _proxyHandshakes->overdue(_services->now(), seconds)) {
        KESTRUNE_LOG(*_logger, Level::Warning,
                     handshake->balancer.text()
                         << " : Closing connection: no PROXY protocol header after " << seconds
                         << "s");
        _proxyHandshakes->close(handshake);
    }
}

} // namespace kestrune
