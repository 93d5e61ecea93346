// ServerOptions: every setting of a Server in one value, grouped by what it governs. The
// application fills one (starting from ServerOptions::standards() for a server that strangers
// reach, or from a default-constructed one for the classic behaviour) and hands it to
// Server::configure(), which checks all of it before changing anything. A plain value: copy
// it, keep it, build it on any thread; only configure() must run on the server thread (or
// before the loop starts).
//
// Adding a setting is a change in three places: the field here, with its default in place and
// a one-line comment; its value in standards() (ServerOptions.cpp) when standards mode governs
// it; and its row in the server's option table (server/OptionTable.cpp), which gives its log
// line and when a change takes effect. The README's settings table is checked against that
// table by a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrune/SocketAddress.h"

namespace kestrune {

// HTTP behaviour, static files and the built-in pages. Read by every new request.
struct HttpOptions {
    // The directory static files are served from; empty serves none.
    std::string staticPath;
    // "HTTP/1.0" requests are served (else 501): kept alive only when they ask for it, and a
    // chunked response goes to them unframed, ended by closing the connection.
    bool http10 = false;
    // A request's "Connection: close" is honoured: the answer says so and the connection
    // closes once it has left.
    bool honourConnectionClose = false;
    // "Expect: 100-continue" gets "100 Continue" before the body is read, or 413 when the
    // announced body is over the client buffer size; other expectations get 417.
    bool expectContinue = false;
    // Request bodies in chunked transfer coding are decoded, within the client buffer size.
    bool chunkedRequests = false;
    // Obsolete line folding, control characters in the head, and Content-Length together with
    // Transfer-Encoding are refused with 400, each refused head logged at Warning.
    bool strictParsing = false;
    // A body over the client buffer size is answered 413 instead of 400.
    bool payloadTooLarge413 = false;
    // PATCH requests reach the page handlers as Request::Verb::Patch (else 400).
    bool patch = false;
    // A handler's response with an error status is sent as built instead of the error page.
    bool handlerErrorsAsBuilt = false;
    // The value of "Access-Control-Allow-Origin" on every response; empty leaves it out.
    std::string allowOrigin = "*";
    // Static files and embedded resources are typed from a table of current web types.
    bool modernContentTypes = false;
    // Static files carry a strong ETag, and If-None-Match / If-Modified-Since get 304.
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
    // "/_stats.html" and "/_livestats.js", which list every peer, are served.
    bool statisticsEnabled = true;
    // Static files are opened only beneath staticPath: a link leading out of it is a 404.
    bool confineStaticFiles = false;
    // Behind a proxy that ends TLS: a request's Forwarded "proto=" or X-Forwarded-Proto names
    // the pages' scheme for the WebSocket origin check. Only behind a proxy that sets it.
    bool trustForwardedProto = false;
};

// WebSocket behaviour, read when a connection upgrades (the close timeout and the ping
// interval: whenever they are needed).
struct WebSocketOptions {
    // permessage-deflate is accepted when a client offers it.
    bool perMessageDeflate = false;
    // permessage-deflate parameters are negotiated per RFC 7692 instead of ignored.
    bool perMessageDeflateNegotiation = false;
    // RFC 6455 framing in full: fragments, frames of any size up to maxMessageSize, the
    // masking, control-frame, reserved-bit and opcode rules (close 1002).
    bool fullFraming = false;
    // The largest message under full framing, reassembled or inflated (close 1009 beyond it);
    // never more than limits.clientBufferSize.
    size_t maxMessageSize = 16u * 1024u * 1024u;
    // The most bytes a compressed message may inflate to (never more than maxMessageSize nor
    // limits.clientBufferSize); beyond it the connection closes (1009 with the close
    // handshake). By default what the classic framing delivers uncompressed.
    size_t maxInflatedSize = 32u * 1024u;
    // Text messages and close reasons must be UTF-8 (close 1007).
    bool utf8Validation = false;
    // Close frames are answered and sent with status codes, 1001 to all at shutdown.
    bool closeHandshake = false;
    // Seconds a client has to answer the server's close frame.
    int closeTimeoutSeconds = 5;
    // Seconds a WebSocket may be idle before it is pinged (and dropped when no pong comes
    // within as long again); 0 never pings.
    int pingIntervalSeconds = 0;
    // RFC 8441: the WebSocket end points are offered on HTTP/2 connections too, as extended
    // CONNECT streams (SETTINGS_ENABLE_CONNECT_PROTOCOL); only where http.http2 or http.h2c
    // serves HTTP/2, and only when an end point is registered.
    bool overHttp2 = false;
};

// Deadlines, in whole seconds, checked once a second; 0 leaves a phase unbounded.
struct TimeoutOptions {
    // A connection that has sent no byte at all is closed after this long.
    int lameConnectionSeconds = 10;
    // A request head must be complete this long after its first byte (else 408 and close).
    int requestHeaderSeconds = 0;
    // A request body must be complete this long after its head (else 408 and close), and a
    // fragmented WebSocket message this long after its first fragment (else close 1008).
    int requestBodySeconds = 0;
    // A keep-alive connection waiting for its next request is closed after this long.
    int keepAliveSeconds = 0;
    // A connection whose waiting output could not be handed to the kernel by one more byte for
    // this long is closed (as nginx's send_timeout: a reader that leaves the socket buffers
    // full is cut too, however it trickles).
    int sendSeconds = 0;
    // Above 0: TCP keep-alive probes every second after a second idle, the connection dropped
    // after this many unanswered probes.
    int maxKeepAliveDrops = 0;
};

// Bounds on what connections may hold.
struct LimitOptions {
    // Bytes one connection may hold in queued output, and the largest request body.
    size_t clientBufferSize = 16u * 1024u * 1024u;
    // Pending connections the kernel queues before accept() (it caps them at somaxconn).
    int listenBacklog = 5;
    // Connections one client address (IPv4 or IPv6) may have open at once, as nginx's
    // limit_conn; more are closed as they are accepted. 0 sets no bound.
    size_t connectionsPerAddress = 0;
    // Connections one client address may have still opening (accepted, and not one byte of a
    // request received yet: a TLS handshake, or a client that has sent nothing); more are
    // closed as they are accepted. 0 sets no bound.
    size_t openingPerAddress = 0;
    // Bytes all connections together may hold in output, input, bodies (chunked ones as they
    // are decoded) and WebSocket messages being reassembled or inflated; 0 sets no bound. Past
    // it, requests with a body get 503, inflated messages 1013, and the biggest holders are
    // closed.
    size_t memoryBudget = 0;
};

// Response bodies compressed with gzip or br for clients that accept it.
struct CompressionOptions {
    // The bodies of compressible types (text, JSON, JavaScript, SVG, wasm...) are coded as
    // the client's Accept-Encoding prefers, and such answers carry "Vary: Accept-Encoding".
    bool enabled = false;
    // With compression enabled, handlers' answers are coded too, not only static files.
    bool dynamic = true;
    // zlib's level, 1 (fastest) to 9 (smallest).
    int gzipLevel = 6;
    // brotli's quality, 0 (fastest) to 11 (smallest).
    int brotliQuality = 4;
    // Bodies of known length below this stay as they are: coding them gains nothing.
    size_t minimumSize = 1024;
    // Static files larger than this go out as they are unless a precompressed sibling
    // ("name.br", "name.gz") is there.
    size_t staticMaximumSize = size_t(16) << 20;
    // Static files: a precompressed sibling not older than the file is served in its place.
    bool precompressedFiles = true;
};

// 127.0.0.0/8 and ::1: the peers on this machine.
std::vector<Network> loopbackNetworks();

// The Prometheus metrics page.
struct MetricsOptions {
    // Whether the page is served.
    bool enabled = false;
    // Where it is served, when no page handler and no static file answer that path first.
    std::string path = "/metrics";
    // Peers allowed to read it; others are answered as if it were not there. Connections
    // over a Unix-domain socket are always allowed. Loopback only by default.
    std::vector<Network> allowedNetworks = loopbackNetworks();
};

// The access log's lines (Server::setAccessLogger names where they go).
struct AccessLogOptions {
    // JSON objects instead of the Combined Log Format.
    bool json = false;
};

// The bounds of each HTTP/2 connection, read when it starts.
struct Http2Options {
    // Streams a client may have open at once.
    uint32_t maxConcurrentStreams = 100;
    // Bytes of one request's header list, each field counted as name + value + 32; a bigger
    // one is answered 431.
    uint32_t maxHeaderListSize = 65536;
    // Request body bytes a client may send on a stream before the server grants more.
    int32_t streamWindow = 65536;
    // Request body bytes a client may send on the connection before the server grants more.
    int32_t connectionWindow = 1 << 24;
    // New streams one read may open; beyond it the connection gets GOAWAY.
    uint32_t newStreamsPerRead = 200;
    // Resets a client may send per second; beyond it the connection gets GOAWAY.
    uint32_t resetsReceivedPerSecond = 200;
    // Resets a client may cause per second; beyond it the connection gets GOAWAY.
    uint32_t resetsSentPerSecond = 100;
};

// What happens to exceptions from the application's code.
struct HandlerOptions {
    // An exception from a WebSocket handler or from posted work is caught and logged at Error
    // ("handler error: "): that WebSocket is closed with 1011, that work dropped, and the loop
    // goes on. Otherwise it leaves loop().
    bool catchErrors = false;
};

// The listening sockets.
struct ListenOptions {
    // IPv6 listening sockets serve IPv6 clients only; by default "::" serves IPv4 ones too.
    bool ipv6Only = false;
    // TCP listening sockets are opened with SO_REUSEPORT, so that several servers (threads or
    // processes of the same user, each with this on) share a port and the kernel spreads new
    // clients over them. Off: a port in use is a start failure.
    bool reusePort = false;
    // The balancers that speak the PROXY protocol: when any is named, every TCP connection
    // must come from one of these networks and open with a header naming its client; empty
    // (the default) reads no header.
    std::vector<Network> proxyProtocolNetworks;
};

// TLS for the listening socket: https and wss. Needs a library built with OpenSSL.
struct TlsOptions {
    // PEM certificate chain, the server's certificate first; empty serves plain HTTP.
    std::string certificateChainFile;
    // PEM private key of that certificate.
    std::string privateKeyFile;
    // The oldest TLS version served: "1.2" or "1.3".
    std::string minimumVersion = "1.2";
    // A plain HTTP request sent to the TLS port gets a 400 page in plain text before the
    // connection closes, instead of the close alone.
    bool answerPlainHttp = false;
    // TLS 1.2 ciphers in OpenSSL's cipher-list syntax; empty is OpenSSL's default.
    std::string tls12CipherList;
    // TLS 1.3 suite names joined by colons; empty is OpenSSL's default.
    std::string tls13CipherSuites;
};

// Every setting of a Server. Default-constructed: the classic behaviour.
struct ServerOptions {
    // HTTP, static files and the built-in pages.
    HttpOptions http;
    // WebSocket framing, extensions and timers.
    WebSocketOptions webSocket;
    // Deadlines for slow or silent peers.
    TimeoutOptions timeouts;
    // What connections may hold.
    LimitOptions limits;
    // How the listening sockets are opened.
    ListenOptions listen;
    // The bounds of each HTTP/2 connection.
    Http2Options http2;
    // Exceptions from handlers and posted work.
    HandlerOptions handlers;
    // Response compression.
    CompressionOptions compression;
    // The metrics page.
    MetricsOptions metrics;
    // The access log's format.
    AccessLogOptions accessLog;
    // TLS, off while no certificate is named.
    TlsOptions tls;

    // `base` with everything standards mode governs set to its standards value (the README's
    // settings table lists them): a modern, standards-complete server that strangers may
    // reach. What standards mode does not govern (static path, TLS files, ...) is kept.
    static ServerOptions standards(ServerOptions base = ServerOptions());
    // The memory budget standards mode sets: 1 GiB or a quarter of the physical memory,
    // whichever is smaller.
    static size_t standardsMemoryBudget();
};

} // namespace kestrune
