// ServerImpl: the view of the Server that a connection holds (by reference; the Server owns
// every connection). Not for applications; every operation runs on the server thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "kestrune/Request.h"
#include "kestrune/Response.h"
#include "kestrune/SocketAddress.h"
#include "kestrune/WebSocket.h"

namespace kestrune {

class BufferPool;
class Connection;
class Server;

// HTTP beyond the classic subset. Each piece is off by default and on in standards mode
// (the README's "Standards mode" section describes each); read by every new request.
struct HttpOptions {
    // "HTTP/1.0" requests are served: kept alive only when they ask for it, and a chunked
    // response goes to them unframed, ended by closing the connection.
    bool http10 = false;
    // A request's "Connection: close" is honoured: the answer says "Connection: close" and
    // the connection closes once it has left.
    bool honourConnectionClose = false;
    // "Expect: 100-continue" gets "100 Continue" before the body is read, or 413 when the
    // announced body is over the client buffer size; other expectations get 417.
    bool expectContinue = false;
    // Request bodies in chunked transfer coding are decoded (extensions skipped, trailers
    // read and dropped), within the client buffer size.
    bool chunkedRequests = false;
    // Obsolete line folding, NUL and other control characters in the head, and
    // Content-Length together with Transfer-Encoding are refused with 400; every refused
    // head is logged at Warning.
    bool strictParsing = false;
    // A body over the client buffer size is answered 413 instead of 400.
    bool payloadTooLarge413 = false;
    // PATCH requests reach the page handlers as Request::Verb::Patch.
    bool patch = false;
    // A handler's response with an error status is sent as built (status, headers, body)
    // instead of the error page; Response::error and Response::notFound keep the page.
    bool handlerErrorsAsBuilt = false;
    // The value of "Access-Control-Allow-Origin" on every response; empty leaves it out.
    std::string allowOrigin = "*";
    // Static files and embedded resources are typed from a table of current web types,
    // unknown extensions as application/octet-stream instead of text/html.
    bool modernContentTypes = false;
    // Static files carry a strong ETag; If-None-Match and If-Modified-Since are answered
    // 304, and files meant not to be kept are sent "Cache-Control: no-cache" instead.
    bool conditionalRequests = false;
    // A request for several ranges is answered with one multipart/byteranges body.
    bool multipartRanges = false;
    // An HTTP/1.1 request without a Host line, and any request with two, is refused with 400.
    bool requireHost = false;
    // A target in absolute form ("http://host/path") is served as its path, the host taken
    // from it; else CrackedUri refuses it.
    bool absoluteForm = false;
    // Ranges as RFC 9110 reads them: none satisfiable ("1000-" on 1000 bytes, "-0") is 416
    // with "Content-Range: bytes */N"; an invalid header is ignored (the whole file).
    bool rangeNotSatisfiable = false;
    // Error pages say "Content-Type: text/html; charset=utf-8" and open with an HTML5 doctype.
    bool modernErrorPages = false;
    // A page handler's MalformedUri (a bad escape such as "%ZZ") is answered 400, not 500.
    bool malformedUriBadRequest = false;
    // A WebSocket upgrade in an HTTP/1.0 request, or with a body, is refused with 400.
    bool strictUpgrade = false;
    // HTTP/2 over TLS: ALPN offers h2, then http/1.1. Needs libnghttp2 built in.
    bool http2 = false;
    // HTTP/2 on plaintext connections that open with its preface (prior knowledge).
    bool h2c = false;
    // A plaintext HTTP/1.1 request with "Upgrade: h2c" and HTTP2-Settings switches the
    // connection to HTTP/2 (101), its answer on stream 1. Apart from h2c: a proxy that passes
    // Upgrade on without knowing it would hand the server a stream it cannot read.
    bool h2cUpgrade = false;
};

// The bounds of each HTTP/2 connection, read when it starts.
struct Http2Limits {
    // Streams a client may have open at once.
    uint32_t maxConcurrentStreams = 100;
    // Bytes of one request's header list, each field counted as name + value + 32; a bigger
    // one is answered 431.
    uint32_t maxHeaderListSize = 65536;
    // Request body bytes a client may send on a stream before the server grants more.
    int32_t streamWindow = 65536;
    // The same for all streams of the connection together.
    int32_t connectionWindow = 1 << 24;
    // New streams one read may open; beyond it the connection gets GOAWAY
    // (ENHANCE_YOUR_CALM), as it does beyond either bound below.
    uint32_t newStreamsPerRead = 200;
    // RST_STREAM frames a client may send per second.
    uint32_t resetsReceivedPerSecond = 200;
    // RST_STREAM frames a client may make the server send per second (malformed requests,
    // frames on closed streams).
    uint32_t resetsSentPerSecond = 100;
};

// Seconds allowed for each phase of a request, and for output to wait without moving; 0 leaves
// it unbounded. The server keeps one, set through its timeout setters.
struct DeadlineSettings {
    // From the first byte of a request head to its end.
    int headerSeconds = 0;
    // From the end of the head to the end of the body.
    int bodySeconds = 0;
    // Between the end of a response and the next request's first byte.
    int idleSeconds = 0;
    // While output waits (queued bytes, the rest of a static file), with not one byte of it
    // taken by the peer: HTTP responses and WebSocket sends alike.
    int sendSeconds = 0;

    // Whether any deadline is set.
    bool any() const {
        return headerSeconds > 0 || bodySeconds > 0 || idleSeconds > 0 || sendSeconds > 0;
    }
};

// The settings a connection reads live, each time it needs one, so a change made from posted
// work reaches the connections already open. Owned by the server (or a test's stand-in); the
// Server's setters are the way to change them.
struct ServerSettings {
    // Seconds a connection may stay open without sending a byte, by default.
    static constexpr int DefaultLameConnectionTimeoutSeconds = 10;
    // Bytes one connection may hold queued or buffered, by default: 16 MiB.
    static constexpr size_t DefaultClientBufferSize = 16u * 1024u * 1024u;
    // Pending connections the kernel queues before accept(), by default.
    static constexpr int DefaultListenBacklog = 5;
    // The largest WebSocket message with full framing, by default: 16 MiB.
    static constexpr size_t DefaultWebSocketMaxMessageSize = 16u * 1024u * 1024u;
    // The most bytes a compressed WebSocket message may inflate to, by default: what the
    // classic framing can deliver uncompressed (16 KiB pending plus one 16 KiB read).
    static constexpr size_t DefaultWebSocketMaxInflatedSize = 32u * 1024u;
    // The same bound in standards mode: 1 MiB. A deflate stream inflates up to about 1,000
    // times, so a 16 MiB bound let a 15 KB frame cost 16 MiB per recipient; 1 MiB keeps the
    // cost of such a frame at that, and still holds every message of the conformance suite's
    // compression groups (at most 256 KiB) and far more text than a chat or game sends.
    static constexpr size_t StandardsWebSocketMaxInflatedSize = 1024u * 1024u;
    // Seconds to wait for the client's close frame after sending one, by default.
    static constexpr int DefaultWebSocketCloseTimeoutSeconds = 5;

    // The static file root; empty when none is set.
    std::string staticPath;
    // Seconds a connection may stay open without sending a byte.
    int lameConnectionTimeoutSeconds = DefaultLameConnectionTimeoutSeconds;
    // Unanswered TCP keep-alive probes before a connection is dropped; 0 turns probing off.
    int maxKeepAliveDrops = 0;
    // The bound on each connection's queued output and buffered input, in bytes.
    size_t clientBufferSize = DefaultClientBufferSize;
    // Whether permessage-deflate is offered.
    bool perMessageDeflateEnabled = false;
    // Backlog of the listening socket.
    int listenBacklog = DefaultListenBacklog;
    // The statistics page and its document.
    bool statisticsEnabled = true;
    // Static files only beneath the static directory.
    bool confineStaticFiles = false;
    // HTTP beyond the classic subset.
    HttpOptions http;
    // The bounds of each HTTP/2 connection.
    Http2Limits http2Limits;
    // RFC 6455 fragmented messages, up to webSocketMaxMessageSize (bounded by the client
    // buffer size).
    bool webSocketFullFraming = false;
    // The largest message with full framing, in bytes.
    size_t webSocketMaxMessageSize = DefaultWebSocketMaxMessageSize;
    // The most bytes a compressed message may inflate to (never more than the largest message
    // nor the client buffer size); beyond it the connection closes (1009 with the close
    // handshake).
    size_t webSocketMaxInflatedSize = DefaultWebSocketMaxInflatedSize;
    // Text messages are checked to be UTF-8.
    bool webSocketUtf8Validation = false;
    // Close frames are answered, and the connection waits for the client's.
    bool webSocketCloseHandshake = false;
    // Seconds to wait for the client's close frame.
    int webSocketCloseTimeoutSeconds = DefaultWebSocketCloseTimeoutSeconds;
    // permessage-deflate parameters are negotiated, not only accepted as offered.
    bool perMessageDeflateNegotiation = false;
    // Seconds between pings to an idle WebSocket; 0 sends none.
    int webSocketPingIntervalSeconds = 0;
    // Deadlines for slow peers: request head, request body, keep-alive idle, stalled output.
    DeadlineSettings deadlines;
    // The bound on what all connections hold together, in bytes; 0 sets none.
    size_t memoryBudget = 0;
    // The scheme a proxy names in Forwarded or X-Forwarded-Proto is the pages' scheme.
    bool trustForwardedProto = false;
    // A plain HTTP request sent to the TLS port is answered with a 400 page in plain text
    // before the connection closes, instead of the close alone.
    bool answerPlainHttpOnTls = false;
    // An exception from a WebSocket handler or from posted work is caught and logged at Error
    // ("handler error: "): that WebSocket is closed with 1011, that work dropped, and the loop
    // goes on. Otherwise it leaves loop().
    bool catchHandlerErrors = false;
    // IPv6 listening sockets serve IPv6 clients only; by default "::" serves IPv4 ones too.
    bool ipv6Only = false;
    // The balancers that speak the PROXY protocol: when any is named, every TCP connection
    // must come from one of these networks and open with a header naming its client; empty
    // (the default) reads no header.
    std::vector<Network> proxyProtocolNetworks;
};

// What a connection needs from its server, as an interface so connections can be tested
// against a fake. Server implements it privately.
class ServerImpl {
public:
    virtual ~ServerImpl() = default;

    // Called by a connection while it is destroyed: forget it and drop it from epoll.
    virtual void remove(Connection* connection) = 0;
    // Wake the connection when its socket can take more output; false (logged) on failure.
    virtual bool subscribeToWriteEvents(Connection* connection) = 0;
    // Stop waking it for output; false (logged) on failure.
    virtual bool unsubscribeFromWriteEvents(Connection* connection) = 0;
    // The settings, read live.
    virtual const ServerSettings& settings() const = 0;
    // The server's clock in whole seconds: the sweeps and every connection deadline read it
    // (tests replace it).
    virtual time_t now() const = 0;
    // The static file root; empty when none is set.
    const std::string& getStaticPath() const { return settings().staticPath; }
    // The bound on each connection's queued output and buffered input, in bytes.
    size_t clientBufferSize() const { return settings().clientBufferSize; }
    // The handler registered for this end point, or null.
    virtual std::shared_ptr<WebSocket::Handler> getWebSocketHandler(const char* endpoint) const = 0;
    // Whether the end point accepts pages of other origins.
    virtual bool isCrossOriginAllowed(const std::string& endpoint) const = 0;
    // Asks the page handlers in order; Response::unhandled() when none answers.
    virtual std::shared_ptr<Response> handle(const Request& request) = 0;
    // The script the statistics page loads: every connection's state.
    virtual std::string getStatsDocument() const = 0;
    // Returns on the server thread; elsewhere logs at Severe and throws std::runtime_error,
    // naming the operation (by default the calling function) and the way out, execute().
    virtual void checkThread(const char* operation = __builtin_FUNCTION()) const = 0;
    // The application's Server, handed to page handlers as Request::server(); the connection
    // reads nothing through it.
    virtual Server& server() = 0;
    // Asks for the connection's flushDeferred() at the end of the current event pass, so that
    // what several handler calls queue on it leaves in one send. False when there is no pass
    // to wait for: the connection then sends at once.
    virtual bool deferFlush(Connection* connection) {
        (void)connection;
        return false;
    }
    // Storage for connection buffers while they are empty, shared by the server's
    // connections; null when there is none (every connection then allocates its own).
    virtual BufferPool* bufferPool() { return nullptr; }
    // The bytes a connection holds in its buffers and request body changed by `delta`; the
    // server keeps the total for its memory budget.
    virtual void adjustHeldBytes(int64_t delta) { (void)delta; }
    // False when a request body of `length` more bytes would take the server past its memory
    // budget: the request is then refused.
    virtual bool admitsBody(size_t length) const {
        (void)length;
        return true;
    }
};

} // namespace kestrune
