// kestrune-streaming: a response body produced while it is sent, never held whole.
//
//   kestrune-streaming PORT
//
// GET /count?to=N sends the numbers 1 to N, one per line, in chunked transfer coding; N is at
// most 1,000,000 (about 6.9 MB). Listens on 127.0.0.1; logs each request (Access level).
//
// StreamingResponse copies a std::istream to the client block by block. The copy runs inside
// the handler's pass of the server thread, and what the client has not read yet waits in its
// output queue, which the client buffer size bounds (16 MiB unless
// Server::setClientBufferSize says otherwise): a client slower than the stream is cut off
// there, with an Error line that says so. Keep generated bodies below that bound, or raise it.
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>

#include "ExampleSupport.h"
#include "kestrune/CrackedUri.h"
#include "kestrune/Logger.h"
#include "kestrune/PageHandler.h"
#include "kestrune/Server.h"
#include "kestrune/StreamingResponse.h"

namespace {

// A stream buffer that makes its text on demand: one line per refill.
class CountingBuffer : public std::streambuf {
public:
    explicit CountingBuffer(unsigned long last) : _last(last) {}

protected:
    int_type underflow() override {
        if (_next > _last)
            return traits_type::eof();
        _line = std::to_string(_next++) + "\n";
        setg(_line.data(), _line.data(), _line.data() + _line.size());
        return traits_type::to_int_type(_line[0]);
    }

private:
    unsigned long _next = 1;
    unsigned long _last;
    std::string _line;
};

// An istream that owns its buffer.
class CountingStream : public std::istream {
public:
    explicit CountingStream(unsigned long last) : std::istream(nullptr), _buffer(last) {
        rdbuf(&_buffer);
    }

private:
    CountingBuffer _buffer;
};

class Count : public kestrune::StreamingResponse {
public:
    explicit Count(unsigned long last) : _last(last) {}

    std::shared_ptr<std::istream> getStream() override {
        return std::make_shared<CountingStream>(_last);
    }
    // The library writes the status line, its common headers (Server, Date, ...) and the
    // transfer coding; the rest is ours to give.
    kestrune::Headers getHeaders() override { return {{"Content-Type", "text/plain"}}; }
    kestrune::ResponseCode responseCode() const override { return kestrune::ResponseCode::Ok; }
    // Chunked coding frames the body, so the connection can serve the next request.
    TransferEncoding transferEncoding() const override { return TransferEncoding::Chunked; }
    bool keepConnectionAlive() const override { return true; }
    // Send each block as soon as it is read rather than gathering the whole body.
    bool flushEachBlock() const override { return true; }
    size_t getBufferSize() const override { return 16 * 1024; }

private:
    unsigned long _last;
};

class CountPage : public kestrune::PageHandler {
public:
    std::shared_ptr<kestrune::Response> handle(const kestrune::Request& request) override {
        const kestrune::CrackedUri uri(request.getRequestUri());
        if (uri.path().size() != 1 || uri.path()[0] != "count")
            return kestrune::Response::unhandled();
        const unsigned long last = std::strtoul(uri.queryParam("to", "10").c_str(), nullptr, 10);
        if (last > 1000000)
            return kestrune::Response::error(kestrune::ResponseCode::BadRequest,
                                             "to= is at most 1000000");
        return std::make_shared<Count>(last);
    }
};

} // namespace

int main(int argc, char** argv) {
    const int port = argc == 2 ? example::parsePort(argv[1]) : -1;
    if (port < 0) {
        std::fprintf(stderr, "usage: kestrune-streaming PORT\n");
        return 2;
    }
    auto logger = std::make_shared<kestrune::PrintfLogger>(kestrune::Logger::Level::Access);
    kestrune::Server server(logger);
    example::StopOnSignal stopOnSignal(server);
    // Standards mode: deadlines for slow peers, a memory budget, no public statistics page.
    if (!server.configure(kestrune::ServerOptions::standards()))
        return 1;
    server.addPageHandler(std::make_shared<CountPage>());
    if (!server.startListening(INADDR_LOOPBACK, port))
        return 1;
    example::announce("kestrune-streaming", server);
    return example::runLoop(server);
}
