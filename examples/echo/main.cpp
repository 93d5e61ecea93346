// kestrune-echo: sends every WebSocket message back to its sender, text as text and binary
// as binary, at the end point "/". The program the WebSocket conformance run and the
// benchmarks talk to.
//
//   kestrune-echo PORT [--standards] [--deflate] [--http2]
//
//   --standards  the standards-complete WebSocket behaviour (ServerOptions::standards()), with
//                room for messages of 16 MiB
//   --deflate    offers permessage-deflate to clients that ask for it
//   --http2      also serves HTTP/2 with prior knowledge (h2c), with the end point on extended
//                CONNECT streams (RFC 8441)
//
// Listens on 127.0.0.1 only and logs warnings and worse to standard output. Ctrl-C stops it.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ExampleSupport.h"
#include "kestrune/Logger.h"
#include "kestrune/Server.h"
#include "kestrune/WebSocket.h"

namespace {

class Echo : public kestrune::WebSocket::Handler {
public:
    void onConnect(kestrune::WebSocket*) override {}
    // Text is echoed whole, NUL bytes included.
    void onText(kestrune::WebSocket* connection, const char* text, size_t length) override {
        connection->sendText(text, length);
    }
    void onData(kestrune::WebSocket* connection, const uint8_t* data, size_t length) override {
        connection->send(data, length);
    }
    void onDisconnect(kestrune::WebSocket*) override {}
};

// The conformance suite sends messages of up to 16 MiB. The client buffer bounds what one
// connection may hold in either direction, so it leaves room for a whole message in flight
// each way.
constexpr size_t LargestMessage = 16u * 1024u * 1024u;
constexpr size_t ClientBufferForLargestMessage = 4 * LargestMessage;

int usage() {
    std::fprintf(stderr, "usage: kestrune-echo PORT [--standards] [--deflate] [--http2]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    const int port = example::parsePort(argv[1]);
    if (port < 0)
        return usage();
    bool standards = false;
    bool deflate = false;
    bool http2 = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--standards") == 0)
            standards = true;
        else if (std::strcmp(argv[i], "--deflate") == 0)
            deflate = true;
        else if (std::strcmp(argv[i], "--http2") == 0)
            http2 = true;
        else
            return usage();
    }

    auto logger = std::make_shared<kestrune::PrintfLogger>(kestrune::Logger::Level::Warning);
    kestrune::Server server(logger);
    example::StopOnSignal stopOnSignal(server);

    // Without --standards the classic behaviour (one frame per message, no close handshake),
    // for comparison.
    kestrune::ServerOptions options;
    if (standards) {
        options = kestrune::ServerOptions::standards();
        options.limits.clientBufferSize = ClientBufferForLargestMessage;
        options.webSocket.maxMessageSize = LargestMessage;
    }
    options.webSocket.perMessageDeflate = deflate;
    if (http2) {
        options.http.h2c = true;
        options.webSocket.overHttp2 = true;
    }
    if (!server.configure(options))
        return 1;
    // Cross-origin pages are welcome: the end point only echoes what the page itself sent.
    server.addWebSocketHandler("/", std::make_shared<Echo>(), true);

    if (!server.startListening(INADDR_LOOPBACK, port))
        return 1;
    example::announce("kestrune-echo", server);
    return example::runLoop(server);
}
