// Drives a real Connection through its own input handling without a network: the connection
// sits on one end of a socketpair, the fuzzer's bytes are written into the other end in
// chunks, and each chunk is one readiness event. What the connection answers is drained and
// dropped. The server view is an in-process stand-in that answers a few fixed paths.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "Connection.h"
#include "kestrune/Logger.h"
#include "kestrune/Response.h"
#include "kestrune/Server.h"

namespace kestrune::fuzz {

class QuietLogger : public Logger {
public:
    void log(Level, const char*) override {}
    // Every message is composed, so the formatting paths are exercised too.
    bool wants(Level) const override { return true; }
};

class EchoHandler : public WebSocket::Handler {
public:
    void onConnect(WebSocket*) override {}
    void onData(WebSocket* connection, const char* text) override { connection->send(text); }
    void onData(WebSocket* connection, const uint8_t* data, size_t length) override {
        connection->send(data, length);
    }
    void onDisconnect(WebSocket*) override {}
    int64_t chooseProtocol(const std::vector<std::string>& protocols) const override {
        return protocols.size() > 1 ? 1 : 0;
    }
};

class FuzzServer : public ServerImpl {
public:
    explicit FuzzServer(bool deflate)
        : _logger(std::make_shared<QuietLogger>()), _server(_logger),
          _echo(std::make_shared<EchoHandler>()) {
        _server.setPerMessageDeflateEnabled(deflate);
    }

    void remove(Connection*) override {}
    bool subscribeToWriteEvents(Connection*) override { return true; }
    bool unsubscribeFromWriteEvents(Connection*) override { return true; }
    const std::string& getStaticPath() const override { return _staticPath; }
    std::shared_ptr<WebSocket::Handler> getWebSocketHandler(const char* endpoint) const override {
        return strncmp(endpoint, "/ws", 3) == 0 ? _echo : nullptr;
    }
    bool isCrossOriginAllowed(const std::string& endpoint) const override {
        return endpoint.find("cors") != std::string::npos;
    }
    std::shared_ptr<Response> handle(const Request& request) override {
        const std::string& uri = request.getRequestUri();
        if (uri == "/text")
            return Response::textResponse(std::string(request.content() ? "body" : "none"));
        if (uri == "/missing")
            return Response::error(ResponseCode::NotFound, "gone");
        if (uri == "/throw")
            throw std::runtime_error("handler failed");
        return Response::unhandled();
    }
    std::string getStatsDocument() const override { return "clear();\n"; }
    void checkThread() const override {}
    Server& server() override { return _server; }
    size_t clientBufferSize() const override { return 1u << 20; }
    Logger& logger() { return *_logger; }
    std::shared_ptr<Logger> loggerPointer() { return _logger; }

private:
    std::shared_ptr<QuietLogger> _logger;
    Server _server;
    std::shared_ptr<EchoHandler> _echo;
    std::string _staticPath;
};

// Feeds `prefix` and then the fuzzer's data to a fresh connection. The first byte of the data
// picks the chunk size, so one input explores several ways of splitting the same stream.
inline void feedConnection(FuzzServer& server, const std::string& prefix, const uint8_t* data,
                           size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    auto* connection = new Connection(server.loggerPointer(), server, fds[0], peer);
    size_t chunk = 1;
    if (size > 0) {
        chunk = 1 + data[0] % 64;
        if (data[0] >= 192)
            chunk = 16384;
        ++data;
        --size;
    }
    char drain[65536];
    auto deliver = [&](const uint8_t* bytes, size_t count) {
        while (count > 0 && !connection->closed()) {
            const size_t piece = count < chunk ? count : chunk;
            if (::write(fds[1], bytes, piece) != static_cast<ssize_t>(piece))
                break;
            connection->handleDataReadyForRead();
            while (::read(fds[1], drain, sizeof(drain)) > 0) {
            }
            connection->handleDataReadyForWrite();
            bytes += piece;
            count -= piece;
        }
    };
    deliver(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size());
    deliver(data, size);
    delete connection;  // closes fds[0]
    ::close(fds[1]);
}

}  // namespace kestrune::fuzz
