// Socket helpers shared by the floor servers and the load generator.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

// Benchmarks hold thousands of sockets: take the whole hard limit.
inline void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A non-blocking IPv4 listening socket on all addresses; exits on failure.
inline int listenTcp(int port, int backlog) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        perror("socket");
        exit(1);
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == -1 ||
        listen(fd, backlog) == -1) {
        perror("bind/listen");
        exit(1);
    }
    return fd;
}

// "--port N" from the command line, or exits with the usage line.
inline int portArgument(int argc, char** argv, const char* usage) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--port") == 0)
            return atoi(argv[i + 1]);
    }
    fprintf(stderr, "usage: %s\n", usage);
    exit(2);
}

} // namespace bench
