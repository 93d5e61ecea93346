// A small server for tests with independent clients (curl, browsers, python, node).
//   peer_server --port-file FILE [--deflate] [--standards] [--http2] [--static DIR] [--quiet]
//               [--max-seconds N] [--tls CHAIN KEY] [--listen ADDRESS:PORT]...
//               [--proxy-from NETWORKS] [--compress] [--metrics] [--access-log FILE]
//               [--timeouts S] [--memory-budget BYTES] [--ws-over-http2 on|off]
//               [--statistics]
// Listens on 127.0.0.1 with a system-chosen port (or on the --listen addresses) and writes
// the port (of the first address) to FILE once listening; --proxy-from names the balancers
// whose PROXY protocol header is read (a list of address blocks).
// Serves "/hello" (text), "/upload" (any request with a body: "received N bytes"), "/api" (a
// JSON API: PATCH is refused with a JSON 400, anything else answered with JSON), "/patch.html"
// (a page that sends the PATCH and shows what came back), "/cookies" (the Cookie header),
// "/close" (a response that asks for the connection to close), echoes WebSocket messages at
// "/echo" (and at "/own", for pages of its own origin only) (text as text, binary as binary;
// the text "!close" makes the server close the connection instead); --standards turns
// standards mode on; --http2 serves HTTP/2 too (h2 by ALPN, h2c with prior knowledge); --tls
// serves TLS with the given PEM certificate chain and key; and runs until SIGTERM/SIGINT, or by
// itself after N seconds (default 240), so a test that dies never leaves it behind for long.
// --compress turns response compression on, --metrics the metrics page at /metrics, and
// --access-log writes the access log to FILE (reopened on SIGHUP); --ws-over-http2 sets
// webSocket.overHttp2 (RFC 8441), which standards mode turns on; --statistics serves the
// statistics page in standards mode too. --timeouts sets the lame, request head, request body
// and keep-alive timeouts to S seconds; --memory-budget the server's memory budget.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/BufferedLogger.h"
#include "kestrune/Logger.h"
#include "kestrune/ResponseBuilder.h"
#include "kestrune/Server.h"
#include "support/ServerTestAccess.h"

using namespace kestrune;

namespace {

class EchoHandler : public WebSocket::Handler {
public:
    void onConnect(WebSocket*) override {}
    void onText(WebSocket* connection, const char* text, size_t length) override {
        if (std::string(text, length) == "!close")
            connection->close();
        else
            connection->sendText(text, length);
    }
    void onData(WebSocket* connection, const uint8_t* data, size_t length) override {
        connection->send(data, length);
    }
    void onDisconnect(WebSocket*) override {}
};

// Fetches a PATCH from "/api" and writes the status and the JSON error it read into the page.
const char PatchPage[] = R"(<!DOCTYPE html>
<html><body><p id="result">pending</p><script>
fetch("/api", {method: "PATCH", headers: {"Content-Type": "application/json"},
               body: JSON.stringify({name: "x"})})
  .then(response => response.json().then(body => {
    document.getElementById("result").textContent = "status " + response.status + " error " + body.error;
  }))
  .catch(error => { document.getElementById("result").textContent = "failed " + error; });
</script></body></html>
)";

class HelloHandler : public PageHandler {
public:
    std::shared_ptr<Response> handle(const Request& request) override {
        const std::string& uri = request.getRequestUri();
        if (uri == "/hello")
            return Response::textResponse("hello\n");
        if (uri == "/upload")
            return Response::textResponse("received " + std::to_string(request.contentLength()) +
                                          " bytes\n");
        if (uri == "/api") {
            if (request.verb() == Request::Verb::Patch) {
                ResponseBuilder builder(ResponseCode::BadRequest);
                builder.withContentType("application/json");
                builder << "{\"error\":\"name is read-only\"}";
                return builder.build();
            }
            return Response::jsonResponse("{\"ok\":true}");
        }
        if (uri == "/patch.html")
            return Response::htmlResponse(PatchPage);
        if (uri == "/cookies")
            return Response::textResponse(request.getHeader("Cookie"));
        if (uri == "/close") {
            ResponseBuilder builder(ResponseCode::Ok);
            builder.asText().closesConnection();
            builder << "closing\n";
            return builder.build();
        }
        return Response::unhandled();
    }
};

Server* runningServer = nullptr;

void onSignal(int) {
    if (runningServer)
        runningServer->terminate();
}

} // namespace

int main(int argc, char** argv) {
    // Line by line, so a test can follow the log while the server runs.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string portFile;
    std::string staticDir;
    bool deflate = false;
    bool standards = false;
    bool http2 = false;
    int webSocketsOverHttp2 = -1; // -1: as the mode has it
    bool statistics = false;
    bool quiet = false;
    int maxSeconds = 240;
    std::string tlsChain;
    std::string tlsKey;
    std::vector<std::string> listen;
    std::string proxyFrom;
    bool compress = false;
    bool metrics = false;
    std::string accessLog;
    int timeouts = 0;
    size_t memoryBudget = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port-file" && i + 1 < argc)
            portFile = argv[++i];
        else if (arg == "--static" && i + 1 < argc)
            staticDir = argv[++i];
        else if (arg == "--deflate")
            deflate = true;
        else if (arg == "--standards")
            standards = true;
        else if (arg == "--http2")
            http2 = true;
        else if (arg == "--quiet")
            quiet = true;
        else if (arg == "--listen" && i + 1 < argc)
            listen.push_back(argv[++i]);
        else if (arg == "--proxy-from" && i + 1 < argc)
            proxyFrom = argv[++i];
        else if (arg == "--ws-over-http2" && i + 1 < argc)
            webSocketsOverHttp2 = std::string(argv[++i]) == "on" ? 1 : 0;
        else if (arg == "--statistics")
            statistics = true;
        else if (arg == "--compress")
            compress = true;
        else if (arg == "--metrics")
            metrics = true;
        else if (arg == "--access-log" && i + 1 < argc)
            accessLog = argv[++i];
        else if (arg == "--timeouts" && i + 1 < argc)
            timeouts = atoi(argv[++i]);
        else if (arg == "--memory-budget" && i + 1 < argc)
            memoryBudget = strtoull(argv[++i], nullptr, 10);
        else if (arg == "--max-seconds" && i + 1 < argc)
            maxSeconds = atoi(argv[++i]);
        else if (arg == "--tls" && i + 2 < argc) {
            tlsChain = argv[++i];
            tlsKey = argv[++i];
        }
    }
    auto logger =
        std::make_shared<PrintfLogger>(quiet ? Logger::Level::Warning : Logger::Level::Debug);
    Server server(logger);
    ServerOptions options = standards ? ServerOptions::standards() : ServerOptions();
    server.addPageHandler(std::make_shared<HelloHandler>());
    server.addWebSocketHandler("/echo", std::make_shared<EchoHandler>(), true);
    // The same echo for pages of this server's own origin only.
    server.addWebSocketHandler("/own", std::make_shared<EchoHandler>(), false);
    options.webSocket.perMessageDeflate = deflate;
    options.http.staticPath = staticDir;
    // HTTP/2 by ALPN under TLS, and with prior knowledge on plaintext.
    options.http.http2 = http2;
    options.http.h2c = http2;
    if (statistics)
        options.http.statisticsEnabled = true;
    if (webSocketsOverHttp2 >= 0)
        options.webSocket.overHttp2 = webSocketsOverHttp2 == 1;
    options.tls.certificateChainFile = tlsChain;
    options.tls.privateKeyFile = tlsKey;
    options.compression.enabled = compress;
    options.metrics.enabled = metrics;
    if (timeouts > 0) {
        options.timeouts.lameConnectionSeconds = timeouts;
        options.timeouts.requestHeaderSeconds = timeouts;
        options.timeouts.requestBodySeconds = timeouts;
        options.timeouts.keepAliveSeconds = timeouts;
    }
    options.limits.memoryBudget = memoryBudget;
    if (!server.configure(options))
        return 1;
    if (!accessLog.empty()) {
        auto file = BufferedLogger::openFile(accessLog, Logger::Level::Access, false);
        if (!file) {
            fprintf(stderr, "peer_server: cannot open %s\n", accessLog.c_str());
            return 2;
        }
        server.setAccessLogger(file);
    }
    if (!proxyFrom.empty() &&
        !Network::parseList(
            proxyFrom, ServerTestAccess::mutableSettings(server).listen.proxyProtocolNetworks)) {
        fprintf(stderr, "peer_server: bad --proxy-from %s\n", proxyFrom.c_str());
        return 2;
    }
    if (listen.empty() && !server.startListening(INADDR_LOOPBACK, 0))
        return 1;
    for (const std::string& address : listen) {
        if (!server.listen(address))
            return 1;
    }
    if (!portFile.empty()) {
        std::string temporary = portFile + ".tmp";
        std::ofstream(temporary) << server.boundPort() << "\n";
        rename(temporary.c_str(), portFile.c_str());
    }
    fflush(stdout);
    runningServer = &server;
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    // logrotate's SIGHUP: a thread of its own waits for it (a handler may not post work) and
    // has the access log reopened on the server thread.
    sigset_t hangUp;
    sigemptyset(&hangUp);
    sigaddset(&hangUp, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hangUp, nullptr);
    std::thread reopener([&server, hangUp] {
        for (;;) {
            int signal = 0;
            if (sigwait(&hangUp, &signal) == 0)
                server.execute([&server] { server.reopenAccessLog(); });
        }
    });
    reopener.detach();
    std::thread deadline([&server, maxSeconds] {
        std::this_thread::sleep_for(std::chrono::seconds(maxSeconds));
        server.terminate();
    });
    deadline.detach();
    return server.loop() ? 0 : 1;
}
