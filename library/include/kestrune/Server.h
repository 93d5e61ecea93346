// Server: the one object an application creates to run the library. It owns the epoll
// instance, the listening sockets, the wake descriptor and every connection. One thread runs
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
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrune/Logger.h"
#include "kestrune/PageHandler.h"
#include "kestrune/RouteMatch.h"
#include "kestrune/ServerImpl.h"
#include "kestrune/WebSocket.h"

namespace kestrune {

class AcceptBackoff;
class ProxyHandshakes;
struct ProxyHandshake;
class ConnectionTable;
class Metrics;
class TlsContext;
class WebSocketRoutes;
struct ListenEndpoint;

// Kernel thread id of the calling thread.
pid_t gettid();

// An HTTP and WebSocket server on one or more listening sockets, run by the one thread that
// calls loop() or poll(). Not copyable; destroy it on the thread that ran it, after loop()
// returned. Several Server objects may run on several threads, each with its own port (or
// sharing one: listening sockets are opened with SO_REUSEPORT).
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

    // Seconds a connection may stay open without sending a byte.
    static constexpr int DefaultLameConnectionTimeoutSeconds =
        ServerSettings::DefaultLameConnectionTimeoutSeconds;
    // Bytes of queued output (and buffered input) one connection may hold: 16 MiB.
    static constexpr size_t DefaultClientBufferSize = ServerSettings::DefaultClientBufferSize;
    // Pending connections the kernel queues before accept().
    static constexpr int DefaultListenBacklog = ServerSettings::DefaultListenBacklog;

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
    const std::string& getStaticPath() const { return _settings.staticPath; }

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

    // Closes connections that have sent no byte at all after this many seconds (default 10).
    void setLameConnectionTimeoutSeconds(int seconds);
    // With a count above 0, TCP keep-alive probes every second once a connection is idle for
    // a second, dropping it after this many unanswered probes. Off (0) by default; set before
    // a start operation.
    void setMaxKeepAliveDrops(int maxDrops);
    // Offers permessage-deflate to WebSocket clients that ask for it. Off by default.
    void setPerMessageDeflateEnabled(bool enabled);
    // Whether permessage-deflate is offered.
    bool getPerMessageDeflateEnabled() const { return _settings.perMessageDeflateEnabled; }
    // The bound on what one connection may hold: output not yet taken by the client, and
    // a request body (larger bodies are refused). Default 16 MiB.
    void setClientBufferSize(size_t bytes);

    // RFC 6455 full framing on WebSocket connections: fragmented messages, frames of any size
    // up to the maximum message size, masked client frames, the control-frame, reserved-bit
    // and opcode rules (close 1002). Standards mode turns it on; read at each upgrade.
    void setWebSocketFullFraming(bool enabled);
    // Whether full framing is on.
    bool webSocketFullFraming() const { return _settings.webSocketFullFraming; }
    // The default maximum message size: 16 MiB.
    static constexpr size_t DefaultWebSocketMaxMessageSize =
        ServerSettings::DefaultWebSocketMaxMessageSize;
    // The largest message (reassembled or inflated) under full framing; beyond it, close 1009.
    void setWebSocketMaxMessageSize(size_t bytes);
    // The maximum message size in effect: never more than the client buffer size, which
    // bounds what a connection may hold.
    size_t webSocketMaxMessageSize() const;
    // UTF-8 validation of text messages and close reasons (close 1007). Standards mode turns
    // it on.
    void setWebSocketUtf8Validation(bool enabled);
    // Whether UTF-8 validation is on.
    bool webSocketUtf8Validation() const { return _settings.webSocketUtf8Validation; }
    // The close handshake: close frames answered and sent with their status code, errors
    // closed with theirs, 1001 to every WebSocket at shutdown; after the server's close frame
    // the client has the close timeout to answer before the socket is dropped. Standards mode
    // turns it on.
    void setWebSocketCloseHandshake(bool enabled);
    // Whether the close handshake is on.
    bool webSocketCloseHandshake() const { return _settings.webSocketCloseHandshake; }
    // The default close timeout: 5 s.
    static constexpr int DefaultWebSocketCloseTimeoutSeconds =
        ServerSettings::DefaultWebSocketCloseTimeoutSeconds;
    // How long a client has to answer the server's close frame (checked once a second).
    void setWebSocketCloseTimeoutSeconds(int seconds);
    // The close timeout in seconds.
    int webSocketCloseTimeoutSeconds() const { return _settings.webSocketCloseTimeoutSeconds; }
    // permessage-deflate parameters (context takeover, window bits) negotiated per RFC 7692
    // instead of ignored; compression itself still needs setPerMessageDeflateEnabled(true).
    // Standards mode turns it on.
    void setPerMessageDeflateNegotiation(bool enabled);
    // Whether RFC 7692 negotiation is on.
    bool perMessageDeflateNegotiation() const { return _settings.perMessageDeflateNegotiation; }
    // Pings a WebSocket that has sent nothing for this long, and drops it (Info line) when
    // nothing comes back within as long again; 0, the default also in standards mode, never
    // pings.
    void setWebSocketPingIntervalSeconds(int seconds);
    // The ping interval in seconds; 0 when off.
    int webSocketPingIntervalSeconds() const { return _settings.webSocketPingIntervalSeconds; }
    // The current client buffer size in bytes.
    size_t clientBufferSize() const { return _settings.clientBufferSize; }
    // Backlog of the listening socket; set before a start operation. 5 by default; standards
    // mode sets StandardsListenBacklog.
    void setListenBacklog(int backlog);
    // The backlog standards mode sets (the kernel caps it at net.core.somaxconn).
    static constexpr int StandardsListenBacklog = 511;

    // Deadlines for slow peers, in seconds; 0 (the default) leaves a phase unbounded:
    // - a request head must be complete this long after its first byte, or the peer gets
    //   408 "Request Timeout" and the connection closes;
    // - a request body must be complete this long after its head, likewise;
    // - a keep-alive connection waiting for its next request is closed after this long.
    // Checked once a second. Standards mode sets 20, 60 and 75 seconds. (The send timeout
    // below bounds the answer's side.)
    void setRequestHeaderTimeoutSeconds(int seconds);
    // The request body deadline (see above).
    void setRequestBodyTimeoutSeconds(int seconds);
    // The keep-alive idle timeout (see above).
    void setKeepAliveTimeoutSeconds(int seconds);
    // The header deadline standards mode sets.
    static constexpr int StandardsHeaderTimeoutSeconds = 20;
    // The body deadline standards mode sets.
    static constexpr int StandardsBodyTimeoutSeconds = 60;
    // The keep-alive idle timeout standards mode sets.
    static constexpr int StandardsKeepAliveTimeoutSeconds = 75;
    // Bounds the time a peer that stopped reading holds its connection (a large response or
    // static file, a WebSocket that is sent to): once output waits and not one byte of it
    // has been taken for this many seconds, the connection is closed at once, with an Info
    // line, its queue dropped and its file closed; a slow reader that keeps taking bytes is
    // never cut, however long the whole transfer takes. An idle connection with nothing to
    // send is not affected. 0 (the default) or less leaves it unbounded. Whole seconds on the
    // once-a-second sweep: the close comes N to N + 1 s after the last byte moved. Set before
    // the loop starts or from posted work; open connections follow at once. Standards mode
    // sets StandardsSendTimeoutSeconds.
    void setSendTimeoutSeconds(int seconds);
    // The send timeout in seconds; 0 when unbounded.
    int sendTimeoutSeconds() const { return _settings.deadlines.sendSeconds; }
    // The send timeout standards mode sets.
    static constexpr int StandardsSendTimeoutSeconds = 60;

    // A bound on what all connections together hold in queued output, unparsed input and
    // request bodies, in bytes; 0 (the default) sets none. Past it, a request announcing a
    // body is answered 503 "Service Unavailable", and the connections holding the most are
    // closed, each with a Warning, until the total is back within it. Standards mode sets
    // standardsMemoryBudget(): 1 GiB or a quarter of the physical memory, the smaller.
    void setMemoryBudget(size_t bytes);
    // The memory budget in bytes; 0 when there is none.
    size_t memoryBudget() const { return _settings.memoryBudget; }
    // The budget standards mode sets: 1 GiB or a quarter of the physical memory, the smaller.
    static size_t standardsMemoryBudget();

    // The statistics page "/_stats.html" and its document "/_livestats.js", which list every
    // peer's address, URI and user name. On by default; standards mode turns them off.
    void setStatisticsEnabled(bool enabled);

    // TLS: the listening socket serves https and wss with this PEM certificate chain (the
    // server's certificate first) and PEM private key, TLS 1.2 at least, ALPN "http/1.1".
    // False, with an Error line naming the file and OpenSSL's reason, when either cannot be
    // loaded or they do not match, and when the library was built without OpenSSL; the
    // server then goes on as it was. Call before a start operation; from posted work, a new
    // certificate serves the connections accepted afterwards. Off by default.
    bool setTlsCertificate(const std::string& certificateChainFile,
                           const std::string& privateKeyFile);
    // Whether a certificate has been set.
    bool tlsEnabled() const { return _tls != nullptr; }
    // The oldest TLS version served: "1.2" (the default) or "1.3". False, with an Error line,
    // for any other text or without OpenSSL. Applies to the connections accepted afterwards,
    // whether the certificate is set before or after.
    bool setTlsMinimumVersion(const std::string& version);
    // The ciphers offered: `tls12CipherList` in OpenSSL's cipher-list syntax, for TLS 1.2
    // (e.g. "ECDHE+AESGCM:ECDHE+CHACHA20"), and `tls13CipherSuites` TLS 1.3 suite names joined
    // by colons (e.g. "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256"); an empty text is
    // OpenSSL's default for that version, which is what a server has until this is called.
    // False, with an Error line giving OpenSSL's reason, when either list names no cipher
    // OpenSSL offers, or without OpenSSL; nothing changes then. Like the minimum version, it
    // applies to the connections accepted afterwards.
    bool setTlsCiphers(const std::string& tls12CipherList, const std::string& tls13CipherSuites);
    // Whether the statistics page and document are served.
    bool statisticsEnabled() const { return _settings.statisticsEnabled; }

    // Static files are opened only beneath the static directory: a symbolic link that leads
    // out of it is answered as a missing file. Off by default (links are followed wherever
    // they point); standards mode turns it on.
    void setConfineStaticFiles(bool confine);

    // Behind a reverse proxy that ends TLS, pages reach the browser over https while the
    // connection here is plain: the same-origin check of WebSocket end points then compares
    // the page's "https://" origin with "http://" and refuses it. With this on, a request's
    // Forwarded "proto=" or X-Forwarded-Proto header decides the scheme instead (the last
    // element or item, the one the nearest proxy added; https or http, anything else is
    // ignored). Any client can send these headers, so turn it on only behind a proxy that sets
    // them itself on every request (nginx: `proxy_set_header X-Forwarded-Proto $scheme;`). A
    // connection served over TLS here is https whatever the headers say. Off by default, and
    // standards mode leaves it off: it is a fact about the deployment. Server thread, or
    // before the loop starts.
    void setTrustForwardedProto(bool trust);
    // Whether the forwarded scheme is believed.
    bool trustsForwardedProto() const { return _settings.trustForwardedProto; }
    // Whether static files are confined beneath the static directory.
    bool confineStaticFiles() const { return _settings.confineStaticFiles; }

    // HTTP beyond the classic subset (see kestrune::HttpOptions).
    using HttpOptions = kestrune::HttpOptions;
    // The HTTP options as set.
    const HttpOptions& httpOptions() const { return _settings.http; }
    // Sets HttpOptions::http10.
    void setHttp10Enabled(bool enabled);
    // Sets HttpOptions::honourConnectionClose.
    void setConnectionCloseHonoured(bool honoured);
    // Sets HttpOptions::expectContinue.
    void setExpectContinueEnabled(bool enabled);
    // Sets HttpOptions::chunkedRequests.
    void setChunkedRequestsEnabled(bool enabled);
    // Sets HttpOptions::strictParsing.
    void setStrictRequestParsing(bool strict);
    // Sets HttpOptions::payloadTooLarge413.
    void setPayloadTooLargeStatus(bool enabled);
    // Sets HttpOptions::patch.
    void setPatchEnabled(bool enabled);
    // Sets HttpOptions::handlerErrorsAsBuilt.
    void setHandlerErrorsSentAsBuilt(bool enabled);
    // Sets HttpOptions::allowOrigin ("*" by default; empty in standards mode).
    void setAccessControlAllowOrigin(const std::string& origin);
    // Sets HttpOptions::modernContentTypes.
    void setModernContentTypes(bool enabled);
    // Sets HttpOptions::conditionalRequests.
    void setConditionalRequestsEnabled(bool enabled);
    // Sets HttpOptions::multipartRanges.
    void setMultipartRangesEnabled(bool enabled);

    // Standards mode: the behaviour of a modern, standards-complete server in one call (the
    // README's "Standards mode" lists what it turns on). Every piece it turns on keeps a
    // setting of its own: call this first, then tune the pieces. Off by default.
    void setStandardsMode(bool enabled);
    // Whether standards mode is on.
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
    time_t now() const override { return _clock(); }
    std::shared_ptr<WebSocket::Handler> getWebSocketHandler(const char* endpoint) const override;
    bool isCrossOriginAllowed(const std::string& endpoint) const override;
    std::shared_ptr<Response> handle(const Request& request) override;
    std::string getStatsDocument() const override;
    Server& server() override { return *this; }
    bool deferFlush(Connection* connection) override;
    BufferPool* bufferPool() override { return _bufferPool.get(); }
    void adjustHeldBytes(int64_t delta) override { _heldBytes += delta; }
    bool admitsBody(size_t length) const override;
    Metrics* metrics() override { return _metrics.get(); }
    Logger* accessLogger() override { return _accessLog.get(); }
    std::string getMetricsDocument() override { return metricsText(); }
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
    // Opens a listening socket and watches it; the one path of every kind of socket. False
    // after logging why, with errno from the failed call.
    bool listenOn(const ListenEndpoint& endpoint);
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
    // A connection from a balancer: waits for its PROXY protocol header, or refuses it at once
    // when it comes from outside the trusted networks.
    void awaitProxyHeader(int fd, const SocketAddress& balancer);
    // Readiness of a connection waiting for its header.
    void handleProxyHeader(ProxyHandshake* handshake, uint32_t events);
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
    // Ends a pass's cork: sends what connections deferred during it.
    void flushDeferred();
    void shutdown();
    // Standards mode's part for WebSockets: every WebSocket piece to its standards value, or
    // back to its default.
    void setWebSocketStandards(bool enabled);
    // Sends what connections have queued, without blocking, for at most a fixed total time.
    void sendWhatIsQueued();
    const WebSocketHandlerEntry* findWebSocketEntry(const std::string& endpoint) const;
    // Every HTTP option to its standards value, or back to its default.
    void setHttpStandards(bool enabled);

    std::shared_ptr<Logger> _logger;
    ServerSettings _settings;
    // What the connections hold in all, as they report it, for the memory budget.
    int64_t _heldBytes = 0;
    std::unique_ptr<ConnectionTable> _connections;
    // Whole seconds; the connection table's times and the sweeps read it.
    std::function<time_t()> _clock;
    // Every listening socket, in the order opened; each is its own event data on the epoll
    // set, so each lives at one address for as long as it is open.
    std::vector<std::unique_ptr<ListeningSocket>> _listeners;
    int _epollFd = -1;
    int _eventFd = -1;
    bool _standardsMode = false;
    std::unordered_map<std::string, WebSocketHandlerEntry> _webSocketHandlerMap;
    // The end points registered with a pattern; made by the first one.
    std::unique_ptr<WebSocketRoutes> _webSocketRoutes;
    std::list<std::shared_ptr<PageHandler>> _pageHandlers;
    std::mutex _pendingExecutableMutex;
    std::list<std::function<void()>> _pendingExecutables;
    pid_t _threadId = 0;
    std::atomic<bool> _terminate{false};
    std::atomic<bool> _expectedTerminate{false};
    // While an event pass (or the posted work) runs, connections defer their sends to its end.
    bool _corking = false;
    // Storage of the connections' drained buffers (input, output, header lines).
    std::unique_ptr<BufferPool> _bufferPool;
    std::vector<Connection*> _deferredFlushes;
    // When accepting is paused for want of descriptors or memory.
    std::unique_ptr<AcceptBackoff> _acceptBackoff;
    // Connections from balancers that have not sent their whole PROXY protocol header yet.
    std::unique_ptr<ProxyHandshakes> _proxyHandshakes;
    // Every connection accepted while it is set is served over TLS.
    std::shared_ptr<TlsContext> _tls;
    // TLS1_2_VERSION or TLS1_3_VERSION, as OpenSSL numbers them.
    int _tlsMinimumVersion = 0x0303;
    // setTlsCiphers()'s lists; empty for OpenSSL's defaults.
    std::string _tlsCipherList;
    std::string _tlsCipherSuites;
    // The counters, and what closed connections moved (open ones are asked when the page is
    // rendered).
    std::unique_ptr<Metrics> _metrics;
    uint64_t _closedBytesReceived = 0;
    uint64_t _closedBytesSent = 0;
    std::vector<std::function<void(std::string&)>> _metricsWriters;
    std::shared_ptr<Logger> _accessLog;
};

} // namespace kestrune
