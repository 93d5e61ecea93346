// Exchange: one HTTP request and its response in flight on a connection: the response being
// delivered, how its body is framed, what its head said of the connection and of its length,
// the client's minor version and whether the connection closes after the answer, the chunked
// request body being decoded and the static file being sent. The connection owns one for
// each request it serves (HTTP/1.1 has one at a time, so it is renewed in place); start()
// begins it from a parsed head and endResponse() drops the response's part in one place.
// An HTTP/2 stream will own an Exchange of its own. Server thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "files/FileTransfer.h"
#include "http/ChunkedBody.h"
#include "kestrune/Response.h"
#include "kestrune/ResponseWriter.h"

namespace kestrune::connection {

struct Exchange {
    // The request's framing facts: its HTTP minor version, and whether the connection closes
    // once the answer has gone (the client asked for it, or HTTP/1.0 without keep-alive).
    int minorVersion = 1;
    bool closeAfterResponse = false;
    // The request body in chunked coding is being read; the decoder is made for the first
    // chunked body (most connections never see one) and kept for the next.
    bool readingChunked = false;
    std::unique_ptr<http::ChunkedBodyDecoder> chunkedBody;

    // The application's response in flight, and how its body is framed: the encoding and the
    // chunks sent so far.
    std::shared_ptr<Response> response;
    TransferEncoding encoding = TransferEncoding::Raw;
    uint32_t chunks = 0;
    // What the response's own head said: a Connection field, and its length (tracked for
    // HTTP/1.0 clients and connections that close only).
    bool connectionFieldSent = false;
    bool lengthFieldSent = false;

    // The static file being sent (active while its body is not all gone); made for the first
    // file the connection serves (most answer none) and kept for the next.
    files::FileTransfer& file() {
        if (!_file)
            _file = std::make_unique<files::FileTransfer>();
        return *_file;
    }
    bool fileActive() const { return _file && _file->active(); }
    // What the response asked to be called once its queued output has drained (a streamed
    // body produced a turn at a time); empty when it waits for nothing.
    std::function<void()> resume;

    // A new request's head has been parsed.
    void start(int requestMinorVersion, bool closesAfter) {
        minorVersion = requestMinorVersion;
        closeAfterResponse = closesAfter;
    }
    // The response is over: nothing of it is kept but reusable storage. The request's facts
    // stay until the next start(), for what runs after the answer (the close it asked for).
    void endResponse() {
        resume = nullptr;
        response.reset();
        encoding = TransferEncoding::Raw;
        chunks = 0;
        connectionFieldSent = false;
        lengthFieldSent = false;
        if (fileActive())
            _file->close();
    }

private:
    std::unique_ptr<files::FileTransfer> _file;
};

} // namespace kestrune::connection
