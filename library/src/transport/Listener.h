// The listening side of the POSIX transport: one path for TCP and Unix-domain sockets from
// socket() to listen(), the options every socket gets, and accept. The Server owns the
// descriptors these return and watches them on its epoll set; server thread only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "kestrune/Logger.h"
#include "kestrune/ServerOptions.h"

namespace kestrune {

// What to listen on, and the words each failure is logged with.
struct ListenEndpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
    const char* createFailure = "";
    std::string bindFailure;
    const char* listenFailure = "";
    const char* watchFailure = "";
};

ListenEndpoint tcpEndpoint(uint32_t ipInHostOrder, int port);
// The path is cut to what sockaddr_un holds.
ListenEndpoint unixEndpoint(const char* socketPath);

// Non-blocking, address reuse, and for TCP port reuse and the keep-alive probes the settings
// ask for. False after logging the option that failed.
bool configureSocket(int fd, const ServerOptions& settings, Logger& logger);

// socket(), configureSocket(), bind(), listen(): the listening descriptor, or -1 after
// logging why (nothing is left open then).
int openListeningSocket(const ListenEndpoint& endpoint, const ServerOptions& settings,
                        Logger& logger);

// The next pending connection, configured like the listener and, for TCP, with Nagle's
// algorithm off. -1 with errno from accept() when there is none (not logged), or -1 with
// errno 0 after a configuration failure has been logged and the descriptor closed.
int acceptConnection(int listenFd, sockaddr_in& address, const ServerOptions& settings,
                     Logger& logger);

} // namespace kestrune
