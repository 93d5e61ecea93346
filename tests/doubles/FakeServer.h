// FakeServer: what a Connection sees of its server, without an epoll set, an event descriptor
// or a listening socket, for tests, fuzzers and benchmarks. Settings are read live from
// `settings`; pages, WebSocket end points and cross-origin answers come from functions the
// test sets; write-interest changes, removals and deferrals are counted and recorded. The
// application's Server (Request::server()) is made only when a handler asks for it. One
// thread: the one that made it, when `checkThreads` is on.
#pragma once

#include <netinet/in.h>

#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connection/Connection.h"
#include "connection/ConnectionServices.h"
#include "doubles/MemorySocket.h"
#include "kestrune/Logger.h"
#include "kestrune/ServerImpl.h"

namespace kestrune {
class Server;
}

namespace kestrune::doubles {

// Drops every line but composes it, so formatting paths still run.
class QuietLogger : public Logger {
public:
    explicit QuietLogger(Level least = Level::Debug) : _least(least) {}
    void log(Level, const char*) override {}
    bool wants(Level level) const override { return level >= _least; }

private:
    Level _least;
};

class FakeServer : public ServerImpl {
public:
    using PageFunction = std::function<std::shared_ptr<Response>(const Request&)>;
    using EndpointFunction = std::function<std::shared_ptr<WebSocket::Handler>(const char*)>;
    using OriginFunction = std::function<bool(const std::string&)>;

    FakeServer();
    ~FakeServer() override;

    // A connection on a memory socket; the caller owns it (and deletes it before the fake).
    Connection* connect(std::shared_ptr<MemoryPipe> pipe, std::shared_ptr<Logger> logger,
                        const SocketAddress& peer = defaultPeer());
    // 0.0.0.0:0 over IPv4.
    static SocketAddress defaultPeer();

    // ServerImpl
    void remove(Connection* connection) override;
    bool subscribeToWriteEvents(Connection* connection) override;
    bool unsubscribeFromWriteEvents(Connection* connection) override;
    const ServerOptions& settings() const override { return serverSettings; }
    std::shared_ptr<WebSocket::Handler> getWebSocketHandler(const char* endpoint) const override;
    bool isCrossOriginAllowed(const std::string& endpoint) const override;
    std::shared_ptr<Response> handle(const Request& request) override;
    std::string getStatsDocument() const override { return statsDocument; }
    void checkThread(const char* operation = __builtin_FUNCTION()) const override;
    Server& server() override;

    // Like the server's event pass: while one runs, connections hold their sends back until
    // endPass(), which flushes them.
    void beginPass() { services.corking = true; }
    void endPass();
    bool watchingWrites(const Connection* connection) const {
        return _watched.count(connection) != 0;
    }

    ServerOptions serverSettings;
    // What the connections are lent, as the server lends it: a buffer pool like the real
    // one's, the memory account kept against serverSettings.limits.memoryBudget, the cork of
    // beginPass() and endPass(), the clock (`clock` when set, else the system's) and whether
    // WebSocket end points exist (`webSockets` is set). No counters and no access log.
    connection::ConnectionServices services{serverSettings};
    PageFunction pages;
    EndpointFunction webSockets;
    OriginFunction crossOrigin;
    std::string statsDocument = "clear();\n";
    std::function<time_t()> clock;
    bool checkThreads = false;

    int subscriptions = 0;
    int unsubscriptions = 0;
    int removals = 0;

private:
    std::set<const Connection*> _watched;
    pid_t _thread;
    std::unique_ptr<Server> _application;
};

} // namespace kestrune::doubles
