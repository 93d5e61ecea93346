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

class StreamingResponse : public Response {
public:
    void handle(std::shared_ptr<ResponseWriter> writer) override;
    void cancel() override { _cancelled = true; }

    virtual std::shared_ptr<std::istream> getStream() = 0;
    // Every header to send; nothing is added to them.
    virtual Headers getHeaders() = 0;
    virtual ResponseCode responseCode() const = 0;
    virtual bool keepConnectionAlive() const = 0;
    virtual bool flushEachBlock() const = 0;
    virtual size_t getBufferSize() const = 0;
    virtual TransferEncoding transferEncoding() const = 0;

private:
    bool _cancelled = false;
};

}  // namespace kestrune
