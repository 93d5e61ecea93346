// The Server behind load balancers that speak the PROXY protocol: who may connect, the
// header read before anything else (TLS included), and the client it names.
#include <sys/epoll.h>
#include <unistd.h>

#include "connection/ConnectionServices.h"
#include "core/LogMessage.h"
#include "kestrune/Server.h"
#include "kestrune/StringUtil.h"
#include "server/ProxyHandshakes.h"
#include "server/ServerInternals.h"

namespace kestrune {

namespace {

using Level = Logger::Level;

} // namespace

// Takes over `fd`: it is closed here on refusal, and otherwise belongs to the handshake set. No
// Connection exists yet, so neither the per-address limits nor the connection table know of it.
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
    // The set holds the descriptor from here on, which is why the failure path below goes through
    // its close() and not through ::close(fd).
    server::ProxyHandshake* handshake =
        _internals->proxyHandshakes->add(fd, balancer, _internals->services.now());
    epoll_event event{};
    event.events = EPOLLIN;
    // The handshake is the event data; handleProxyHeader() recognises it by looking the pointer up
    // in the set.
    event.data.ptr = handshake;
    if (::epoll_ctl(_epollFd, EPOLL_CTL_ADD, fd, &event) == -1) {
        KESTRUNE_LOG(*_logger, Level::Error, "Unable to add socket to epoll: " << getLastError());
        _internals->proxyHandshakes->close(handshake);
        return;
    }
    KESTRUNE_LOG(*_logger, Level::Debug,
                 balancer.text() << " : Accepted on descriptor " << fd
                                 << ", waiting for its PROXY protocol header");
}

// Returns whether the event belonged to a pending handshake. False lets checkAndDispatchEpoll()
// treat the source as a Connection; true is also the answer after a failure, since the pointer
// must not be cast to one.
bool Server::handleProxyHeader(void* source, uint32_t events) {
    server::ProxyHandshake* handshake = _internals->proxyHandshakes->find(source);
    if (handshake == nullptr)
        return false;
    // Copied out as text because the last log line needs it after release().
    const std::string balancer = handshake->balancer.text();
    // An error or hang-up ends the handshake without a read, even when EPOLLIN is set in the same
    // mask.
    const server::ProxyHandshakes::Outcome outcome =
        (events & (EPOLLERR | EPOLLHUP)) ? server::ProxyHandshakes::Outcome::Ended
                                         : server::ProxyHandshakes::read(*handshake);
    switch (outcome) {
    case server::ProxyHandshakes::Outcome::Waiting:
        // The descriptor stays registered, and the next bytes bring another event.
        return true;
    case server::ProxyHandshakes::Outcome::Ended:
        KESTRUNE_LOG(*_logger, Level::Info,
                     balancer << " : Connection closed before its PROXY protocol header");
        _internals->proxyHandshakes->close(handshake);
        return true;
    case server::ProxyHandshakes::Outcome::Malformed:
        // The problem text is asked of the handshake's own reader, so it is logged before the
        // handshake is closed.
        KESTRUNE_LOG(*_logger, Level::Warning,
                     balancer << " : Closing connection: bad PROXY protocol header ("
                              << handshake->reader.problem() << ")");
        _internals->proxyHandshakes->close(handshake);
        return true;
    case server::ProxyHandshakes::Outcome::Complete:
        break;
    }
    // Client and version are taken while the set still holds the handshake; it is not touched
    // after release().
    const SocketAddress client = server::ProxyHandshakes::client(*handshake);
    const int version = handshake->reader.header().version;
    // EPOLL_CTL_DEL ignores the event's contents. The removal itself is needed: the EPOLL_CTL_ADD
    // in serveAccepted() would fail with EEXIST on a descriptor still registered.
    epoll_event event{};
    // The connection registers the descriptor again, with itself as the event data.
    if (::epoll_ctl(_epollFd, EPOLL_CTL_DEL, handshake->fd, &event) == -1) {
        KESTRUNE_LOG(*_logger, Level::Error, "Unable to remove from epoll: " << getLastError());
        _internals->proxyHandshakes->close(handshake);
        return true;
    }
    const int fd = _internals->proxyHandshakes->release(handshake);
    KESTRUNE_LOG(*_logger, Level::Info,
                 client.text() << " : Accepted on descriptor " << fd << " through " << balancer
                               << " (PROXY protocol version " << version << ")");
    // The per-address limits are applied in here, and so to the client the header names, not to
    // the balancer.
    serveAccepted(fd, client);
    return true;
}

// Waiting handshakes are not in the connection table, so sweepLame() does not see them; they get
// the same time limit here. processEventQueue() calls this between epoll batches, when no fetched
// event still points to a handshake.
void Server::dropLateProxyHeaders() {
    const int seconds = _options.timeouts.lameConnectionSeconds;
    for (server::ProxyHandshake* handshake :
         _internals->proxyHandshakes->overdue(_internals->services.now(), seconds)) {
        KESTRUNE_LOG(*_logger, Level::Warning,
                     handshake->balancer.text()
                         << " : Closing connection: no PROXY protocol header after " << seconds
                         << "s");
        _internals->proxyHandshakes->close(handshake);
    }
}

} // namespace kestrune
