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

    static constexpr int DefaultLameConnectionTimeoutSeconds = 10;
    static constexpr size_t DefaultClientBufferSize = 16u * 1024u * 1024u;
    static constexpr int DefaultListenBacklog = 5;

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
    const std::string& getStaticPath() const override { return _staticPath; }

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
    bool getPerMessageDeflateEnabled() const { return _perMessageDeflateEnabled; }
    void setClientBufferSize(size_t bytes);

    // RFC 6455 and RFC 7692 in full (standards mode turns each on; the README's "WebSocket
    // standards mode" has the details, limits and close codes). Read when a connection
    // upgrades: a change applies to later connections.
    //   full framing: fragmented messages, frames of any size up to the maximum message size,
    //     masked client frames, the control-frame, reserved-bit and opcode rules (close 1002)
    void setWebSocketFullFraming(bool enabled);
    bool webSocketFullFraming() const { return _webSocketFullFraming; }
    //   the largest message (reassembled or inflated) under full framing; beyond it, close 1009.
    //   Never more than the client buffer size, which bounds what a connection may hold.
    static constexpr size_t DefaultWebSocketMaxMessageSize = 16u * 1024u * 1024u;
    void setWebSocketMaxMessageSize(size_t bytes);
    size_t webSocketMaxMessageSize() const;
    //   UTF-8 validation of text messages and close reasons (close 1007)
    void setWebSocketUtf8Validation(bool enabled);
    bool webSocketUtf8Validation() const { return _webSocketUtf8Validation; }
    //   the close handshake: close frames answered and sent with their status code, errors
    //   closed with theirs, 1001 to every WebSocket at shutdown; after the server's close frame
    //   the client has the close timeout to answer before the socket is dropped
    void setWebSocketCloseHandshake(bool enabled);
    bool webSocketCloseHandshake() const { return _webSocketCloseHandshake; }
    static constexpr int DefaultWebSocketCloseTimeoutSeconds = 5;
    void setWebSocketCloseTimeoutSeconds(int seconds);
    int webSocketCloseTimeoutSeconds() const { return _webSocketCloseTimeoutSeconds; }
    //   permessage-deflate parameters (context takeover, window bits) negotiated per RFC 7692
    //   instead of ignored; compression itself still needs setPerMessageDeflateEnabled(true)
    void setPerMessageDeflateNegotiation(bool enabled);
    bool perMessageDeflateNegotiation() const { return _perMessageDeflateNegotiation; }
    //   pings a WebSocket that has sent nothing for this long, and drops it when nothing comes
    //   back within as long again; 0 (the default, also in standards mode) never pings
    void setWebSocketPingIntervalSeconds(int seconds);
    int webSocketPingIntervalSeconds() const { return _webSocketPingIntervalSeconds; }
    size_t clientBufferSize() const override { return _clientBufferSize; }
    // Backlog of the listening socket; set before a start operation.
    void setListenBacklog(int backlog);

    // The statistics page "/_stats.html" and its document "/_livestats.js", which list every
    // peer's address, URI and user name. On by default; standards mode turns them off.
    void setStatisticsEnabled(bool enabled);
    bool statisticsEnabled() const { return _statisticsEnabled; }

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
    std::shared_ptr<WebSocket::Handler> getWebSocketHandler(const char* endpoint) const override;
    bool isCrossOriginAllowed(const std::string& endpoint) const override;
    std::shared_ptr<Response> handle(const Request& request) override;
    std::string getStatsDocument() const override;
    Server& server() override { return *this; }
    bool deferFlush(Connection* connection) override;

    bool makeNonBlocking(int fd) const;
    bool configureSocket(int fd) const;
    bool readyToListen() const;
    // listen() and the epoll registration shared by both kinds of listening socket.
    bool listenAndWatch(const char* listenFailure, const char* epollFailure);
    void checkAndDispatchEpoll(int timeoutMillis);
    bool handleConnectionEvents(Connection* connection, uint32_t events);
    void handleAccept();
    void handlePipe();
    void processEventQueue();
    void runExecutables();
    // Ends a pass's cork: sends what connections deferred during it.
    void flushDeferred();
    void shutdown();
    // Standards mode's part for WebSockets: every WebSocket piece to its standards value, or
    // back to its default.
    void setWebSocketStandards(bool enabled);
    const WebSocketHandlerEntry* findWebSocketEntry(const std::string& endpoint) const;

    std::map<Connection*, time_t> _connections;
    std::shared_ptr<Logger> _logger;
    int _listenSock = -1;
    int _epollFd = -1;
    int _eventFd = -1;
    int _maxKeepAliveDrops = 0;
    int _lameConnectionTimeoutSeconds = DefaultLameConnectionTimeoutSeconds;
    size_t _clientBufferSize = DefaultClientBufferSize;
    bool _perMessageDeflateEnabled = false;
    bool _webSocketFullFraming = false;
    size_t _webSocketMaxMessageSize = DefaultWebSocketMaxMessageSize;
    bool _webSocketUtf8Validation = false;
    bool _webSocketCloseHandshake = false;
    int _webSocketCloseTimeoutSeconds = DefaultWebSocketCloseTimeoutSeconds;
    bool _perMessageDeflateNegotiation = false;
    int _webSocketPingIntervalSeconds = 0;
    bool _standardsMode = false;
    bool _statisticsEnabled = true;
    std::unordered_map<std::string, WebSocketHandlerEntry> _webSocketHandlerMap;
    std::list<std::shared_ptr<PageHandler>> _pageHandlers;
    std::mutex _pendingExecutableMutex;
    std::list<std::function<void()>> _pendingExecutables;
    pid_t _threadId = 0;
    std::string _staticPath;
    std::atomic<bool> _terminate{false};
    std::atomic<bool> _expectedTerminate{false};
    int _listenBacklog = DefaultListenBacklog;
    int _boundPort = 0;
    // Clock reading of the last lame sweep; -1 before the first.
    time_t _lastLameSweep = -1;
    // While an event pass (or the posted work) runs, connections defer their sends to its end.
    bool _corking = false;
    std::vector<Connection*> _deferredFlushes;
};

}  // namespace kestrune
