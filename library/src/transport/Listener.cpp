// Listening sockets and accept.
#include "transport/Listener.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/LogMessage.h"
#include "kestrune/StringUtil.h"

namespace kestrune::transport {

namespace {

using Level = Logger::Level;

bool makeNonBlocking(int fd, Logger& logger) {
    int yesPlease = 1;
    if (::ioctl(fd, FIONBIO, &yesPlease) != 0) {
        KESTRUNE_LOG(logger, Level::Error, "Unable to make FD non-blocking: " << getLastError());
        return false;
    }
    return true;
}

} // namespace

ListenEndpoint tcpEndpoint(const SocketAddress& address) {
    ListenEndpoint endpoint;
    endpoint.address = address;
    endpoint.createFailure = "Unable to create listen socket: ";
    endpoint.bindFailure = "Unable to bind socket to " + address.text() + ": ";
    endpoint.listenFailure = "Unable to listen on socket: ";
    endpoint.watchFailure = "Unable to add listen socket to epoll: ";
    return endpoint;
}

ListenEndpoint unixEndpoint(const char* socketPath) {
    ListenEndpoint endpoint;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Leave the last byte zero so the path stays NUL-terminated.
    strncpy(address.sun_path, socketPath, sizeof(address.sun_path) - 1);
    endpoint.address = SocketAddress(reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    endpoint.createFailure = "Unable to create unix listen socket: ";
    endpoint.bindFailure = std::string("Unable to bind unix socket (") + socketPath + "): ";
    endpoint.listenFailure = "Unable to listen on unix socket: ";
    endpoint.watchFailure = "Unable to add unix listen socket to epoll: ";
    return endpoint;
}

bool configureSocket(int fd, bool tcp, const ServerOptions& settings, Logger& logger) {
    if (!makeNonBlocking(fd, logger))
        return false;
    auto setOption = [&](int level, int option, int value, const char* failure) {
        if (::setsockopt(fd, level, option, &value, sizeof(value)) == -1) {
            KESTRUNE_LOG(logger, Level::Error, failure << getLastError());
            return false;
        }
        return true;
    };
    if (!setOption(SOL_SOCKET, SO_REUSEADDR, 1, "Unable to set reuse address socket option: "))
        return false;
    // Port sharing and TCP keep-alive mean nothing to a Unix-domain socket, and current
    // kernels refuse SO_REUSEPORT there: asking would make every Unix listener and connection
    // fail.
    if (!tcp)
        return true;
    // Shared only when asked for: a second server started on a port that is in use fails
    // instead of taking half of the new clients.
    if (settings.listen.reusePort &&
        !setOption(SOL_SOCKET, SO_REUSEPORT, 1, "Unable to set reuse port socket option: "))
        return false;
    if (settings.timeouts.maxKeepAliveDrops > 0) {
        if (!setOption(SOL_SOCKET, SO_KEEPALIVE, 1, "Unable to enable keepalive: "))
            return false;
        if (!setOption(IPPROTO_TCP, TCP_KEEPIDLE, 1, "Unable to set idle probe: "))
            return false;
        if (!setOption(IPPROTO_TCP, TCP_KEEPINTVL, 1, "Unable to set idle interval: "))
            return false;
        if (!setOption(IPPROTO_TCP, TCP_KEEPCNT, settings.timeouts.maxKeepAliveDrops,
                       "Unable to set keep alive count: "))
            return false;
    }
    return true;
}

int openListeningSocket(const ListenEndpoint& endpoint, const ServerOptions& settings,
                        Logger& logger) {
    const SocketAddress& address = endpoint.address;
    const int fd = ::socket(address.get()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        if (!(endpoint.mayBeMissing && errno == EAFNOSUPPORT))
            KESTRUNE_LOG(logger, Level::Error, endpoint.createFailure << getLastError());
        return -1;
    }
    // A half-made socket is closed again, so a failed start leaves the server as it was.
    auto abandon = [fd] {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    };
    if (!configureSocket(fd, address.isInternet(), settings, logger))
        return abandon();
    // Said explicitly, whatever net.ipv6.bindv6only holds: "::" serves IPv4 clients as well
    // unless the settings keep it to IPv6.
    const int v6only = settings.listen.ipv6Only ? 1 : 0;
    if (address.family() == SocketAddress::Family::IPv6 &&
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only)) == -1) {
        KESTRUNE_LOG(logger, Level::Error,
                     "Unable to set the IPv6-only socket option: " << getLastError());
        return abandon();
    }
    if (::bind(fd, address.get(), address.length()) == -1) {
        if ((endpoint.mayBeMissing && errno == EADDRNOTAVAIL) ||
            (endpoint.portMayMove && errno == EADDRINUSE))
            return abandon();
        const bool taken = errno == EADDRINUSE && address.isInternet();
        KESTRUNE_LOG(logger, Level::Error,
                     endpoint.bindFailure
                         << getLastError()
                         << (taken ? "; another socket holds port " + std::to_string(address.port())
                                   : std::string()));
        return abandon();
    }
    if (::listen(fd, settings.limits.listenBacklog) == -1) {
        KESTRUNE_LOG(logger, Level::Error, endpoint.listenFailure << getLastError());
        return abandon();
    }
    return fd;
}

int acceptConnection(int listenFd, SocketAddress& address, const ServerOptions& settings,
                     Logger& logger) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof(peer);
    const int fd =
        ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd == -1)
        return -1;
    address = SocketAddress(reinterpret_cast<const sockaddr*>(&peer), peerLength);
    const bool tcp = peer.ss_family == AF_INET || peer.ss_family == AF_INET6;
    if (!configureSocket(fd, tcp, settings, logger)) {
        ::close(fd);
        errno = 0;
        return -1;
    }
    // A response often leaves in two sends (headers, then a body block); with Nagle's
    // algorithm the second waits for the peer's delayed acknowledgement, some 40 ms.
    const int noDelay = 1;
    if (tcp && ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay)) == -1)
        KESTRUNE_LOG(logger, Level::Warning, "Unable to set TCP_NODELAY: " << getLastError());
    return fd;
}

SocketAddress boundAddress(int fd) {
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof(bound);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0)
        return SocketAddress();
    return SocketAddress(reinterpret_cast<const sockaddr*>(&bound), boundLength);
}

} // namespace kestrune::transport
