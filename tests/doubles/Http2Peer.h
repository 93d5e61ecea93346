// Http2Peer: the client end of an HTTP/2 connection for tests and fuzzers, on libnghttp2's
// client session: it sends requests, takes the server's bytes and keeps what each stream got
// back. For the attacks a well-behaved client never sends, rawFrame() and headerBlock() build
// frames by hand. Memory only, one thread; built only with HTTP/2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct nghttp2_session;
struct nghttp2_hd_deflater;

namespace kestrune::doubles {

class Http2Peer {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;

    struct Stream {
        int status = 0;
        // Interim (1xx) statuses, in order.
        std::vector<int> interim;
        Fields headers;
        std::string body;
        bool closed = false;
        uint32_t errorCode = 0;
        bool reset = false;
    };

    struct Options {
        // The windows this client grants the server.
        int32_t streamWindow = 65535;
        int32_t connectionWindow = 65535;
        // Window updates only through consume(): a reader that stops reading.
        bool autoWindow = true;
        // No client session at all: the preface, an empty SETTINGS and then only raw frames
        // go out, and the server's frames are only walked (GOAWAY, RST_STREAM, HEADERS counted).
        bool raw = false;
    };

    Http2Peer();
    explicit Http2Peer(const Options& options);
    ~Http2Peer();
    Http2Peer(const Http2Peer&) = delete;
    Http2Peer& operator=(const Http2Peer&) = delete;

    // A request; the stream id. :scheme is https unless given in `fields`.
    int32_t request(const std::string& method, const std::string& path, Fields fields = {},
                    std::string body = {}, const std::string& authority = "localhost");
    // A request of exactly these fields, pseudo-header fields included (none added), whose
    // stream stays open for send() and end(): an extended CONNECT, or a malformed one.
    int32_t openStream(const Fields& fields);
    // RFC 8441's extended CONNECT for a WebSocket at `path`, version 13, and `fields` besides.
    int32_t connectWebSocket(const std::string& path, Fields fields = {},
                             const std::string& authority = "localhost",
                             const std::string& scheme = "https");
    // DATA on an open stream, and its END_STREAM once what was given has gone.
    void send(int32_t stream, std::string_view bytes);
    void end(int32_t stream);
    // Bytes for the server: what the session wants to send, then anything queued raw.
    std::string output();
    // The server's bytes; false once the client session found a protocol error in them.
    bool input(std::string_view bytes);
    void resetStream(int32_t stream, uint32_t code = 8 /* CANCEL */);
    // After sending an "Upgrade: h2c" request itself: the client session takes stream 1 as
    // that request. Returns the HTTP2-Settings value (base64url) to send with it, the
    // settings this peer submitted.
    std::string upgrade();
    void ping();
    // Takes the body bytes of a stream the client session holds without granting more
    // window (no automatic WINDOW_UPDATE): grants them now.
    void consume(int32_t stream, size_t bytes);

    const Stream& stream(int32_t id) { return _streams[id]; }
    std::map<int32_t, Stream>& streams() { return _streams; }
    bool goAwayReceived() const { return _goAway; }
    uint32_t goAwayCode() const { return _goAwayCode; }
    int32_t goAwayLastStream() const { return _goAwayLastStream; }
    // HEADERS frames received (raw mode), by stream.
    std::map<int32_t, size_t>& headersFrames() { return _headersFrames; }
    // The server's SETTINGS as received (id to value).
    const std::map<int32_t, uint32_t>& serverSettings() const { return _settings; }
    // RST_STREAM frames received.
    size_t resetsReceived() const { return _resets; }

    // Frames by hand, queued after what the session sends.
    void rawFrame(uint8_t type, uint8_t flags, int32_t stream, std::string_view payload);
    // A header block encoded with this peer's own HPACK encoder (not the session's).
    std::string headerBlock(const Fields& fields);
    // The 24-byte connection preface.
    static std::string preface();

private:
    friend struct Http2PeerCallbacks;
    nghttp2_session* _session = nullptr;
    nghttp2_hd_deflater* _deflater = nullptr;
    std::map<int32_t, Stream> _streams;
    std::map<int32_t, std::string> _bodies;
    std::map<int32_t, size_t> _bodySent;
    // Streams whose body is still being given (send()), and whether end() came.
    std::map<int32_t, bool> _open;
    std::map<int32_t, uint32_t> _settings;
    std::string _raw;
    bool _goAway = false;
    uint32_t _goAwayCode = 0;
    int32_t _goAwayLastStream = 0;
    size_t _resets = 0;
    std::map<int32_t, size_t> _headersFrames;
    // Raw mode: the server's bytes not yet walked.
    std::string _pendingInput;
    Options _options;
};

} // namespace kestrune::doubles
