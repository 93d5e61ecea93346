// PosixSocket: a connected stream socket descriptor (TCP or Unix-domain), owned from
// construction to close(). The transport's default socket.
#pragma once

#include "transport/Socket.h"

namespace kestrune::transport {

class PosixSocket : public Socket {
public:
    explicit PosixSocket(int fd) : _fd(fd) {}
    ~PosixSocket() override { close(); }
    PosixSocket(const PosixSocket&) = delete;
    PosixSocket& operator=(const PosixSocket&) = delete;

    ssize_t read(void* buffer, size_t size) override;
    ssize_t write(const void* data, size_t size) override;
    ssize_t sendFile(int file, off_t* offset, size_t count) override;
    bool shutdown() override;
    bool setLinger(int seconds) override;
    void close() override;
    int fd() const override { return _fd; }

private:
    int _fd;
};

// sendfile(2) without the SIGPIPE a vanished peer raises: the caller sees EPIPE, as send(2)
// with MSG_NOSIGNAL reports it.
ssize_t sendFileWithoutSignal(int socket, int file, off_t* offset, size_t count);

} // namespace kestrune::transport
