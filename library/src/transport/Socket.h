// Socket: the byte stream under one connection, as the transport sees it. The POSIX socket
// is the one the server accepts; a TLS socket wraps a descriptor the same way, and tests,
// fuzzers and benchmarks put a memory socket in its place. Owned by the connection's
// transport; used on the server thread only.
//
// Calls report the way read(2) and send(2) do: a count of bytes, or -1 with errno set
// (EAGAIN when nothing can move now), so every caller keeps logging the system's own reason.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace kestrune::transport {

class Socket {
public:
    virtual ~Socket() = default;

    // Up to `size` bytes of input; 0 at the end of the input.
    virtual ssize_t read(void* buffer, size_t size) = 0;
    // Takes what it can of `size` bytes.
    virtual ssize_t write(const void* data, size_t size) = 0;
    // Up to `count` bytes of `file` from `*offset`, advancing it, without copying them
    // through this process. -1 with ENOSYS when this socket cannot send files so: the caller
    // then reads and writes the blocks itself.
    virtual ssize_t sendFile(int file, off_t* offset, size_t count) = 0;
    // Ends both directions; the descriptor stays open until close().
    virtual bool shutdown() = 0;
    virtual bool setLinger(int seconds) = 0;
    virtual void close() = 0;

    // The descriptor the loop watches; -1 for a socket that has none.
    virtual int fd() const = 0;
    // Input already taken from the descriptor and decoded but not yet read: no readiness
    // event will announce it.
    virtual bool hasBufferedInput() const { return false; }
    // The socket itself waits for the descriptor to become writable (a TLS handshake or
    // renegotiation), whatever the connection has queued.
    virtual bool wantsWritable() const { return false; }
    virtual bool isTls() const { return false; }
    // A TLS socket's handshake has completed; a plain socket has none to wait for.
    virtual bool handshakeFinished() const { return true; }
    // False when sendFile() never can: the caller goes straight to reading the file.
    virtual bool canSendFiles() const { return true; }
    // A read stopped until the descriptor is writable (a TLS handshake sending its answer):
    // the next writability event must read again.
    virtual bool readWaitsForWritable() const { return false; }
    // The protocol agreed by ALPN ("h2", "http/1.1"); empty when none was.
    virtual std::string applicationProtocol() const { return {}; }
    // Whether the TLS version and cipher are ones HTTP/2 may run over; true without TLS.
    virtual bool adequateForHttp2() const { return true; }
    // After a read failed with EPROTO: what the peer did wrong, for the log.
    virtual std::string failure() const { return {}; }
    // After such a failure under TLS: whether the peer sent a plain HTTP request instead of
    // a handshake.
    virtual bool sawPlainHttp() const { return false; }
    // Writes `bytes` unencrypted on the socket beneath, once, as far as it takes them: the
    // answer to a plain HTTP request. Does nothing unless sawPlainHttp().
    virtual void answerInPlainText(const std::string& bytes) { (void)bytes; }
};

} // namespace kestrune::transport
