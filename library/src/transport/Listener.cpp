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

namespace kestrune {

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

ListenEndpoint tcpEndpoint(uint32_t ipInHostOrder, int port) {
    ListenEndpoint endpoint;
    auto* address = reinterpret_cast<sockaddr_in*>(&endpoint.address);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(ipInHostOrder);
    address->sin_port = htons(static_cast<uint16_t>(port));
    endpoint.length = sizeof(sockaddr_in);
    endpoint.createFailure = "Unable to create listen socket: ";
    endpoint.bindFailure = "Unable to bind socket: ";
    endpoint.listenFailure = "Unable to listen on socket: ";
    endpoint.watchFailure = "Unable to add listen socket to epoll: ";
    return endpoint;
}

ListenEndpoint unixEndpoint(const char* socketPath) {
    ListenEndpoint endpoint;
    auto* address = reinterpret_cast<sockaddr_un*>(&endpoint.address);
    address->sun_family = AF_UNIX;
    // Leave the last byte zero so the path stays NUL-terminated.
    strncpy(address->sun_path, socketPath, sizeof(address->sun_path) - 1);
    endpoint.length = sizeof(sockaddr_un);
    endpoint.createFailure = "Unable to create unix listen socket: ";
    endpoint.bindFailure = std::string("Unable to bind unix socket (") + socketPath + "): ";
    endpoint.listenFailure = "Unable to listen on unix socket: ";
    endpoint.watchFailure = "Unable to add unix listen socket to epoll: ";
    return endpoint;
}

bool configureSocket(int fd, const ServerOptions& settings, Logger& logger) {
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
    // Port reuse and TCP keep-alive mean nothing to a Unix-domain socket, and current kernels
    // refuse SO_REUSEPORT there: asking would make every Unix listener and connection fail.
    int domain = AF_INET;
    socklen_t domainLength = sizeof(domain);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domainLength) == 0 && domain == AF_UNIX)
        return true;
    if (!setOption(SOL_SOCKET, SO_REUSEPORT, 1, "Unable to set reuse port socket option: "))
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
    const int fd = ::socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        KESTRUNE_LOG(logger, Level::Error, endpoint.createFailure << getLastError());
        return -1;
    }
    // A half-made socket is closed again, so a failed start leaves the server as it was.
    auto abandon = [fd] {
        ::close(fd);
        return -1;
    };
    if (!configureSocket(fd, settings, logger))
        return abandon();
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == -1) {
        KESTRUNE_LOG(logger, Level::Error, endpoint.bindFailure << getLastError());
        return abandon();
    }
    if (::listen(fd, settings.limits.listenBacklog) == -1) {
        KESTRUNE_LOG(logger, Level::Error, endpoint.listenFailure << getLastError());
        return abandon();
    }
    return fd;
}

int acceptConnection(int listenFd, sockaddr_in& address, const ServerOptions& settings,
                     Logger& logger) {
    socklen_t addressLength = sizeof(address);
    const int fd =
        ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &addressLength, SOCK_CLOEXEC);
    if (fd == -1)
        return -1;
    if (!configureSocket(fd, settings, logger)) {
        ::close(fd);
        errno = 0;
        return -1;
    }
    // A response often leaves in two sends (headers, then a body block); with Nagle's
    // algorithm the second waits for the peer's delayed acknowledgement, some 40 ms.
    const int noDelay = 1;
    if (address.sin_family == AF_INET &&
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay)) == -1)
        KESTRUNE_LOG(logger, Level::Warning, "Unable to set TCP_NODELAY: " << getLastError());
    return fd;
}

} // namespace kestrune
