// Transport: everything one connection does to its socket. It owns the socket, the output
// queue and its bound (the client-buffer limit, read live from the server's settings), the
// end-of-pass deferral, the close flags, the write-interest switch and the byte counters.
// The connection owns its transport and decides when to write, close or linger; the
// transport reports what the socket did and logs the socket's own failures, and reaches its
// owner only through TransportHost. Server thread only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune/Logger.h"
#include "transport/Socket.h"
#include "transport/TransportHost.h"
#include "websocket/ByteSink.h"

namespace kestrune {

// The most bytes one read takes from the socket, and the block size of static-file reads.
constexpr size_t ReadWriteBufferSize = 16384;

} // namespace kestrune

namespace kestrune::transport {

class Transport final : public websocket::ByteSink {
public:
    enum class Input {
        Data,   // bytes were appended
        None,   // nothing was read (the failure, if any, has been logged)
        End,    // the peer has ended its input
        Failed, // the peer broke the protocol under HTTP (TLS); logged, nothing more to read
    };

    // `host` and `logger` outlive the transport.
    Transport(TransportHost& host, Logger& logger, std::unique_ptr<Socket> socket);
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Appends at most one block of input, or at most `step` bytes when it is larger (read
    // straight into `input`, for a large message whose size is known).
    Input read(std::vector<uint8_t>& input, size_t step = 0);

    // write() sends at once when nothing is queued and flushing was asked for, queueing only
    // what the socket refused; false when the data was not accepted or the flush failed (the
    // cause has been logged).
    bool write(const void* data, size_t size, bool flushIt) override;
    // Both parts queued after one admission to the queue and one report of its size, then
    // flushed when asked for: the bytes and the sends of two write() calls.
    bool writeFrame(const void* header, size_t headerSize, const void* payload, size_t payloadSize,
                    bool flushIt) override;
    // Where a block (a response head) is composed in place: the end of the queue, or scratch
    // storage that is thrown away once output is no longer accepted. What is appended is
    // neither bounded nor counted until commitBlock(), which does both once for the block.
    std::vector<uint8_t>& block();
    // Accepts what was appended through block(): false (logged, shut down) at the
    // client-buffer limit or when output is no longer accepted.
    bool commitBlock();
    bool flush();
    // Drops queued bytes from the end, keeping the first `keep`: an answer begun but not yet
    // sent is taken back.
    void takeBackQueued(size_t keep) {
        if (keep < _queue.size())
            _queue.resize(keep);
    }
    // True once after the client-buffer limit shut the connection down.
    bool takeOutputLimitClosure() {
        const bool closed = _closedAtOutputLimit;
        _closedAtOutputLimit = false;
        return closed;
    }
    // Sends up to `count` bytes of `file` from `*offset` straight to the socket, advancing
    // it and the byte counter: the count, or -1 with errno (EAGAIN when the socket is full,
    // ENOSYS when it cannot send files so). The caller sends nothing so while bytes are
    // queued, and reports the socket's failures.
    ssize_t sendFileBytes(int file, off_t* offset, size_t count);
    // The owner has more to send than the queue holds (a file): writability stays watched,
    // and a close waiting for an empty queue waits for the rest too.
    bool setMoreToSend(bool more);
    // Tells the server the interest again (after the input ended, so it stops reading).
    bool renewInterest();

    // True when a frame of this many more bytes may wait for the end of the event pass
    // instead of leaving now; a deferral already pending that would make the queue too long
    // is sent first.
    bool deferFrame(size_t length) override;
    // The end of the event pass during which this transport deferred its sending.
    void flushDeferred();

    // Shuts the socket down (what was deferred goes first, as far as the socket takes it).
    void shutdown();
    // Shuts down once everything queued has been sent; nothing more is accepted meanwhile.
    void closeWhenEmpty();
    void setLinger();
    // Forgets the socket at the server and closes it. Called once, by the connection's
    // destruction.
    void release();

    bool closed() const { return !_open || _shutdown; }
    bool isShutDown() const { return _shutdown; }
    bool closingWhenEmpty() const { return _closeOnEmpty; }
    bool acceptsOutput() const { return !closed() && !_closeOnEmpty; }
    int fd() const { return _socket->fd(); }
    bool isTls() const { return _socket->isTls(); }
    // Whether a TLS socket's handshake completed (always true for a plain one).
    bool handshakeFinished() const { return _socket->handshakeFinished(); }
    bool hasBufferedInput() const { return !closed() && _socket->hasBufferedInput(); }
    bool readWaitsForWritable() const { return !closed() && _socket->readWaitsForWritable(); }
    std::string applicationProtocol() const { return _socket->applicationProtocol(); }
    bool adequateForHttp2() const { return _socket->adequateForHttp2(); }
    size_t queuedBytes() const { return _queue.size(); }
    uint64_t bytesSent() const { return _bytesSent; }
    uint64_t bytesReceived() const { return _bytesReceived; }

private:
    // -1 after a failure (logged, shut down), else what the socket took.
    ssize_t send(const void* data, size_t size);
    // The client-buffer limit: false, after logging and shutting down, when `unsent` more
    // bytes would take the queue to it.
    bool admitToQueue(size_t unsent);
    bool updateWriteInterest();
    // Brings the server's total of held bytes up to date with the queue.
    void reportQueue();

    TransportHost& _host;
    Logger& _logger;
    std::unique_ptr<Socket> _socket;
    std::vector<uint8_t> _queue;
    // The queue's size as last reported to the server's total.
    size_t _reportedQueue = 0;
    uint64_t _bytesSent = 0;
    uint64_t _bytesReceived = 0;
    bool _open = true;
    bool _shutdown = false;
    bool _closeOnEmpty = false;
    bool _watchingWrites = false;
    bool _moreToSend = false;
    // Set when the output queue limit closed the connection, until the response reports it.
    bool _closedAtOutputLimit = false;
    // Output queued for the server's end-of-pass flush.
    bool _flushDeferred = false;
};

} // namespace kestrune::transport
