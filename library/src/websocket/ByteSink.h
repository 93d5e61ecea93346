// ByteSink: where a protocol session writes the bytes it sends. Implemented by whatever
// carries the session: the connection (its transport's output queue) for a WebSocket over
// HTTP/1.1; the stream's WebSocket (connection/Http2WebSocket, into its stream's DATA frames)
// for one over RFC 8441. Called by
// WebSocketSession's frame senders. Server thread only.
#pragma once

#include <cstddef>

namespace kestrune::websocket {

class ByteSink {
public:
    // Queues `size` bytes; `flush` sends what is queued now, as far as the peer takes it.
    // False when the bytes were not accepted (the sink has logged why and closed).
    virtual bool write(const void* data, size_t size, bool flush) = 0;
    // A frame's header and payload, queued as write() would queue the two one after the
    // other; a sink may take both in one step.
    virtual bool writeFrame(const void* header, size_t headerSize, const void* payload,
                            size_t payloadSize, bool flush) {
        return write(header, headerSize, false) && write(payload, payloadSize, flush);
    }
    // True when a frame of `length` more bytes may wait for the end of the event pass, so
    // that several frames leave together, instead of being sent now.
    virtual bool deferFrame(size_t length) = 0;

protected:
    ~ByteSink() = default;
};

} // namespace kestrune::websocket
