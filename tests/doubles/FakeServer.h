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
#include "core/BufferPool.h"
#include "doubles/MemorySocket.h"
#include "kestrune/Logger.h"
#include "kestrune/ServerImpl.h"
#include "server/Metrics.h"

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
    // The clock: `clock` when set, else the system's.
    time_t now() const override { return clock ? clock() : ::time(nullptr); }
    std::shared_ptr<WebSocket::Handler> getWebSocketHandler(const char* endpoint) const override;
    bool isCrossOriginAllowed(const std::string& endpoint) const override;
    std::shared_ptr<Response> handle(const Request& request) override;
    std::string getStatsDocument() const override { return statsDocument; }
    void checkThread(const char* operation = __builtin_FUNCTION()) const override;
    Server& server() override;
    bool deferFlush(Connection* connection) override;
    // Counted as the server counts; the access log goes to `accessLog` when one is set.
    Metrics* metrics() override { return &counters; }
    Logger* accessLogger() override { return accessLog.get(); }
    // A pool like the real server's, so connections recycle their buffers as they do there.
    BufferPool* bufferPool() override { return &pool; }
    // The memory account, kept as the server keeps it, against serverSettings.limits.memoryBudget.
    void adjustHeldBytes(int64_t delta) override { heldBytes += delta; }
    bool admitsBody(size_t length) const override {
        return serverSettings.limits.memoryBudget == 0 ||
               heldBytes + static_cast<int64_t>(length) <=
                   static_cast<int64_t>(serverSettings.limits.memoryBudget);
    }

    // Like the server's event pass: while one runs, connections hold their sends back until
    // endPass(), which flushes them.
    void beginPass() { _inPass = true; }
    void endPass();
    bool watchingWrites(const Connection* connection) const {
        return _watched.count(connection) != 0;
    }

    ServerOptions serverSettings;
    BufferPool pool;
    PageFunction pages;
    EndpointFunction webSockets;
    OriginFunction crossOrigin;
    std::string statsDocument = "clear();\n";
    std::function<time_t()> clock;
    bool checkThreads = false;
    Metrics counters;
    std::shared_ptr<Logger> accessLog;

    int64_t heldBytes = 0;
    int subscriptions = 0;
    int unsubscriptions = 0;
    int removals = 0;

private:
    std::set<const Connection*> _watched;
    bool _inPass = false;
    std::vector<Connection*> _deferred;
    pid_t _thread;
    std::unique_ptr<Server> _application;
};

} // namespace kestrune::doubles
