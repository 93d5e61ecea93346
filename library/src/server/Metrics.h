// Metrics: the server's counters, and their rendering in the Prometheus text exposition
// format (version 0.0.4). Owned by the Server; counted and rendered on the server thread
// only, so a count is a plain increment of a fixed slot: no lock, no atomic, no allocation.
// What the server knows at any moment anyway (open connections, held bytes, bytes moved)
// is not counted but read when the page is rendered and handed in as Gauges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrune/MetricsPage.h"
#include "kestrune/Request.h"

namespace kestrune::server {

// The metrics page's media type: the text exposition format, version 0.0.4.
inline constexpr char MetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// Why a connection ended.
enum class CloseReason : uint8_t {
    // Its peer ended it, or the server after an answer that closes.
    Normal,
    // A socket error, or a peer that broke the protocol (TLS included).
    Error,
    // A deadline passed (the timeout kinds are counted apart).
    Timeout,
    // Closed to bring the server back within its memory budget.
    MemoryBudget,
    // The server stopped.
    Shutdown,
    Count
};

// Which deadline fired.
enum class TimeoutKind : uint8_t {
    Lame,
    RequestHead,
    RequestBody,
    KeepAlive,
    Send,
    WebSocketClose,
    WebSocketPing,
    Count
};

// WebSocket message kinds, by opcode.
enum class MessageKind : uint8_t { Text, Binary, Ping, Pong, Close, Count };

// The slot of an enumerated value in the counters' arrays.
template <typename E>
constexpr size_t metricSlot(E value) {
    return static_cast<size_t>(value);
}

class Metrics {
public:
    // Upper bounds of the request duration histogram, in seconds (the +Inf bucket follows).
    static constexpr double DurationBuckets[] = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                 0.25,  0.5,   1,    2.5,   5,    10};
    static constexpr size_t BucketCount = sizeof(DurationBuckets) / sizeof(DurationBuckets[0]);

    // What the server reads at render time.
    struct Gauges {
        size_t connectionsOpen = 0;
        uint64_t bytesReceived = 0;
        uint64_t bytesSent = 0;
        int64_t heldBytes = 0;
        size_t memoryBudget = 0;
        uint64_t logLinesDropped = 0;
    };

    void connectionAccepted() { ++_accepted; }
    void connectionClosed(CloseReason reason) { ++_closed[metricSlot(reason)]; }
    void timeout(TimeoutKind kind) { ++_timeouts[metricSlot(kind)]; }
    // One completed HTTP answer: its request's method, the status sent, the bytes of request
    // (head and body) and of response (as produced, head included), and how long it took
    // from the request's first byte to the answer's last.
    void response(Request::Verb verb, int status, uint64_t requestBytes, uint64_t responseBytes,
                  double seconds);
    void webSocketOpened() { ++_webSocketsOpen; }
    void webSocketClosed() { --_webSocketsOpen; }
    void messageReceived(MessageKind kind) { ++_messagesIn[metricSlot(kind)]; }
    void messageSent(MessageKind kind) { ++_messagesOut[metricSlot(kind)]; }
    void tlsHandshake(bool succeeded) { ++(succeeded ? _tlsHandshakes : _tlsFailures); }
    void memoryRefusal() { ++_memoryRefusals; }
    void acceptBackoff() { ++_acceptBackoffs; }
    // A body compressed on the fly: the coding ("gzip" = 0, "br" = 1), bytes in and out.
    void compressed(int coding, uint64_t bytesIn, uint64_t bytesOut);
    // A precompressed file served in place of the original.
    void precompressedServed(int coding) { ++_precompressed[coding & 1]; }

    // The whole page, appended to `page`.
    void render(const Gauges& gauges, std::string& page) const;

    // Lookups for tests.
    uint64_t responses(Request::Verb verb, int statusClass) const;
    uint64_t closed(CloseReason reason) const { return _closed[metricSlot(reason)]; }
    uint64_t timeouts(TimeoutKind kind) const { return _timeouts[metricSlot(kind)]; }
    uint64_t accepted() const { return _accepted; }

private:
    // Request::Verb runs from Invalid (0) to Patch (8).
    static constexpr size_t VerbSlots = 9;
    // 1xx to 5xx, and anything else.
    static constexpr size_t StatusSlots = 6;

    uint64_t _accepted = 0;
    uint64_t _closed[metricSlot(CloseReason::Count)] = {};
    uint64_t _timeouts[metricSlot(TimeoutKind::Count)] = {};
    uint64_t _responses[VerbSlots][StatusSlots] = {};
    uint64_t _requestBytes = 0;
    uint64_t _responseBytes = 0;
    uint64_t _durationBuckets[BucketCount] = {};
    uint64_t _durationCount = 0;
    double _durationSum = 0;
    int64_t _webSocketsOpen = 0;
    uint64_t _messagesIn[metricSlot(MessageKind::Count)] = {};
    uint64_t _messagesOut[metricSlot(MessageKind::Count)] = {};
    uint64_t _tlsHandshakes = 0;
    uint64_t _tlsFailures = 0;
    uint64_t _memoryRefusals = 0;
    uint64_t _acceptBackoffs = 0;
    uint64_t _compressed[2] = {};
    uint64_t _compressedIn[2] = {};
    uint64_t _compressedOut[2] = {};
    uint64_t _precompressed[2] = {};
};

} // namespace kestrune::server
