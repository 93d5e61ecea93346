// The listening side of the POSIX transport: one path for TCP (IPv4, IPv6) and Unix-domain
// sockets from socket() to listen(), the options every socket gets, and accept. The Server
// owns the descriptors these return and watches them on its epoll set; server thread only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "kestrune/Logger.h"
#include "kestrune/ServerOptions.h"
#include "kestrune/SocketAddress.h"

namespace kestrune::transport {

// What to listen on, and the words each failure is logged with.
struct ListenEndpoint {
    SocketAddress address;
    const char* createFailure = "";
    std::string bindFailure;
    const char* listenFailure = "";
    const char* watchFailure = "";
    // An address the machine may not have (one of a host name's): when the system has no
    // such family or address, nothing is logged and errno tells the caller.
    bool mayBeMissing = false;
    // A port the system chose for an earlier socket of the same call: when another socket
    // already holds it for this family, nothing is logged and errno (EADDRINUSE) tells the
    // caller to choose again.
    bool portMayMove = false;
};

// An IPv4 or IPv6 address and port.
ListenEndpoint tcpEndpoint(const SocketAddress& address);
// The path is cut to what sockaddr_un holds.
ListenEndpoint unixEndpoint(const char* socketPath);

// Non-blocking, address reuse, and for TCP (`tcp`) port sharing and the keep-alive probes the
// settings ask for. False after logging the option that failed.
bool configureSocket(int fd, bool tcp, const ServerOptions& settings, Logger& logger);

// socket(), configureSocket(), for IPv6 the dual-stack choice, bind(), listen(): the
// listening descriptor, or -1 after logging why (nothing is left open then; errno tells why).
int openListeningSocket(const ListenEndpoint& endpoint, const ServerOptions& settings,
                        Logger& logger);

// The next pending connection and its peer's address, configured like the listener and, for
// TCP, with Nagle's algorithm off. -1 with errno from accept() when there is none (not
// logged), or -1 with errno 0 after a configuration failure has been logged and the
// descriptor closed.
int acceptConnection(int listenFd, SocketAddress& address, const ServerOptions& settings,
                     Logger& logger);

// The address a listening descriptor is bound to (the port the system chose for port 0).
SocketAddress boundAddress(int fd);

} // namespace kestrune::transport
