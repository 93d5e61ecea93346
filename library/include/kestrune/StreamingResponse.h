// StreamingResponse: copies an input stream to the writer block by block, inside handle(),
// on the server thread, until the stream ends or the writer turns inactive (the connection
// has gone). Single use: once the stream ends or the response is cancelled it sends no more
// body. Subclasses supply the stream, headers and settings. Held by shared
// pointer, like every response; the connection keeps it while delivering it.
#pragma once

#include <istream>
#include <memory>

#include "kestrune/Response.h"

namespace kestrune {

// A response whose body is read from a std::istream. The whole stream is copied during
// handle(): what the client has not read yet is queued, up to the Server's client buffer
// size, beyond which the connection is closed (with an Error line). A read error ends the
// body early.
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
    bool _cancelled = false;
};

} // namespace kestrune
