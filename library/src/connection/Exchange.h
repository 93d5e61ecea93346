// Exchange: the state of a connection's requests and their answers, grouped so that an idle
// connection holds none of it: the answer being delivered and how its body is framed, what its
// head said of the connection and of its length, the client's minor version and whether the
// connection closes after the answer, the chunked request body being decoded, the static file
// being sent, the coding of the answer, and what the access log and the metrics are told of
// it. The connection makes one at a request's first byte (or the first answer it gives
// without one), renews it in place while requests follow one another, and drops it whole once
// a sweep finds the connection idle between requests; a WebSocket keeps its own for its
// session's log. HTTP/2 streams keep state of their own. Server thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "connection/ExchangeLog.h"
#include "core/SlabPool.h"
#include "files/FileTransfer.h"
#include "http/BodyCompressor.h"
#include "http/ChunkedBody.h"
#include "kestrune/Response.h"
#include "kestrune/ResponseWriter.h"

namespace kestrune::connection {

// The coding choice of a handler's answer in flight: what the answer's headers said of its
// type, length and coding.
struct CodingChoice {
    bool candidate = false;
    int status = 0;
    std::string contentType;
    std::string contentLength;
    bool handlerEncoding = false;
};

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

    // The coding choice, made at the first answer that may be coded (none without
    // compression); the compressor of the answer in flight (none when its body goes out as it
    // is), and its output waiting to be written.
    std::unique_ptr<CodingChoice> codingChoice;
    std::unique_ptr<http::BodyCompressor> compressor;
    std::string codedOutput;

    // What the access log and the metrics are told of the exchange in flight.
    ExchangeLog log;
    // The writer the exchange's responses were handed (the connection's own kind, which the
    // connection detaches before it drops the exchange).
    std::shared_ptr<ResponseWriter> writer;

    // The request body being decoded, and the coder's state and output: the exchange's part
    // of the connection's held bytes.
    size_t heldBytes() const {
        return (chunkedBody ? chunkedBody->heldBytes() : 0) +
               (compressor ? compressor->stateBytes() + codedOutput.capacity() : 0);
    }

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

// Exchanges live in the server's slab pool (see core/SlabPool.h): the state of a burst of
// requests goes back to the kernel once their connections idle.
struct ExchangeRelease {
    core::SlabPool* pool = nullptr;
    void operator()(Exchange* exchange) const {
        exchange->~Exchange();
        pool->give(exchange);
    }
};
using ExchangeHolder = std::unique_ptr<Exchange, ExchangeRelease>;

inline ExchangeHolder makeExchange(core::SlabPool& pool) {
    return ExchangeHolder(new (pool.take()) Exchange(), ExchangeRelease{&pool});
}

} // namespace kestrune::connection
