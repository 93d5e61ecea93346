// MemorySocket: a Socket over memory, for tests, fuzzers and benchmarks. The connection's
// transport owns the socket; the test keeps the MemoryPipe it shares, plays the peer through
// it and sets its faults. The "kernel" send buffer has a capacity, so writes are taken in
// part and queueing is exercised as on a network. One thread.
#pragma once

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "transport/Socket.h"

namespace kestrune::doubles {

struct MemoryPipe {
    // Peer side.
    void send(std::string_view bytes) { inbound.append(bytes); }
    // The peer shuts its sending side: reads see the end once the inbound bytes are taken.
    void endInput() { inputEnded = true; }
    // What the connection has written so far, taken out of the "kernel" buffer.
    std::string take();
    bool pendingInput() const { return !inbound.empty(); }

    // Bytes sent by the peer and not yet read by the connection.
    std::string inbound;
    bool inputEnded = false;
    // Bytes written by the connection and not yet taken by the peer.
    std::string outbound;
    // How much `outbound` may hold; writes beyond it are refused with EAGAIN.
    size_t capacity = static_cast<size_t>(-1);
    // Fault hooks: the write (or read) call made when the count reaches zero fails with the
    // error given, and so does every later one; -1 never fails.
    long writesBeforeFailure = -1;
    int writeError = EPIPE;
    long readsBeforeFailure = -1;
    int readError = ECONNRESET;
    // When set, shutdown() fails with this error (ENOTCONN: the peer reset the connection).
    int shutdownError = 0;
    // Without it, sendFile() refuses with ENOSYS, as a socket that cannot send files does.
    bool sendFileSupported = true;

    // What the connection did to the socket.
    bool shutDown = false;
    bool closed = false;
    int lingerSeconds = -1;
    size_t writeCalls = 0;
    size_t readCalls = 0;
};

class MemorySocket : public transport::Socket {
public:
    explicit MemorySocket(std::shared_ptr<MemoryPipe> pipe) : _pipe(std::move(pipe)) {}

    ssize_t read(void* buffer, size_t size) override;
    ssize_t write(const void* data, size_t size) override;
    ssize_t sendFile(int file, off_t* offset, size_t count) override;
    bool shutdown() override;
    bool setLinger(int seconds) override;
    void close() override { _pipe->closed = true; }
    int fd() const override { return -1; }

private:
    // The room left in the "kernel" buffer; false with errno set when the write must fail.
    bool room(size_t& available);

    std::shared_ptr<MemoryPipe> _pipe;
};

} // namespace kestrune::doubles
