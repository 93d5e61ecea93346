// Session: the server side of one HTTP/2 connection, on libnghttp2's memory interface. Bytes
// the peer sent go in through receive(); what it finds comes out through SessionEvents, one
// request head, its body bytes and its end per stream; responses go in as a status, header
// fields and a BodySource that is asked for the next body bytes whenever flow control lets
// them go; the frames to send come out through send(). Framing, HPACK and flow control are
// nghttp2's; this unit adds the limits a public server needs against floods and the mapping
// of a request's pseudo-header fields. It never touches a socket or a clock: the connection
// that owns it feeds it, drains it and tells it the time. One per connection, server thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct nghttp2_session;

namespace kestrune::http2 {

// The bounds one session enforces; the defaults are those of a production server.
struct Limits {
    // Streams the peer may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS).
    uint32_t maxConcurrentStreams = 100;
    // Bytes of one request's header list, each field counted as name + value + 32 while it is
    // decoded (SETTINGS_MAX_HEADER_LIST_SIZE); a request over it is answered 431.
    uint32_t maxHeaderListSize = 65536;
    // The window the peer may fill on each stream before it hears from us
    // (SETTINGS_INITIAL_WINDOW_SIZE), and on the connection as a whole.
    int32_t streamWindow = 65536;
    int32_t connectionWindow = 1 << 24;
    // CONTINUATION frames after one HEADERS frame before the connection is ended.
    size_t maxContinuations = 8;
    // New streams one receive() may open; more is a reset burst, answered with GOAWAY.
    uint32_t newStreamsPerPass = 200;
    // Per interval: RST_STREAM frames received, RST_STREAM frames the server was made to send,
    // SETTINGS and PING frames received, and frames that carry nothing (DATA without bytes or
    // END_STREAM, empty CONTINUATION). Beyond any of them the connection gets GOAWAY with
    // ENHANCE_YOUR_CALM.
    uint32_t resetsReceivedPerInterval = 200;
    uint32_t resetsSentPerInterval = 100;
    uint32_t controlFramesPerInterval = 1000;
    uint32_t emptyFramesPerInterval = 100;
    int intervalSeconds = 1;
    // RFC 8441: SETTINGS_ENABLE_CONNECT_PROTOCOL is advertised and extended CONNECT requests
    // (with :protocol) are taken; without it nghttp2 resets a request that names :protocol.
    bool enableConnectProtocol = false;
};

// One request field, as decoded; names are lower case on the wire.
struct Field {
    std::string name;
    std::string value;
};

// A request's head: the pseudo-header fields apart, the others in their order, every cookie
// field joined into one with "; " (RFC 9113 section 8.2.3) at the place of the first.
struct RequestHead {
    std::string method;
    std::string scheme;
    std::string authority;
    std::string path;
    // :protocol of an extended CONNECT; empty for a plain request.
    std::string protocol;
    std::vector<Field> fields;
    // Whether the HEADERS frame ended the stream (a request without a body).
    bool endStream = false;
};

// Where the body bytes of one response come from. Asked from inside Session::send() for at
// most `size` bytes; the source stays valid until SessionEvents::onStreamClosed for its
// stream, or until the response ended.
class BodySource {
public:
    struct Pull {
        size_t length = 0;   // bytes written into the buffer
        bool end = false;    // the body is over (after these bytes)
        bool wait = false;   // nothing now: Session::resume() once there is more
        bool failed = false; // the body cannot go on: the stream is reset
    };
    virtual ~BodySource() = default;
    virtual Pull pull(uint8_t* buffer, size_t size) = 0;
};

// What a session finds, reported during receive() (and, for closes, during send()).
class SessionEvents {
public:
    virtual ~SessionEvents() = default;
    // A request's head is complete.
    virtual void onRequest(int32_t stream, RequestHead& head) = 0;
    // Request body bytes, in order.
    virtual void onBody(int32_t stream, const uint8_t* data, size_t size) = 0;
    // The peer ended its side of the stream: the request is complete.
    virtual void onRequestEnd(int32_t stream) = 0;
    // The stream is gone, answered (errorCode 0) or reset by either side; its body source is
    // not asked again.
    virtual void onStreamClosed(int32_t stream, uint32_t errorCode) = 0;
};

// Where send() puts the frames.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Takes the bytes (copying them: they are valid only during the call).
    virtual void put(const uint8_t* data, size_t size) = 0;
};

class Session {
public:
    Session(SessionEvents& events, const Limits& limits);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Queues the server's SETTINGS; false when nghttp2 could not be set up (failure() says).
    bool start();
    // The same after an HTTP/1.1 "Upgrade: h2c": `settings` is the request's HTTP2-Settings
    // value, decoded from base64url, and stream 1 is the upgraded request, already complete; its
    // head is reported by the caller, not here.
    bool startUpgraded(const uint8_t* settings, size_t size, bool headRequest);

    // Feeds what the peer sent; false once the session has failed (failure() says why, and
    // nothing more is fed). `now` drives the per-interval flood counters.
    bool receive(const uint8_t* data, size_t size, time_t now);
    // Hands frames to `sink` until nghttp2 has none or `most` bytes have gone (the last frame
    // may go past it); the count handed over.
    size_t send(FrameSink& sink, size_t most);
    // Whether frames are waiting for send().
    bool wantsWrite() const;
    // False once the session is over on both sides: the connection may close once sent.
    bool alive() const;

    // The response to `stream`: status and fields (connection-specific ones are dropped,
    // names lower-cased), then the body from `body`, or none when it is null. False when the
    // stream is gone or nghttp2 refused.
    bool respond(int32_t stream, int status, const std::vector<Field>& fields, BodySource* body);
    // An interim response (100 Continue) before the final one.
    bool interim(int32_t stream, int status);
    // A body source that said `wait` has more.
    void resume(int32_t stream);
    // The DATA bytes flow control lets go on `stream` now (the stream's and the connection's
    // windows); 0 for a stream that is gone.
    size_t sendWindow(int32_t stream) const;
    // Resets one stream (RST_STREAM with `errorCode`).
    void reset(int32_t stream, uint32_t errorCode);
    // Ends the session at once: GOAWAY with `errorCode`, every stream dropped.
    void terminate(uint32_t errorCode);
    // Graceful end: GOAWAY naming the last stream taken; the open ones may finish.
    void shutdown();

    // Whether the session failed (a protocol error, a flood, nghttp2 out of memory).
    bool failed() const { return _failed; }
    const std::string& failure() const { return _failure; }
    // The GOAWAY code sent, if any.
    uint32_t goAwayCode() const { return _goAwayCode; }
    // Streams open now (requests not yet answered in full).
    size_t openStreams() const { return _incoming.size(); }
    // The bytes nghttp2 holds for this session (its streams, HPACK tables, queued frames).
    size_t memory() const { return _memory; }
    // Counters since the start, for logs and tests.
    struct Counters {
        uint64_t streams = 0;
        uint64_t resetsReceived = 0;
        uint64_t resetsSent = 0;
        uint64_t oversizeHeads = 0;
    };
    const Counters& counters() const { return _counters; }

private:
    struct Incoming {
        RequestHead head;
        size_t listSize = 0;
        bool oversize = false;
        bool reported = false;
        std::vector<std::string> cookies;
        size_t cookieAt = 0;
    };
    struct Interval {
        time_t start = 0;
        uint32_t resetsReceived = 0;
        uint32_t resetsSent = 0;
        uint32_t controlFrames = 0;
        uint32_t emptyFrames = 0;
    };

    bool create();
    bool submitSettings();
    void fail(uint32_t code, std::string reason);
    // Counts one event against its bound for the interval; false (and the session ended)
    // past it.
    bool count(uint32_t Interval::*counter, uint32_t bound, const char* what);
    void completeHead(int32_t stream, Incoming& incoming);

    friend struct SessionCallbacks;

    SessionEvents& _events;
    Limits _limits;
    nghttp2_session* _session = nullptr;
    std::unordered_map<int32_t, Incoming> _incoming;
    Interval _interval;
    uint32_t _newStreamsThisPass = 0;
    // RST_STREAM frames asked for by reset() and not sent yet: they are the application's, not
    // the peer's doing, and are not counted against it.
    uint32_t _resetsAsked = 0;
    bool _failed = false;
    std::string _failure;
    uint32_t _goAwayCode = 0;
    bool _goAwaySent = false;
    size_t _memory = 0;
    Counters _counters;
};

} // namespace kestrune::http2
