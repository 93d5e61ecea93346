// The kestrune side of the benchmarks: one server thread answering
//   /hello         a small text response from a page handler,
//   /close         the same, then the connection is closed (a new connection per request),
//   /static/...    files under the --static directory,
//   /echo          a WebSocket end point sending every message back,
//   /room          a WebSocket room relay: every text message goes to every client connected
//                  with the same request URI (the sender included), as varnel does.
// Logging keeps only warnings and worse, and says so through wants(), so the library does not
// compose the messages it would drop. --standards runs the servers in standards mode; --http2
// serves HTTP/2 as well (h2 by ALPN, h2c with prior knowledge), and with --ws-over-http2 its
// WebSocket end points on extended CONNECT streams (RFC 8441); --tls serves TLS with the given PEM
// certificate chain and key; --router answers /hello and /close through a Router of 100 routes (98
// others shaped like a REST API's) instead of the bare page handler.
//
// --servers N runs N servers on the same port, one loop thread each, as an application uses
// every core: the kernel spreads new connections over their listening sockets, which share the
// port (listen.reusePort).
// Each server has its own handlers, so a room is per server.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BenchSocket.h"
#include "EchoHandler.h"
#include "kestrune/BufferedLogger.h"
#include "kestrune/Logger.h"
#include "kestrune/PageHandler.h"
#include "kestrune/Response.h"
#include "kestrune/Router.h"
#include "kestrune/Server.h"
#include "kestrune/WebSocket.h"

namespace {

using kestrune::Logger;
using kestrune::WebSocket;

class QuietLogger : public Logger {
public:
    void log(Level level, const char* message) override {
        if (wants(level))
            fprintf(stderr, "%s: %s\n", levelToString(level), message);
    }
    bool wants(Level level) const override { return level >= Level::Warning; }
};

// The same answers as HelloHandler's, among 98 other routes.
std::shared_ptr<kestrune::Router> helloRouter() {
    using kestrune::Request;
    using kestrune::RouteMatch;
    auto router = std::make_shared<kestrune::Router>();
    const auto close = std::make_shared<kestrune::ConcreteResponse>(
        kestrune::ResponseCode::Ok, "Hello, world!\n", "text/plain", kestrune::Headers{}, false);
    const auto other = [](const Request&, const RouteMatch& match) {
        return kestrune::Response::textResponse(match.param("id"));
    };
    for (int i = 0; router->size() < 98; ++i) {
        const std::string base = "/api/r" + std::to_string(i);
        router->get(base + "/{id:int}", other).put(base + "/{id:int}", other);
    }
    router->get("/hello", [](const Request&, const RouteMatch&) {
        return kestrune::Response::textResponse("Hello, world!\n");
    });
    router->get("/close", [close](const Request&, const RouteMatch&) { return close; });
    return router;
}

class HelloHandler : public kestrune::PageHandler {
public:
    explicit HelloHandler(std::string json = {}) : _json(std::move(json)) {}
    std::shared_ptr<kestrune::Response> handle(const kestrune::Request& request) override {
        if (request.getRequestUri() == "/hello")
            return kestrune::Response::textResponse("Hello, world!\n");
        // A dynamic JSON answer, made for every request as an application's would be.
        if (request.getRequestUri() == "/json64k" && !_json.empty())
            return kestrune::Response::jsonResponse(_json);
        if (request.getRequestUri() == "/close")
            return _close;
        return kestrune::Response::unhandled();
    }

private:
    std::string _json;
    std::shared_ptr<kestrune::Response> _close = std::make_shared<kestrune::ConcreteResponse>(
        kestrune::ResponseCode::Ok, "Hello, world!\n", "text/plain", kestrune::Headers{}, false);
};

// The same flat set and URI comparison as varnel, so the two differ only in logging.
class RoomHandler : public WebSocket::Handler {
public:
    void onConnect(WebSocket* connection) override { _connections.insert(connection); }
    void onDisconnect(WebSocket* connection) override { _connections.erase(connection); }
    void onData(WebSocket* connection, const char* text) override {
        const std::string message(text);
        const std::string& uri = connection->getRequestUri();
        for (WebSocket* member : _connections) {
            if (member->getRequestUri() == uri)
                member->send(message);
        }
    }

private:
    std::set<WebSocket*> _connections;
};

[[noreturn]] void usage() {
    fprintf(
        stderr,
        "usage: kestrune_bench_server --port N [--static DIR] [--deflate] "
        "[--backlog N] [--servers N] [--standards] [--router] [--tls CHAIN KEY] [--ws-over-http2]\n"
        "       [--compress] [--access-log FILE] [--json FILE]\n");
    exit(2);
}

} // namespace

int main(int argc, char** argv) {
    int port = -1;
    int backlog = 1024;
    const char* staticDir = nullptr;
    bool deflate = false;
    bool compress = false;
    const char* accessLog = nullptr;
    const char* jsonFile = nullptr;
    bool standards = false;
    bool http2 = false;
    bool webSocketsOverHttp2 = false;
    bool router = false;
    int servers = 1;
    const char* tlsChain = nullptr;
    const char* tlsKey = nullptr;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (strcmp(argv[i], "--port") == 0 && hasValue)
            port = atoi(argv[++i]);
        else if (strcmp(argv[i], "--static") == 0 && hasValue)
            staticDir = argv[++i];
        else if (strcmp(argv[i], "--backlog") == 0 && hasValue)
            backlog = atoi(argv[++i]);
        else if (strcmp(argv[i], "--servers") == 0 && hasValue)
            servers = atoi(argv[++i]);
        else if (strcmp(argv[i], "--compress") == 0)
            compress = true;
        else if (strcmp(argv[i], "--access-log") == 0 && hasValue)
            accessLog = argv[++i];
        else if (strcmp(argv[i], "--json") == 0 && hasValue)
            jsonFile = argv[++i];
        else if (strcmp(argv[i], "--deflate") == 0)
            deflate = true;
        else if (strcmp(argv[i], "--router") == 0)
            router = true;
        else if (strcmp(argv[i], "--standards") == 0)
            standards = true;
        else if (strcmp(argv[i], "--http2") == 0)
            http2 = true;
        else if (strcmp(argv[i], "--ws-over-http2") == 0)
            webSocketsOverHttp2 = true;
        else if (strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
            tlsChain = argv[++i];
            tlsKey = argv[++i];
        } else
            usage();
    }
    if (port < 0 || servers < 1)
        usage();
    bench::raiseDescriptorLimit();
    std::string json;
    if (jsonFile) {
        std::ifstream in(jsonFile, std::ios::binary);
        json.assign(std::istreambuf_iterator<char>(in), {});
    }

    // Nothing is shared between the servers but the logger, which any thread may call.
    auto logger = std::make_shared<QuietLogger>();
    std::vector<std::unique_ptr<kestrune::Server>> all;
    for (int i = 0; i < servers; ++i) {
        auto server = std::make_unique<kestrune::Server>(logger);
        kestrune::ServerOptions options =
            standards ? kestrune::ServerOptions::standards() : kestrune::ServerOptions();
        if (router)
            server->addPageHandler(helloRouter());
        else
            server->addPageHandler(std::make_shared<HelloHandler>(json));
        server->addWebSocketHandler("/echo", std::make_shared<bench::EchoHandler>(), true);
        server->addWebSocketHandler("/room", std::make_shared<RoomHandler>(), true);
        if (staticDir)
            options.http.staticPath = staticDir;
        options.webSocket.perMessageDeflate = deflate;
        // Many clients connect at once in the benchmarks; the default backlog of 5 would make
        // them retry for seconds.
        options.limits.listenBacklog = backlog;
        // The servers share one port.
        options.listen.reusePort = servers > 1;
        if (tlsChain) {
            options.tls.certificateChainFile = tlsChain;
            options.tls.privateKeyFile = tlsKey;
        }
        options.http.http2 = http2;
        options.http.h2c = http2;
        options.webSocket.overHttp2 = webSocketsOverHttp2;
        options.compression.enabled = compress;
        if (!server->configure(options))
            return 1;
        if (accessLog) {
            auto file = kestrune::BufferedLogger::openFile(accessLog,
                                                           kestrune::Logger::Level::Access, false);
            if (!file)
                return 1;
            server->setAccessLogger(file);
        }
        // The first may be given port 0; the others join whatever it was given.
        if (!server->startListening(i == 0 ? port : all[0]->boundPort()))
            return 1;
        all.push_back(std::move(server));
    }
    std::vector<std::thread> threads;
    for (size_t i = 1; i < all.size(); ++i)
        threads.emplace_back([&server = *all[i]] { server.loop(); });
    const bool stopped = all[0]->loop();
    for (size_t i = 1; i < all.size(); ++i)
        all[i]->terminate();
    for (auto& thread : threads)
        thread.join();
    return stopped ? 0 : 1;
}
