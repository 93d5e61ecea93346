// The Server's listening sockets: the start operations, listening on addresses given as text
// or names, and what is bound.
#include <netdb.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/LogMessage.h"
#include "kestrune/Server.h"
#include "kestrune/StringUtil.h"
#include "server/ServerInternals.h"
#include "transport/Listener.h"

namespace kestrune {

namespace {

using Level = Logger::Level;

// Every address of a host name, each once, in the resolver's order.
std::vector<SocketAddress> resolve(const std::string& name, uint16_t port, std::string& failure) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    std::vector<SocketAddress> addresses;
    if (status != 0) {
        failure = ::gai_strerror(status);
        return addresses;
    }
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
            continue;
        const SocketAddress address =
            SocketAddress::numeric(SocketAddress(entry->ai_addr, entry->ai_addrlen).host(), port);
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    if (addresses.empty())
        failure = "no IPv4 or IPv6 address";
    return addresses;
}

} // namespace

bool Server::initialised() const {
    if (_epollFd == -1 || _eventFd == -1) {
        KESTRUNE_LOG(*_logger, Level::Error, "Unable to serve, did not initialize properly.");
        return false;
    }
    return true;
}

// The start operations open the first listening socket: a second one from them is refused,
// as it always was; listen() adds more.
bool Server::readyToListen() const {
    if (!_listeners.empty()) {
        KESTRUNE_LOG(*_logger, Level::Error, "Server is already listening");
        return false;
    }
    return true;
}

bool Server::Internals::listenOn(Server& server, const transport::ListenEndpoint& endpoint) {
    // A failed start leaves the server as it was: the application may try another port, and
    // loop() refuses to run instead of serving nothing.
    const int fd = transport::openListeningSocket(endpoint, server._options, *server._logger);
    if (fd == -1)
        return false;
    auto listener = std::make_unique<Server::ListeningSocket>();
    listener->fd = fd;
    listener->address =
        endpoint.address.isInternet() ? transport::boundAddress(fd) : endpoint.address;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = listener.get();
    if (::epoll_ctl(server._epollFd, EPOLL_CTL_ADD, fd, &event) == -1) {
        KESTRUNE_LOG(*server._logger, Level::Error, endpoint.watchFailure << getLastError());
        ::close(fd);
        return false;
    }
    server._listeners.push_back(std::move(listener));
    return true;
}

void Server::logListening(const SocketAddress& bound) {
    KESTRUNE_LOG(*_logger, Level::Info,
                 "Listening on " << (_internals->tls ? "https" : "http") << "://" << bound.text()
                                 << "/");
}

Server::ListeningSocket* Server::listenerAt(void* source) const {
    for (const auto& listener : _listeners) {
        if (listener.get() == source)
            return listener.get();
    }
    return nullptr;
}

void Server::closeListenersAfter(size_t count) {
    while (_listeners.size() > count) {
        // Closing the descriptor takes it off the epoll set.
        ::close(_listeners.back()->fd);
        _listeners.pop_back();
    }
}

bool Server::startListening(int port) {
    return startListening(0, port);
}

bool Server::startListening(uint32_t ipInHostOrder, int port) {
    if (!initialised())
        return false;
    if (port < 0 || port > 65535) {
        KESTRUNE_LOG(*_logger, Level::Error, "Invalid port: " << port);
        return false;
    }
    if (!readyToListen() ||
        !Internals::listenOn(*this, transport::tcpEndpoint(SocketAddress::ipv4(
                                        ipInHostOrder, static_cast<uint16_t>(port)))))
        return false;
    logListening(_listeners.back()->address);
    return true;
}

bool Server::startListeningUnix(const char* socketPath) {
    if (!readyToListen() || !Internals::listenOn(*this, transport::unixEndpoint(socketPath)))
        return false;
    KESTRUNE_LOG(*_logger, Level::Info, "Listening on unix socket: http://unix:" << socketPath);
    return true;
}

void Server::Internals::abandonAttempt(Server& server, size_t before, bool portTaken,
                                       RejectedPorts& rejected) {
    if (!portTaken) {
        server.closeListenersAfter(before);
        return;
    }
    auto& listeners = server._listeners;
    for (size_t i = before; i < listeners.size(); ++i)
        rejected.push_back(std::move(listeners[i]));
    listeners.resize(before);
}

bool Server::Internals::listenEverywhere(Server& server, uint16_t port, RejectedPorts& rejected) {
    const size_t before = server._listeners.size();
    transport::ListenEndpoint everyV6 = transport::tcpEndpoint(SocketAddress::numeric("::", port));
    everyV6.mayBeMissing = true;
    if (listenOn(server, everyV6)) {
        if (!server._options.listen.ipv6Only)
            return true;
    } else if (errno != EAFNOSUPPORT) {
        return false;
    }
    // "::" holds the port for both families unless it is IPv6-only; "0.0.0.0" then takes
    // the same port (the one the system chose, for port 0).
    const bool chosen = port == 0 && server._listeners.size() > before;
    transport::ListenEndpoint everyV4 = transport::tcpEndpoint(
        SocketAddress::ipv4(INADDR_ANY, chosen ? server._listeners.back()->address.port() : port));
    everyV4.portMayMove = chosen;
    if (!listenOn(server, everyV4)) {
        abandonAttempt(server, before, chosen && errno == EADDRINUSE, rejected);
        return false;
    }
    return true;
}

bool Server::Internals::listenOnName(Server& server, const std::string& name,
                                     const std::vector<SocketAddress>& addresses, uint16_t port,
                                     RejectedPorts& rejected) {
    const size_t before = server._listeners.size();
    // Port 0 on a name: the system chooses for the first address, and the others follow it,
    // so that the name means one port.
    uint16_t chosen = port;
    for (const SocketAddress& each : addresses) {
        const SocketAddress target = SocketAddress::numeric(each.host(), chosen);
        transport::ListenEndpoint endpoint = transport::tcpEndpoint(target);
        endpoint.mayBeMissing = true;
        endpoint.portMayMove = chosen != port;
        if (listenOn(server, endpoint)) {
            chosen = server._listeners.back()->address.port();
            continue;
        }
        // A name may have addresses of a family or an interface this machine lacks (localhost
        // and ::1 without IPv6): skipped while another one serves.
        const bool missing = errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT;
        if (!missing) {
            abandonAttempt(server, before, endpoint.portMayMove && errno == EADDRINUSE, rejected);
            return false;
        }
        KESTRUNE_LOG(*server._logger, Level::Warning,
                     "Not listening on " << target.text() << " for " << name
                                         << ": the system has no such address");
    }
    if (server._listeners.size() == before) {
        KESTRUNE_LOG(*server._logger, Level::Error,
                     "Unable to listen on " << name << ": none of its addresses is here");
        return false;
    }
    return true;
}

bool Server::listen(const std::string& address, int port) {
    if (!initialised())
        return false;
    if (port < 0 || port > 65535) {
        KESTRUNE_LOG(*_logger, Level::Error, "Invalid port: " << port);
        return false;
    }
    const auto portNumber = static_cast<uint16_t>(port);
    const size_t before = _listeners.size();
    const SocketAddress numeric = SocketAddress::numeric(address, portNumber);
    bool opened = false;
    if (!address.empty() && numeric.isInternet()) {
        opened = Internals::listenOn(*this, transport::tcpEndpoint(numeric));
    } else {
        std::vector<SocketAddress> addresses;
        if (!address.empty()) {
            std::string failure;
            addresses = resolve(address, portNumber, failure);
            if (addresses.empty()) {
                KESTRUNE_LOG(*_logger, Level::Error,
                             "Unable to listen on " << address << ": " << failure);
                return false;
            }
        }
        // With port 0 over several sockets, the port the system chose for the first may be
        // held by another program in the family of a later one: choose again, a few times,
        // each rejected port kept until the end so that it is not chosen twice.
        Internals::RejectedPorts rejected;
        for (int attempt = 0; attempt < 8 && !opened; ++attempt) {
            const size_t held = rejected.size();
            opened = address.empty()
                         ? Internals::listenEverywhere(*this, portNumber, rejected)
                         : Internals::listenOnName(*this, address, addresses, portNumber, rejected);
            if (!opened && rejected.size() == held)
                break;
        }
        if (!opened && !rejected.empty())
            KESTRUNE_LOG(*_logger, Level::Error,
                         "Unable to listen on " << (address.empty() ? "every address" : address)
                                                << ": every port the system chose was taken "
                                                   "for one of its addresses");
        for (const auto& listener : rejected)
            ::close(listener->fd);
    }
    if (!opened)
        return false;
    for (size_t i = before; i < _listeners.size(); ++i)
        logListening(_listeners[i]->address);
    return true;
}

bool Server::listen(const std::string& addressAndPort) {
    std::string host;
    int port = 0;
    if (!splitHostAndPort(addressAndPort, host, port)) {
        KESTRUNE_LOG(*_logger, Level::Error,
                     "Unable to listen on '" << addressAndPort
                                             << "': ADDRESS:PORT expected (IPv6 in brackets)");
        return false;
    }
    return listen(host, port);
}

std::vector<SocketAddress> Server::listeningAddresses() const {
    std::vector<SocketAddress> addresses;
    for (const auto& listener : _listeners)
        addresses.push_back(listener->address);
    return addresses;
}

int Server::boundPort() const {
    for (const auto& listener : _listeners) {
        if (listener->address.isInternet())
            return listener->address.port();
    }
    return 0;
}

} // namespace kestrune
