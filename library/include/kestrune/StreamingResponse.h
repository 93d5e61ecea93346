// StreamingResponse: copies an input stream to the writer block by block on the server
// thread, a turn at a time as the client reads, until the stream ends or the writer turns
// inactive (the connection has gone). Single use: once the stream ends or the response is
// cancelled it sends no more body. Subclasses supply the stream, headers and settings. Held
// by shared pointer, like every response; the connection keeps it while delivering it.
#pragma once

#include <istream>
#include <memory>
#include <vector>

#include "kestrune/Response.h"

namespace kestrune {

// A response whose body is read from a std::istream. handle() sends the head and starts the
// body; the stream is then read as the client takes it: at most 256 KiB waits for the client,
// at most 1 MiB is read per turn of the loop, and more is read when the socket has taken most
// of what waits, so a slow reader gets every byte whatever the client buffer size. When the
// connection goes, reading stops and the stream is released. A read error ends the body
// early. The stream is read on the server thread: a stream that blocks stalls the server.
class StreamingResponse : public Response {
public:
    void handle(std::shared_ptr<ResponseWriter> writer) override;
    void cancel() override { _cancelled = true; }

    // The body's source, asked once; null sends an empty body.
    virtual std::shared_ptr<std::istream> getStream() = 0;
    // Every header to send; nothing is added to them.
    virtual Headers getHeaders() = 0;
    // The status to send.
    virtual ResponseCode responseCode() const = 0;
    // Whether the connection stays open afterwards; only sound with Chunked framing or a
    // Content-Length header.
    virtual bool keepConnectionAlive() const = 0;
    // Whether each block is sent as soon as it is read, rather than gathered.
    virtual bool flushEachBlock() const = 0;
    // Bytes read from the stream per block; 0 means 16 KiB.
    virtual size_t getBufferSize() const = 0;
    // How the body is framed.
    virtual TransferEncoding transferEncoding() const = 0;

private:
    // Reads and sends until the output waits for the client, the turn is used up or the
    // stream ends (then finishes).
    void pump();

    bool _cancelled = false;
    // Whether the writer waits for the client between turns; false once it said it cannot.
    bool _paced = true;
    bool _flush = false;
    std::shared_ptr<std::istream> _stream;
    std::shared_ptr<ResponseWriter> _writer;
    std::vector<char> _buffer;
};

} // namespace kestrune
