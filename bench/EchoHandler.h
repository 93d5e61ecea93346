// The WebSocket echo end point of the kestrune servers the benchmarks and the fault probes run
// (bench_server, probes/probe_server): every message goes back as it came, text as text and
// binary as binary. Called on the server's loop thread only, as every handler is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrune/WebSocket.h"

namespace bench {

class EchoHandler : public kestrune::WebSocket::Handler {
public:
    void onConnect(kestrune::WebSocket*) override {}
    void onData(kestrune::WebSocket* connection, const char* text) override {
        connection->send(text);
    }
    void onData(kestrune::WebSocket* connection, const uint8_t* data, size_t length) override {
        connection->send(data, length);
    }
    void onDisconnect(kestrune::WebSocket*) override {}
};

} // namespace bench
