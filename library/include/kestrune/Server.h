// Server: the one object an application creates to run the library. It owns the epoll
// instance, the listening sockets, the wake descriptor and every connection. One thread runs
// loop() (or calls poll()) and does all socket work and handler calls; from other threads
// only execute() and terminate() may be called. Register handlers and change settings before
// the loop starts, or from posted work.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrune/Logger.h"
#include "kestrune/PageHandler.h"
#include "kestrune/RouteMatch.h"
#include "kestrune/ServerImpl.h"
#include "kestrune/ServerOptions.h"
#include "kestrune/WebSocket.h"

namespace kestrune {

// Kernel thread id of the calling thread.
pid_t gettid();

// An HTTP and WebSocket server on one or more listening sockets, run by the one thread that
// calls loop() or poll(). Not copyable; destroy it on the thread that ran it, after loop()
// returned. Several Server objects may run on several threads, each with its own port, or
// sharing one when each has listen.reusePort on (SO_REUSEPORT).
class Server : private ServerImpl {
public:
    // What one poll() did: served events and goes on, saw terminate(), or failed.
    enum class PollResult { Continue = 0, Terminated = 1, Error = 2 };

    // Work posted from another thread with execute().
    class Runnable {
    public:
        virtual ~Runnable() = default;
        // Runs once, on the server thread.
        virtual void run() = 0;
    };

    // A registered WebSocket end point.
    struct WebSocketHandlerEntry {
        // Called for every connection of the end point.
        std::shared_ptr<WebSocket::Handler> handler;
        // Whether pages of other origins may connect.
        bool allowCrossOriginRequests = false;
    };

    // Seconds a connection may stay open without sending a byte, by default.
    static constexpr int DefaultLameConnectionTimeoutSeconds =
        TimeoutOptions{}.lameConnectionSeconds;
    // Bytes of queued output (and buffered input) one connection may hold by default: 16 MiB.
    static constexpr size_t DefaultClientBufferSize = LimitOptions{}.clientBufferSize;

    // Creates the epoll instance and the wake descriptor (failures are logged and make the
    // start operations fail). The logger is shared and kept for the server's life.
    explicit Server(std::shared_ptr<Logger> logger);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on every IPv4 address and this port: startListening(INADDR_ANY, port). The
    // start operations (this one, the next two) open the server's first listening socket: on
    // a server already listening they are refused.
    bool startListening(int port);
    // Listens on one IPv4 address (INADDR_ANY, INADDR_LOOPBACK, ...) and port (0: the
    // system chooses, see boundPort()); false, with an Error line, when it cannot.
    bool startListening(uint32_t ipInHostOrder, int port);
    // Listens on a Unix-domain socket at this path, which must not exist yet; the socket
    // file's permissions follow the process umask, and it is not removed afterwards.
    bool startListeningUnix(const char* socketPath);
    // Listens on an address given as text, IPv4 ("0.0.0.0", "127.0.0.1") or IPv6 ("::",
    // "::1", brackets allowed), or on a host name, resolved now and once, on every address
    // it has (a name's address that the machine lacks is skipped with a Warning while another
    // one binds). An empty address is every address of both families: "::", which also
    // serves IPv4 clients unless IPv6-only listening is set, then "::" and "0.0.0.0" (or
    // "0.0.0.0" alone where the system has no IPv6). Port 0: the system chooses, see
    // listeningAddresses(). May be called several times, after a start operation too, each
    // call adding its sockets; on failure (an Error line) this call leaves none open.
    bool listen(const std::string& address, int port);
    // listen() of "ADDRESS:PORT": "127.0.0.1:8080", "[::1]:8080", "localhost:8080", ":8080"
    // or "8080" (every address).
    bool listen(const std::string& addressAndPort);
    // The address and port each listening socket is bound to, in the order they were opened
    // (the port the system chose for port 0; a Unix-domain socket as SocketAddress::Unix).
    std::vector<SocketAddress> listeningAddresses() const;
    // The TCP port actually bound by the first TCP listening socket (useful after listening
    // on port 0); 0 when not listening on TCP.
    int boundPort() const;

    // Serves the files beneath this directory for requests no page handler answers.
    void setStaticPath(const char* staticPath);
    // The static file root; empty when none is set.
    const std::string& getStaticPath() const { return _options.http.staticPath; }

    // setStaticPath(), startListening(port), then loop().
    bool serve(const char* staticPath, int port);
    // Runs until terminate(); true when terminate() stopped it, false on failure.
    bool loop();
    // One pass of the loop, waiting at most the given time for events.
    PollResult poll(int millisecondsToBlock);
    // Any thread: asks the loop to stop.
    void terminate();

    // Any thread: run the work on the server thread at the start of its next pass.
    void execute(std::function<void()> toExecute);
    // Any thread: runs the Runnable on the server thread at the start of its next pass.
    void execute(std::shared_ptr<Runnable> runnable);

    // Adds a handler after those already registered; kept for the server's life.
    void addPageHandler(std::shared_ptr<PageHandler> handler);
    // Registers the WebSocket end point at this request path (query excluded); a second
    // registration of the same path replaces the first. Without allowCrossOriginRequests a
    // handshake whose Origin is not this server's own is refused with 403. An end point with
    // a '{' is a pattern, as the Router's ("/chat/{room}", "/files/{path*}"), matched against
    // the decoded path when no exact path is registered for it; one of the same shape
    // replaces it, and a malformed one throws std::invalid_argument. The handler reads what
    // the pattern matched with webSocketRoute().
    void addWebSocketHandler(const char* endpoint, std::shared_ptr<WebSocket::Handler> handler,
                             bool allowCrossOriginRequests);
    // What the end point of this upgrade request (a WebSocket, in its handler) matched: the
    // pattern's parameters and the decoded query; empty when no end point takes it.
    std::optional<RouteMatch> webSocketRoute(const Request& request) const;

    // Every setting at once: checks all of `options` first (ranges, the TLS files, versions and
    // cipher lists) and, when anything is wrong, logs one Error line saying what and changes
    // nothing (false). Otherwise applies it, logging one Info line per field that changed,
    // and returns true. When each change takes effect (at once, at the next accept or upgrade,
    // or only before listening) the README's settings table says. Server thread, or before
    // the loop starts.
    bool configure(const ServerOptions& options);
    // The settings in effect.
    const ServerOptions& options() const { return _options; }

    // Closes connections that have sent no byte at all after this many seconds (default 10).
    void setLameConnectionTimeoutSeconds(int seconds);
    // With a count above 0, TCP keep-alive probes every second once a connection is idle for
    // a second, dropping it after this many unanswered probes. Off (0) by default; set before
    // a start operation.
    void setMaxKeepAliveDrops(int maxDrops);
    // Offers permessage-deflate to WebSocket clients that ask for it. Off by default.
    void setPerMessageDeflateEnabled(bool enabled);
    // Whether permessage-deflate is offered.
    bool getPerMessageDeflateEnabled() const { return _options.webSocket.perMessageDeflate; }
    // The bound on what one connection may hold: output not yet taken by the client, and
    // a request body (larger bodies are refused). Default 16 MiB.
    void setClientBufferSize(size_t bytes);
    // The current client buffer size in bytes.
    size_t clientBufferSize() const { return _options.limits.clientBufferSize; }

    // Standards mode on: configure(ServerOptions::standards(options())), logging only what
    // it changes. Off: every field standards mode governs back to its default. Either way the
    // fields it does not govern keep their values; to tune a governed one, configure it
    // afterwards (or build the options from ServerOptions::standards() and configure once).
    // Off by default.
    void setStandardsMode(bool enabled);
    // Whether standards mode was last turned on.
    bool standardsMode() const { return _standardsMode; }

    // The server's metrics in the Prometheus text exposition format (version 0.0.4): the
    // counters and gauges the README's "Metrics" section lists, then what the writers added
    // with addMetricsWriter() append. For an application that serves the page itself (the
    // server's own page at the metrics path is a setting). Server thread only.
    std::string metricsText();
    // Adds a writer whose families (see kestrune/MetricsPage.h) follow the server's own on
    // the metrics page; called on the server thread each time the page is rendered. Kept for
    // the server's life.
    void addMetricsWriter(std::function<void(std::string& page)> writer);

    // The access log: one line per completed HTTP answer and per WebSocket session (at its
    // end), written to `logger` at Level::Access, apart from the server's own log; null (the
    // default) writes none. Lines are in the Combined Log Format followed by the duration in
    // seconds, or JSON objects (the README's "Access log" section). A BufferedLogger made
    // with BufferedLogger::openFile(path, Level::Access, false) writes them to a file, and
    // reopenAccessLog() (from posted work, e.g. on SIGHUP) moves to a new one. Server thread,
    // or before the loop starts.
    void setAccessLogger(std::shared_ptr<Logger> logger);
    // Reopens the access log's file when its logger is a BufferedLogger made by openFile()
    // (after logrotate moved it); false when there is none or it cannot be opened (logged).
    bool reopenAccessLog();

    // ---- Deprecated: kept for one release; each sets one field through configure() ----

    // Deprecated: limits.listenBacklog in ServerOptions::standards().
    [[deprecated("read ServerOptions::standards()")]] static constexpr int StandardsListenBacklog =
        511;
    // Deprecated: limits.listenBacklog's default.
    [[deprecated("use LimitOptions{}.listenBacklog")]] static constexpr int DefaultListenBacklog =
        LimitOptions{}.listenBacklog;
    // Deprecated: webSocket.maxMessageSize's default.
    [[deprecated("use WebSocketOptions{}.maxMessageSize")]] static constexpr size_t
        DefaultWebSocketMaxMessageSize = WebSocketOptions{}.maxMessageSize;
    // Deprecated: webSocket.closeTimeoutSeconds's default.
    [[deprecated("use WebSocketOptions{}.closeTimeoutSeconds")]] static constexpr int
        DefaultWebSocketCloseTimeoutSeconds = WebSocketOptions{}.closeTimeoutSeconds;
    // Deprecated: timeouts.requestHeaderSeconds in ServerOptions::standards().
    [[deprecated(
        "read ServerOptions::standards()")]] static constexpr int StandardsHeaderTimeoutSeconds =
        20;
    // Deprecated: timeouts.requestBodySeconds in ServerOptions::standards().
    [[deprecated(
        "read ServerOptions::standards()")]] static constexpr int StandardsBodyTimeoutSeconds = 60;
    // Deprecated: timeouts.keepAliveSeconds in ServerOptions::standards().
    [[deprecated(
        "read ServerOptions::standards()")]] static constexpr int StandardsKeepAliveTimeoutSeconds =
        75;
    // Deprecated: timeouts.sendSeconds in ServerOptions::standards().
    [[deprecated(
        "read ServerOptions::standards()")]] static constexpr int StandardsSendTimeoutSeconds = 60;
    // Deprecated: ServerOptions::standardsMemoryBudget().
    [[deprecated("use ServerOptions::standardsMemoryBudget()")]] static size_t
    standardsMemoryBudget();
    // Deprecated: the HTTP options are ServerOptions::http.
    using HttpOptions [[deprecated("use kestrune::HttpOptions")]] = kestrune::HttpOptions;

    // Deprecated: sets webSocket.fullFraming.
    [[deprecated("set webSocket.fullFraming with configure()")]] void
    setWebSocketFullFraming(bool enabled);
    // Deprecated: options().webSocket.fullFraming.
    [[deprecated("read options()")]] bool webSocketFullFraming() const;
    // Deprecated: sets webSocket.maxMessageSize.
    [[deprecated("set webSocket.maxMessageSize with configure()")]] void
    setWebSocketMaxMessageSize(size_t bytes);
    // Deprecated: the maximum message size in effect, never more than the client buffer size.
    [[deprecated("read options()")]] size_t webSocketMaxMessageSize() const;
    // Deprecated: sets webSocket.utf8Validation.
    [[deprecated("set webSocket.utf8Validation with configure()")]] void
    setWebSocketUtf8Validation(bool enabled);
    // Deprecated: options().webSocket.utf8Validation.
    [[deprecated("read options()")]] bool webSocketUtf8Validation() const;
    // Deprecated: sets webSocket.closeHandshake.
    [[deprecated("set webSocket.closeHandshake with configure()")]] void
    setWebSocketCloseHandshake(bool enabled);
    // Deprecated: options().webSocket.closeHandshake.
    [[deprecated("read options()")]] bool webSocketCloseHandshake() const;
    // Deprecated: sets webSocket.closeTimeoutSeconds.
    [[deprecated("set webSocket.closeTimeoutSeconds with configure()")]] void
    setWebSocketCloseTimeoutSeconds(int seconds);
    // Deprecated: options().webSocket.closeTimeoutSeconds.
    [[deprecated("read options()")]] int webSocketCloseTimeoutSeconds() const;
    // Deprecated: sets webSocket.perMessageDeflateNegotiation.
    [[deprecated("set webSocket.perMessageDeflateNegotiation with configure()")]] void
    setPerMessageDeflateNegotiation(bool enabled);
    // Deprecated: options().webSocket.perMessageDeflateNegotiation.
    [[deprecated("read options()")]] bool perMessageDeflateNegotiation() const;
    // Deprecated: sets webSocket.pingIntervalSeconds.
    [[deprecated("set webSocket.pingIntervalSeconds with configure()")]] void
    setWebSocketPingIntervalSeconds(int seconds);
    // Deprecated: options().webSocket.pingIntervalSeconds.
    [[deprecated("read options()")]] int webSocketPingIntervalSeconds() const;
    // Deprecated: sets limits.listenBacklog.
    [[deprecated("set limits.listenBacklog with configure()")]] void setListenBacklog(int backlog);
    // Deprecated: sets timeouts.requestHeaderSeconds (a negative value as 0).
    [[deprecated("set timeouts.requestHeaderSeconds with configure()")]] void
    setRequestHeaderTimeoutSeconds(int seconds);
    // Deprecated: sets timeouts.requestBodySeconds (a negative value as 0).
    [[deprecated("set timeouts.requestBodySeconds with configure()")]] void
    setRequestBodyTimeoutSeconds(int seconds);
    // Deprecated: sets timeouts.keepAliveSeconds (a negative value as 0).
    [[deprecated("set timeouts.keepAliveSeconds with configure()")]] void
    setKeepAliveTimeoutSeconds(int seconds);
    // Deprecated: sets timeouts.sendSeconds (a negative value as 0).
    [[deprecated("set timeouts.sendSeconds with configure()")]] void
    setSendTimeoutSeconds(int seconds);
    // Deprecated: options().timeouts.sendSeconds.
    [[deprecated("read options()")]] int sendTimeoutSeconds() const;
    // Deprecated: sets limits.memoryBudget.
    [[deprecated("set limits.memoryBudget with configure()")]] void setMemoryBudget(size_t bytes);
    // Deprecated: options().limits.memoryBudget.
    [[deprecated("read options()")]] size_t memoryBudget() const;
    // Deprecated: sets http.statisticsEnabled.
    [[deprecated("set http.statisticsEnabled with configure()")]] void
    setStatisticsEnabled(bool enabled);
    // Deprecated: options().http.statisticsEnabled.
    [[deprecated("read options()")]] bool statisticsEnabled() const;
    // Deprecated: sets tls.certificateChainFile and tls.privateKeyFile, loading them again
    // even when the names are the same (a renewed certificate); false when they cannot be
    // loaded.
    [[deprecated("set tls with configure(), or reloadTlsCertificate()")]] bool
    setTlsCertificate(const std::string& certificateChainFile, const std::string& privateKeyFile);
    // Deprecated: whether options().tls names a certificate chain.
    [[deprecated("read options()")]] bool tlsEnabled() const;
    // Deprecated: sets tls.minimumVersion; false for anything but "1.2" or "1.3".
    [[deprecated("set tls.minimumVersion with configure()")]] bool
    setTlsMinimumVersion(const std::string& version);
    // Deprecated: sets tls.tls12CipherList and tls.tls13CipherSuites; false when OpenSSL
    // refuses either.
    [[deprecated("set tls cipher lists with configure()")]] bool
    setTlsCiphers(const std::string& tls12CipherList, const std::string& tls13CipherSuites);
    // Deprecated: sets http.confineStaticFiles.
    [[deprecated("set http.confineStaticFiles with configure()")]] void
    setConfineStaticFiles(bool confine);
    // Deprecated: options().http.confineStaticFiles.
    [[deprecated("read options()")]] bool confineStaticFiles() const;
    // Deprecated: sets http.trustForwardedProto.
    [[deprecated("set http.trustForwardedProto with configure()")]] void
    setTrustForwardedProto(bool trust);
    // Deprecated: options().http.trustForwardedProto.
    [[deprecated("read options()")]] bool trustsForwardedProto() const;
    // Deprecated: options().http.
    [[deprecated("read options()")]] const kestrune::HttpOptions& httpOptions() const;
    // Deprecated: sets http.http10.
    [[deprecated("set http.http10 with configure()")]] void setHttp10Enabled(bool enabled);
    // Deprecated: sets http.honourConnectionClose.
    [[deprecated("set http.honourConnectionClose with configure()")]] void
    setConnectionCloseHonoured(bool honoured);
    // Deprecated: sets http.expectContinue.
    [[deprecated("set http.expectContinue with configure()")]] void
    setExpectContinueEnabled(bool enabled);
    // Deprecated: sets http.chunkedRequests.
    [[deprecated("set http.chunkedRequests with configure()")]] void
    setChunkedRequestsEnabled(bool enabled);
    // Deprecated: sets http.strictParsing.
    [[deprecated("set http.strictParsing with configure()")]] void
    setStrictRequestParsing(bool strict);
    // Deprecated: sets http.payloadTooLarge413.
    [[deprecated("set http.payloadTooLarge413 with configure()")]] void
    setPayloadTooLargeStatus(bool enabled);
    // Deprecated: sets http.patch.
    [[deprecated("set http.patch with configure()")]] void setPatchEnabled(bool enabled);
    // Deprecated: sets http.handlerErrorsAsBuilt.
    [[deprecated("set http.handlerErrorsAsBuilt with configure()")]] void
    setHandlerErrorsSentAsBuilt(bool enabled);
    // Deprecated: sets http.allowOrigin.
    [[deprecated("set http.allowOrigin with configure()")]] void
    setAccessControlAllowOrigin(const std::string& origin);
    // Deprecated: sets http.modernContentTypes.
    [[deprecated("set http.modernContentTypes with configure()")]] void
    setModernContentTypes(bool enabled);
    // Deprecated: sets http.conditionalRequests.
    [[deprecated("set http.conditionalRequests with configure()")]] void
    setConditionalRequestsEnabled(bool enabled);
    // Deprecated: sets http.multipartRanges.
    [[deprecated("set http.multipartRanges with configure()")]] void
    setMultipartRangesEnabled(bool enabled);

    // Loads the certificate chain and key options().tls names again (a renewed certificate
    // under the same names): the connections accepted afterwards present it. False, with an
    // Error line, when they cannot be loaded or none are named; the old one then stays.
    bool reloadTlsCertificate();

    // Throws std::runtime_error after a Severe log line when called off the server thread;
    // both name the operation (by default the calling function) and say to post it with
    // execute().
    void checkThread(const char* operation = __builtin_FUNCTION()) const override;

private:
    friend class ServerTestAccess;

    // ServerImpl
    void remove(Connection* connection) override;
    bool subscribeToWriteEvents(Connection* connection) override;
    bool unsubscribeFromWriteEvents(Connection* connection) override;
    const ServerOptions& settings() const override { return _options; }
    std::shared_ptr<WebSocket::Handler> getWebSocketHandler(const char* endpoint) const override;
    bool isCrossOriginAllowed(const std::string& endpoint) const override;
    std::shared_ptr<Response> handle(const Request& request) override;
    std::string getStatsDocument() const override;
    Server& server() override { return *this; }
    // Over the memory budget: closes the connections holding the most until what is left
    // fits (what closed connections hold counts as freed; it goes with their deletion).
    void shedMemory();

    // One listening socket, watched on the epoll set with itself as the event data.
    struct ListeningSocket {
        int fd = -1;
        SocketAddress address;
    };

    bool readyToListen() const;
    // Whether the epoll set and the wake descriptor were made; logs when not.
    bool initialised() const;
    // The Info line of a new TCP listening socket.
    void logListening(const SocketAddress& bound);
    // The listening socket this event data points at, or null.
    ListeningSocket* listenerAt(void* source) const;
    // Closes every listening socket opened since `count` of them were open.
    void closeListenersAfter(size_t count);
    void checkAndDispatchEpoll(int timeoutMillis);
    bool handleConnectionEvents(Connection* connection, uint32_t events);
    void handleAccept(int listenFd);
    // Makes the accepted descriptor a connection of this client, over TLS when the server
    // speaks it.
    void serveAccepted(int fd, const SocketAddress& client);
    // False (logged) when the client's address already has as many connections, or as many
    // still opening, as the limits allow.
    bool admitsClient(const SocketAddress& client);
    // A connection from a balancer: waits for its PROXY protocol header, or refuses it at once
    // when it comes from outside the trusted networks.
    void awaitProxyHeader(int fd, const SocketAddress& balancer);
    // Readiness of a connection waiting for its header, when `source` is one; false when it
    // is not.
    bool handleProxyHeader(void* source, uint32_t events);
    // Closes, with a Warning each, the connections whose header is later than the lame
    // connection timeout.
    void dropLateProxyHeaders();
    // Accepting ran out of descriptors or memory: stop watching the listening socket for a
    // while (AcceptBackoff), logging at most once a second.
    void pauseAccepting();
    // Watches the listening socket again once its pause is over; returns the epoll timeout,
    // shortened so the loop wakes up when the pause ends.
    int resumeAcceptingWithin(int timeoutMillis);
    void handlePipe();
    // Writes out what the server's logger and the access log hold.
    void flushLogs();
    void processEventQueue();
    void runExecutables();
    void shutdown();
    // configure(), with the option table's row `alwaysLogged` logged even when unchanged (and
    // a certificate it names loaded again), as the setters have always logged.
    bool applyOptions(const ServerOptions& next, const char* alwaysLogged);
    // Sends what connections have queued, without blocking, for at most a fixed total time.
    void sendWhatIsQueued();
    const WebSocketHandlerEntry* findWebSocketEntry(const std::string& endpoint) const;

    // What only the server's sources see: the connection table, the registries' patterns, the
    // accept backoff, the PROXY handshakes, the TLS context, the counters and what every
    // connection is lent (ServerInternals.h).
    struct Internals;

    std::shared_ptr<Logger> _logger;
    ServerOptions _options;
    // Every listening socket, in the order opened; each is its own event data on the epoll
    // set, so each lives at one address for as long as it is open.
    std::vector<std::unique_ptr<ListeningSocket>> _listeners;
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
    // Made with the server, after _options (which it reads), and gone after every connection.
    std::unique_ptr<Internals> _internals;
};

} // namespace kestrune
