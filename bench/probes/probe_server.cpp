// The server the fault probes talk to. It is built from this source (and two headers of
// bench/, which need nothing newer) against any kestrune build, old or new (the settings go
// through ServerOptions where the build has it, through the setters where it does not), so the
// same probe can be run before and after a change.
//   GET  /hello            "Hello, world!"
//   POST /sink             "got N": the body's length
//   GET  /stream?N         N bytes of a StreamingResponse (Content-Length framing);
//                          /stream?N&flush sends each block as soon as it is read
//   GET  /post-throw       answered 200 after posting work that throws
//   GET  /anything-else    decoded with CrackedUri, answered with its path in X-Path
//   GET  /f/..., /missing  left to the static files beneath --static (a 404 page without),
//                          and so are the WebSocket end points' paths
//   WS   /echo             every message back
//   WS   /room             every text message to every member of /room
//   WS   /throw            a handler that throws on every message
// It prints "PORT n" on standard output once it listens (port 0: the system chooses) and
// logs to standard error, each line flushed, from --log-level up (warning by default).
// --printf logs through PrintfLogger to standard output instead, as the README's sample does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <memory>
#include <set>
#include <stdexcept>
#include <streambuf>
#include <string>

#include "../BenchSocket.h"
#include "../EchoHandler.h"
#include "kestrune/CrackedUri.h"
#include "kestrune/Logger.h"
#include "kestrune/PageHandler.h"
#include "kestrune/Response.h"
#include "kestrune/ResponseBuilder.h"
#include "kestrune/Server.h"
#include "kestrune/StreamingResponse.h"
#include "kestrune/WebSocket.h"

#if __has_include("kestrune/ServerOptions.h")
#define PROBE_HAS_OPTIONS 1
#include "kestrune/ServerOptions.h"
#endif

namespace {

using kestrune::Logger;
using kestrune::WebSocket;

struct Settings {
    bool standards = false;
    bool deflate = false;
    bool printfLogger = false;
    Logger::Level level = Logger::Level::Warning;
    long long memoryBudget = -1;
    int bodyTimeout = -1;
    int sendTimeout = -1;
    int backlog = -1;
    const char* staticDir = nullptr;
    const char* tlsChain = nullptr;
    const char* tlsKey = nullptr;
};

class StderrLogger : public Logger {
public:
    explicit StderrLogger(Level minimum) : _minimum(minimum) {}
    void log(Level level, const char* message) override {
        if (wants(level)) {
            fprintf(stderr, "%s: %s\n", levelToString(level), message);
            fflush(stderr);
        }
    }
    bool wants(Level level) const override { return level >= _minimum; }

private:
    Level _minimum;
};

// Produces `size` bytes of 'x' without holding them: what a stream from a file or a
// generator looks like to the response.
class GeneratedBuffer : public std::streambuf {
public:
    explicit GeneratedBuffer(size_t size) : _left(size) { memset(_block, 'x', sizeof _block); }

protected:
    int_type underflow() override {
        if (_left == 0)
            return traits_type::eof();
        const size_t n = _left < sizeof _block ? _left : sizeof _block;
        _left -= n;
        setg(_block, _block, _block + n);
        return traits_type::to_int_type(_block[0]);
    }

private:
    size_t _left;
    char _block[16384];
};

class GeneratedStream : public std::istream {
public:
    explicit GeneratedStream(size_t size) : std::istream(nullptr), _buffer(size) {
        rdbuf(&_buffer);
    }

private:
    GeneratedBuffer _buffer;
};

class Stream : public kestrune::StreamingResponse {
public:
    Stream(size_t size, bool flush) : _size(size), _flush(flush) {}
    std::shared_ptr<std::istream> getStream() override {
        return std::make_shared<GeneratedStream>(_size);
    }
    kestrune::Headers getHeaders() override {
        return {{"Content-Type", "application/octet-stream"},
                {"Content-Length", std::to_string(_size)}};
    }
    kestrune::ResponseCode responseCode() const override { return kestrune::ResponseCode::Ok; }
    bool keepConnectionAlive() const override { return true; }
    bool flushEachBlock() const override { return _flush; }
    size_t getBufferSize() const override { return 0; }
    ::TransferEncoding transferEncoding() const override { return ::TransferEncoding::Raw; }

private:
    size_t _size;
    bool _flush;
};

class Pages : public kestrune::PageHandler {
public:
    explicit Pages(kestrune::Server& server) : _server(server) {}

    std::shared_ptr<kestrune::Response> handle(const kestrune::Request& request) override {
        const std::string& uri = request.getRequestUri();
        if (uri == "/hello")
            return kestrune::Response::textResponse("Hello, world!\n");
        if (uri == "/sink")
            return kestrune::Response::textResponse("got " +
                                                    std::to_string(request.contentLength()));
        if (uri.rfind("/stream?", 0) == 0)
            return std::make_shared<Stream>(strtoull(uri.c_str() + 8, nullptr, 10),
                                            uri.find("&flush") != std::string::npos);
        if (uri == "/post-throw") {
            _server.execute([] { throw std::runtime_error("posted work failed on purpose"); });
            return kestrune::Response::textResponse("posted\n");
        }
        if (uri.rfind("/f/", 0) == 0 || uri == "/missing" || uri.rfind("/_", 0) == 0 ||
            uri == "/echo" || uri == "/room" || uri == "/throw")
            return kestrune::Response::unhandled();
        // Every other path is decoded, as an application that reads its path components does.
        const kestrune::CrackedUri cracked(uri);
        std::string path;
        for (const auto& component : cracked.path())
            path += (path.empty() ? "" : "/") + component;
        kestrune::ResponseBuilder builder(kestrune::ResponseCode::Ok);
        builder.withHeader("X-Path", path).asText() << "ok\n";
        return builder.build();
    }

private:
    kestrune::Server& _server;
};

class Room : public WebSocket::Handler {
public:
    void onConnect(WebSocket* connection) override { _members.insert(connection); }
    void onDisconnect(WebSocket* connection) override { _members.erase(connection); }
    void onData(WebSocket*, const char* text) override {
        const std::string message(text);
        for (WebSocket* member : _members)
            member->send(message);
    }

private:
    std::set<WebSocket*> _members;
};

class Thrower : public WebSocket::Handler {
public:
    void onConnect(WebSocket*) override {}
    void onData(WebSocket*, const char*) override {
        throw std::runtime_error("handler failed on purpose");
    }
    void onData(WebSocket*, const uint8_t*, size_t) override {
        throw std::runtime_error("handler failed on purpose");
    }
    void onDisconnect(WebSocket*) override {}
};

bool apply(kestrune::Server& server, const Settings& s) {
#ifdef PROBE_HAS_OPTIONS
    kestrune::ServerOptions options =
        s.standards ? kestrune::ServerOptions::standards() : kestrune::ServerOptions();
    options.webSocket.perMessageDeflate = s.deflate;
    if (s.memoryBudget >= 0)
        options.limits.memoryBudget = size_t(s.memoryBudget);
    if (s.bodyTimeout >= 0)
        options.timeouts.requestBodySeconds = s.bodyTimeout;
    if (s.sendTimeout >= 0)
        options.timeouts.sendSeconds = s.sendTimeout;
    if (s.backlog >= 0)
        options.limits.listenBacklog = s.backlog;
    if (s.staticDir)
        options.http.staticPath = s.staticDir;
    if (s.tlsChain) {
        options.tls.certificateChainFile = s.tlsChain;
        options.tls.privateKeyFile = s.tlsKey;
    }
    return server.configure(options);
#else
    server.setStandardsMode(s.standards);
    server.setPerMessageDeflateEnabled(s.deflate);
    if (s.memoryBudget >= 0)
        server.setMemoryBudget(size_t(s.memoryBudget));
    if (s.bodyTimeout >= 0)
        server.setRequestBodyTimeoutSeconds(s.bodyTimeout);
    if (s.sendTimeout >= 0)
        server.setSendTimeoutSeconds(s.sendTimeout);
    if (s.backlog >= 0)
        server.setListenBacklog(s.backlog);
    if (s.staticDir)
        server.setStaticPath(s.staticDir);
    return !s.tlsChain || server.setTlsCertificate(s.tlsChain, s.tlsKey);
#endif
}

[[noreturn]] void usage() {
    fprintf(stderr, "usage: probe_server [--port N] [--standards] [--deflate] [--budget BYTES]\n"
                    "       [--body-timeout S] [--send-timeout S] [--backlog N] [--static DIR]\n"
                    "       [--tls CHAIN KEY] [--log-level debug|info|warning] [--printf]\n");
    exit(2);
}

} // namespace

int main(int argc, char** argv) {
    Settings s;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        const std::string name = argv[i];
        if (name == "--port" && hasValue)
            port = atoi(argv[++i]);
        else if (name == "--standards")
            s.standards = true;
        else if (name == "--deflate")
            s.deflate = true;
        else if (name == "--printf")
            s.printfLogger = true;
        else if (name == "--budget" && hasValue)
            s.memoryBudget = atoll(argv[++i]);
        else if (name == "--body-timeout" && hasValue)
            s.bodyTimeout = atoi(argv[++i]);
        else if (name == "--send-timeout" && hasValue)
            s.sendTimeout = atoi(argv[++i]);
        else if (name == "--backlog" && hasValue)
            s.backlog = atoi(argv[++i]);
        else if (name == "--static" && hasValue)
            s.staticDir = argv[++i];
        else if (name == "--tls" && i + 2 < argc) {
            s.tlsChain = argv[++i];
            s.tlsKey = argv[++i];
        } else if (name == "--log-level" && hasValue) {
            const std::string level = argv[++i];
            s.level = level == "debug"  ? Logger::Level::Debug
                      : level == "info" ? Logger::Level::Info
                                        : Logger::Level::Warning;
        } else
            usage();
    }
    bench::raiseDescriptorLimit();
    std::shared_ptr<Logger> logger;
    if (s.printfLogger)
        logger = std::make_shared<kestrune::PrintfLogger>(Logger::Level::Access);
    else
        logger = std::make_shared<StderrLogger>(s.level);
    kestrune::Server server(logger);
    if (!apply(server, s))
        return 1;
    server.addPageHandler(std::make_shared<Pages>(server));
    server.addWebSocketHandler("/echo", std::make_shared<bench::EchoHandler>(), true);
    server.addWebSocketHandler("/room", std::make_shared<Room>(), true);
    server.addWebSocketHandler("/throw", std::make_shared<Thrower>(), true);
    if (!server.startListening(0x7f000001u, port))
        return 1;
    if (!s.printfLogger) {
        printf("PORT %d\n", server.boundPort());
        fflush(stdout);
    } else {
        fprintf(stderr, "PORT %d\n", server.boundPort());
    }
    return server.loop() ? 0 : 1;
}
