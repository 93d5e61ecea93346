// TransportHost: what a Transport needs from its owner, and nothing more: the write-interest
// switch, the end-of-pass flush, the buffer pool, the output bound, the answer to plain HTTP
// on a TLS socket, the count of held bytes,
// the thread check and the last word before the socket closes. Implemented by the connection,
// which forwards to its server and names itself there; called by Transport only. A transport
// so knows neither the connection nor the server. Server thread only.
#pragma once

#include "kestrune/Logger.h"

#include <cstddef>
#include <cstdint>

namespace kestrune::core {
class BufferPool;
}

namespace kestrune::transport {

class TransportHost {
public:
    // Wake the owner when the socket can take more output, or stop; false (logged) when the
    // subscription could not be changed.
    virtual bool watchWritable(bool watch) = 0;
    // Asks for the transport's flushDeferred() at the end of the current event pass; false
    // when there is no pass to wait for (the transport then sends at once).
    virtual bool deferFlush() = 0;
    // Storage for buffers while they are empty; null when there is none.
    virtual core::BufferPool* bufferPool() = 0;
    // The bound on queued output, in bytes, read live.
    virtual size_t outputLimit() const = 0;
    // Whether plain HTTP that reached a TLS socket is answered with a refusal in plain text
    // (read live).
    virtual bool answersPlainHttpOnTls() const = 0;
    // The bytes the queue holds changed by `delta`.
    virtual void adjustHeldBytes(int64_t delta) = 0;
    // Returns on the server thread; elsewhere logs and throws, naming `operation`.
    virtual void checkThread(const char* operation) const = 0;
    // The socket is about to be closed for good: the owner is forgotten wherever it is known.
    virtual void releasing() = 0;
    // Where the transport's lines go (the owner's log, which names the peer).
    virtual Logger& transportLog() = 0;

protected:
    ~TransportHost() = default;
};

} // namespace kestrune::transport
