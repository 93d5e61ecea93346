// Server: the one object an application creates to run the library. It owns the epoll
// instance, the listening socket, the wake descriptor and every connection. One thread runs
// loop() (or calls poll()) and does all socket work and handler calls; from other threads
// only execute() and terminate() may be called. Register handlers and change settings before
// the loop starts, or from posted work.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrune/Logger.h"
#include "kestrune/PageHandler.h"
#include "kestrune/ServerImpl.h"
#include "kestrune/WebSocket.h"

namespace kestrune {

// Kernel thread id of the calling thread.
pid_t gettid();

class ConnectionTable;
struct ListenEndpoint;

class Server : private ServerImpl {
public:
    enum class PollResult { Continue = 0, Terminated = 1, Error = 2 };

    // Work posted from another thread with execute().
    class Runnable {
    public:
        virtual ~Runnable() = default;
        virtual void run() = 0;
    };

    struct WebSocketHandlerEntry {
        std::shared_ptr<WebSocket::Handler> handler;
        bool allowCrossOriginRequests = false;
    };

    static constexpr int DefaultLameConnectionTimeoutSeconds =
        ServerSettings::DefaultLameConnectionTimeoutSeconds;
    static constexpr size_t DefaultClientBufferSize = ServerSettings::DefaultClientBufferSize;
    static constexpr int DefaultListenBacklog = ServerSettings::DefaultListenBacklog;

    explicit Server(std::shared_ptr<Logger> logger);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // One listening socket per server: a second start operation is refused.
    bool startListening(int port);
    bool startListening(uint32_t ipInHostOrder, int port);
    bool startListeningUnix(const char* socketPath);
    // The TCP port actually bound (useful after listening on port 0); 0 when not listening
    // on TCP.
    int boundPort() const;

    void setStaticPath(const char* staticPath);
    const std::string& getStaticPath() const { return _settings.staticPath; }

    bool serve(const char* staticPath, int port);
    // Runs until terminate(); true when terminate() stopped it, false on failure.
    bool loop();
    // One pass of the loop, waiting at most the given time for events.
    PollResult poll(int millisecondsToBlock);
    // Any thread: asks the loop to stop.
    void terminate();

    // Any thread: run the work on the server thread at the start of its next pass.
    void execute(std::function<void()> toExecute);
    void execute(std::shared_ptr<Runnable> runnable);

    void addPageHandler(std::shared_ptr<PageHandler> handler);
    void addWebSocketHandler(const char* endpoint, std::shared_ptr<WebSocket::Handler> handler,
                             bool allowCrossOriginRequests);

    void setLameConnectionTimeoutSeconds(int seconds);
    void setMaxKeepAliveDrops(int maxDrops);
    void setPerMessageDeflateEnabled(bool enabled);
    bool getPerMessageDeflateEnabled() const { return _settings.perMessageDeflateEnabled; }
    void setClientBufferSize(size_t bytes);
    size_t clientBufferSize() const { return _settings.clientBufferSize; }
    // Backlog of the listening socket; set before a start operation.
    void setListenBacklog(int backlog);

    // The statistics page "/_stats.html" and its document "/_livestats.js", which list every
    // peer's address, URI and user name. On by default; standards mode turns them off.
    void setStatisticsEnabled(bool enabled);
    bool statisticsEnabled() const { return _settings.statisticsEnabled; }

    // Standards mode: the behaviour of a modern, standards-complete server in one call (the
    // README's "Standards mode" lists what it turns on). Every piece it turns on keeps a
    // setting of its own: call this first, then tune the pieces. Off by default.
    void setStandardsMode(bool enabled);
    bool standardsMode() const { return _standardsMode; }

    // Throws std::runtime_error after a Severe log line when called off the server thread;
    // both name the operation (by default the calling function) and say to post it with
    // execute().
    void checkThread(const char* operation = __builtin_FUNCTION()) const override;

private:
    friend class Connection;
    friend class ServerTestAccess;

    // ServerImpl
    void remove(Connection* connection) override;
    bool subscribeToWriteEvents(Connection* connection) override;
    bool unsubscribeFromWriteEvents(Connection* connection) override;
    const ServerSettings& settings() const override { return _settings; }
    std::shared_ptr<WebSocket::Handler> getWebSocketHandler(const char* endpoint) const override;
    bool isCrossOriginAllowed(const std::string& endpoint) const override;
    std::shared_ptr<Response> handle(const Request& request) override;
    std::string getStatsDocument() const override;
    Server& server() override { return *this; }
    bool deferFlush(Connection* connection) override;

    bool readyToListen() const;
    // Opens the listening socket and watches it; the one path of both kinds of socket.
    bool listenOn(const ListenEndpoint& endpoint);
    void checkAndDispatchEpoll(int timeoutMillis);
    bool handleConnectionEvents(Connection* connection, uint32_t events);
    void handleAccept();
    void handlePipe();
    void processEventQueue();
    void runExecutables();
    // Ends a pass's cork: sends what connections deferred during it.
    void flushDeferred();
    void shutdown();
    const WebSocketHandlerEntry* findWebSocketEntry(const std::string& endpoint) const;

    std::shared_ptr<Logger> _logger;
    ServerSettings _settings;
    std::unique_ptr<ConnectionTable> _connections;
    // Whole seconds; the connection table's times and the sweeps read it.
    std::function<time_t()> _clock;
    int _listenSock = -1;
    int _epollFd = -1;
    int _eventFd = -1;
    bool _standardsMode = false;
    std::unordered_map<std::string, WebSocketHandlerEntry> _webSocketHandlerMap;
    std::list<std::shared_ptr<PageHandler>> _pageHandlers;
    std::mutex _pendingExecutableMutex;
    std::list<std::function<void()>> _pendingExecutables;
    pid_t _threadId = 0;
    std::atomic<bool> _terminate{false};
    std::atomic<bool> _expectedTerminate{false};
    int _boundPort = 0;
    // While an event pass (or the posted work) runs, connections defer their sends to its end.
    bool _corking = false;
    std::vector<Connection*> _deferredFlushes;
};

}  // namespace kestrune
