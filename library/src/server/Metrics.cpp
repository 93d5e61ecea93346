/*
 * Counts what the server does and turns the counts into a text page. An event bumps a slot in a
 * Metrics object, found by casting an enum value or by sorting a status or duration into a class,
 * and nothing is formatted at that time. render() later walks the slots in a fixed order, mixes in
 * the values handed over as Gauges, and writes a family's header before its samples. The name
 * tables are indexed by the same slots, so their order has to follow the enums. The append
 * functions keep no state and only add to the end of the page, so call order is page order.
 */
#include "server/Metrics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "kestrune/ServerImpl.h"

namespace kestrune::server {

namespace {

// Indexed by CloseReason. The assertion below compares lengths only, so two swapped names would
// still compile and put counts under the wrong label.
const char* const CloseReasonNames[] = {"normal", "error", "timeout", "memory_budget", "shutdown"};
// In the order of TimeoutKind: KeepAlive has the value 3 and so finds "keep_alive".
const char* const TimeoutNames[] = {"lame", "request_head",    "request_body",  "keep_alive",
                                    "send", "websocket_close", "websocket_ping"};
const char* const MessageNames[] = {"text", "binary", "ping", "pong", "close"};
// In the order statusSlot() hands out: 404 gives slot 3, "4xx". No assertion covers this table, so
// its length has to be kept equal to StatusSlots by hand.
const char* const StatusClassNames[] = {"1xx", "2xx", "3xx", "4xx", "5xx", "other"};
const char* const CodingNames[] = {"gzip", "br"};
// By Request::Verb; a WebSocket "verb" never reaches an HTTP answer, and is folded into other.
const char* const MethodNames[] = {"other",  "other", "GET",     "PUT",  "POST",
                                   "DELETE", "HEAD",  "OPTIONS", "PATCH"};

// A new enumerator placed before Count without a name here stops the build; otherwise render()
// would read past the end of the table.
static_assert(sizeof(CloseReasonNames) / sizeof(*CloseReasonNames) ==
              static_cast<size_t>(CloseReason::Count));
static_assert(sizeof(TimeoutNames) / sizeof(*TimeoutNames) ==
              static_cast<size_t>(TimeoutKind::Count));
static_assert(sizeof(MessageNames) / sizeof(*MessageNames) ==
              static_cast<size_t>(MessageKind::Count));

// Maps a status to the second index of _responses. 204 gives 204 / 100 - 1 = 1, the "2xx" slot;
// 99, 600 and negative values give 5, so the result is in range for any int.
size_t statusSlot(int status) {
    return status >= 100 && status < 600 ? static_cast<size_t>(status / 100 - 1) : 5;
}

// Builds one label pair with its braces: "reason" and "error" give {reason="error"}. The value is
// not escaped, so it may hold no quote, backslash or newline; render() passes table names and
// formatted numbers.
std::string label(const char* name, const char* value) {
    return std::string("{") + name + "=\"" + value + "\"}";
}

// HELP text stands unquoted on its line, so only the backslash and the newline need escaping here,
// while escapeMetricLabel() also handles the double quote. The pointer must not be null.
std::string escapeHelp(const char* help) {
    std::string text;
    for (const char* c = help; *c; ++c) {
        if (*c == '\\')
            text += "\\\\";
        else if (*c == '\n')
            text += "\\n";
        else
            text += *c;
    }
    return text;
}

} // namespace

} // namespace kestrune::server

namespace kestrune {

// Call once per family, before its samples. Only the help text is escaped; name and type are
// written as given.
void appendMetricFamily(std::string& page, const char* name, const char* type, const char* help) {
    page.append("# HELP ").append(name).append(" ").append(server::escapeHelp(help)).append("\n");
    page.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// The labels arrive complete with their braces, or as an empty string for a sample without labels.
// Label values from outside must already have passed through escapeMetricLabel().
void appendMetricSample(std::string& page, const char* name, const std::string& labels,
                        double value) {
    char number[64];
    // Infinity and NaN are spelled out because printf would write "inf" and "nan", not the
    // format's "+Inf" and "NaN". Whole numbers below 1e15 print in full: 1234567890 stays as it
    // is, where %.9g would give 1.23456789e+09. Fractions get nine significant digits, so 0.25
    // stays 0.25.
    if (std::isinf(value))
        snprintf(number, sizeof(number), value > 0 ? "+Inf" : "-Inf");
    else if (std::isnan(value))
        snprintf(number, sizeof(number), "NaN");
    else if (value == std::floor(value) && std::fabs(value) < 1e15)
        snprintf(number, sizeof(number), "%.0f", value);
    else
        snprintf(number, sizeof(number), "%.9g", value);
    page.append(name).append(labels).append(" ").append(number).append("\n");
}

// Escapes the value only; the caller adds the quotes around it. The value a"b becomes a\"b. Bytes
// other than the three special ones pass through unchanged, so UTF-8 sequences stay whole.
std::string escapeMetricLabel(const std::string& value) {
    std::string text;
    text.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            text += "\\\\";
        else if (c == '"')
            text += "\\\"";
        else if (c == '\n')
            text += "\\n";
        else
            text += c;
    }
    return text;
}

std::vector<Network> loopbackNetworks() {
    std::vector<Network> networks;
    // The whole 127.x.x.x range counts as IPv4 loopback, while IPv6 has the single address ::1.
    Network::parseList("127.0.0.0/8 ::1", networks);
    return networks;
}

} // namespace kestrune

namespace kestrune::server {

void Metrics::response(Request::Verb verb, int status, uint64_t requestBytes,
                       uint64_t responseBytes, double seconds) {
    const auto verbSlot = static_cast<size_t>(verb);
    // Slot 1 and values beyond the table are counted in slot 0. Row 1 therefore stays zero, which
    // render() depends on, since both rows carry the method name "other".
    ++_responses[verbSlot < VerbSlots && verbSlot != 1 ? verbSlot : 0][statusSlot(status)];
    _requestBytes += requestBytes;
    _responseBytes += responseBytes;
    // Buckets are stored apart and summed when rendered: one increment per answer.
    size_t bucket = 0;
    // A bound belongs to its own bucket, as "le" demands: 0.005 s stops at index 1, and 0.03 s
    // passes 0.025 and stops at index 4, the 0.05 bucket.
    while (bucket < BucketCount && seconds > DurationBuckets[bucket])
        ++bucket;
    // An answer slower than the last bound, 10 s, goes into no bucket. It still raises
    // _durationCount, from which render() takes the +Inf bucket.
    if (bucket < BucketCount)
        ++_durationBuckets[bucket];
    ++_durationCount;
    _durationSum += seconds;
}

void Metrics::compressed(int coding, uint64_t bytesIn, uint64_t bytesOut) {
    // The mask keeps the index within the two-element arrays whatever int is passed. A third
    // coding would need wider arrays, a new name and another index rule here, in
    // precompressedServed() and in render().
    ++_compressed[coding & 1];
    _compressedIn[coding & 1] += bytesIn;
    _compressedOut[coding & 1] += bytesOut;
}

// The class is scaled to a status so that statusSlot() can place it: 2 becomes 200 and slot 1, and
// 0 or 6 reads the "other" slot. A verb outside the table yields 0.
uint64_t Metrics::responses(Request::Verb verb, int statusClass) const {
    const auto verbSlot = static_cast<size_t>(verb);
    return verbSlot < VerbSlots ? _responses[verbSlot][statusSlot(statusClass * 100)] : 0;
}

void Metrics::render(const Gauges& gauges, std::string& page) const {
    appendMetricFamily(page, "kestrune_connections_accepted_total", "counter",
                       "Connections accepted.");
    appendMetricSample(page, "kestrune_connections_accepted_total", "", double(_accepted));
    appendMetricFamily(page, "kestrune_connections_open", "gauge", "Connections open now.");
    appendMetricSample(page, "kestrune_connections_open", "", double(gauges.connectionsOpen));
    appendMetricFamily(page, "kestrune_connections_closed_total", "counter",
                       "Connections closed, by reason.");
    // Every reason gets a sample, zero included, so its series exists before the first such close.
    for (size_t i = 0; i < metricSlot(CloseReason::Count); ++i)
        appendMetricSample(page, "kestrune_connections_closed_total",
                           label("reason", CloseReasonNames[i]), double(_closed[i]));
    appendMetricFamily(page, "kestrune_received_bytes_total", "counter",
                       "Bytes received on every connection (TLS records decrypted).");
    // Handed in with the gauges but typed as a counter, because it is a running total and not a
    // momentary level.
    appendMetricSample(page, "kestrune_received_bytes_total", "", double(gauges.bytesReceived));
    appendMetricFamily(page, "kestrune_sent_bytes_total", "counter",
                       "Bytes sent on every connection (before TLS).");
    appendMetricSample(page, "kestrune_sent_bytes_total", "", double(gauges.bytesSent));

    appendMetricFamily(page, "kestrune_http_requests_total", "counter",
                       "HTTP requests answered, by method and status class.");
    for (size_t verb = 0; verb < VerbSlots; ++verb) {
        const char* method = MethodNames[verb];
        for (size_t status = 0; status < StatusSlots; ++status) {
            // Methods never seen stay off the page; a class once counted stays on it.
            if (_responses[verb][status] == 0)
                continue;
            // Two labels are needed, so the text is put together here and not by label(). Skipping
            // zero slots also keeps the unused second "other" row from producing the same series
            // twice.
            appendMetricSample(page, "kestrune_http_requests_total",
                               std::string("{method=\"") + method + "\",code=\"" +
                                   StatusClassNames[status] + "\"}",
                               double(_responses[verb][status]));
        }
    }
    appendMetricFamily(
        page, "kestrune_http_request_bytes_total", "counter",
        "Bytes of HTTP requests answered, head and body; over HTTP/2 the body only.");
    appendMetricSample(page, "kestrune_http_request_bytes_total", "", double(_requestBytes));
    appendMetricFamily(
        page, "kestrune_http_response_bytes_total", "counter",
        "Bytes of HTTP responses, head and body as sent (compressed); over HTTP/2 the body only.");
    appendMetricSample(page, "kestrune_http_response_bytes_total", "", double(_responseBytes));
    appendMetricFamily(page, "kestrune_http_request_duration_seconds", "histogram",
                       "From a request's first byte to its answer's last.");
    // The format wants each bucket to include all faster ones. With 3 answers in the first slot
    // and 2 in the second, the page shows 3 and then 5.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < BucketCount; ++i) {
        cumulative += _durationBuckets[i];
        char bound[32];
        // %g drops trailing zeros, giving "0.001", "1" and "2.5". The text is part of the series'
        // identity, so another format would start new series.
        snprintf(bound, sizeof(bound), "%g", DurationBuckets[i]);
        appendMetricSample(page, "kestrune_http_request_duration_seconds_bucket",
                           label("le", bound), double(cumulative));
    }
    // Equals the _count sample below by construction, as the format requires.
    appendMetricSample(page, "kestrune_http_request_duration_seconds_bucket", label("le", "+Inf"),
                       double(_durationCount));
    appendMetricSample(page, "kestrune_http_request_duration_seconds_sum", "", _durationSum);
    appendMetricSample(page, "kestrune_http_request_duration_seconds_count", "",
                       double(_durationCount));

    // Every family's samples follow its own HELP and TYPE lines.
    const struct {
        const char* name;
        const char* help;
        // Points at a two-element array of this object, in the order of CodingNames; the loop
        // below reads exactly two values.
        const uint64_t* values;
    } codingFamilies[] = {
        {"kestrune_http_compressed_responses_total", "Responses compressed on the fly, by coding.",
         _compressed},
        {"kestrune_http_compression_input_bytes_total",
         "Body bytes given to the compressor, by coding.", _compressedIn},
        {"kestrune_http_compression_output_bytes_total",
         "Body bytes the compressor produced, by coding.", _compressedOut},
        {"kestrune_http_precompressed_responses_total",
         "Static files served from a precompressed sibling, by coding.", _precompressed},
    };
    for (const auto& family : codingFamilies) {
        appendMetricFamily(page, family.name, "counter", family.help);
        for (int coding = 0; coding < 2; ++coding)
            appendMetricSample(page, family.name, label("coding", CodingNames[coding]),
                               double(family.values[coding]));
    }

    appendMetricFamily(page, "kestrune_websocket_connections_open", "gauge",
                       "WebSocket connections open now.");
    // Raised on open and lowered on close, so the two calls have to be paired for the level to
    // stay right.
    appendMetricSample(page, "kestrune_websocket_connections_open", "", double(_webSocketsOpen));
    appendMetricFamily(page, "kestrune_websocket_messages_received_total", "counter",
                       "WebSocket messages and control frames received, by opcode.");
    for (size_t i = 0; i < metricSlot(MessageKind::Count); ++i)
        appendMetricSample(page, "kestrune_websocket_messages_received_total",
                           label("opcode", MessageNames[i]), double(_messagesIn[i]));
    appendMetricFamily(page, "kestrune_websocket_messages_sent_total", "counter",
                       "WebSocket messages and control frames sent, by opcode.");
    for (size_t i = 0; i < metricSlot(MessageKind::Count); ++i)
        appendMetricSample(page, "kestrune_websocket_messages_sent_total",
                           label("opcode", MessageNames[i]), double(_messagesOut[i]));

    appendMetricFamily(page, "kestrune_tls_handshakes_total", "counter",
                       "TLS handshakes completed.");
    appendMetricSample(page, "kestrune_tls_handshakes_total", "", double(_tlsHandshakes));
    appendMetricFamily(page, "kestrune_tls_handshake_failures_total", "counter",
                       "TLS connections that ended before their handshake completed.");
    appendMetricSample(page, "kestrune_tls_handshake_failures_total", "", double(_tlsFailures));

    appendMetricFamily(page, "kestrune_timeouts_total", "counter",
                       "Deadlines that fired, by kind.");
    for (size_t i = 0; i < metricSlot(TimeoutKind::Count); ++i)
        appendMetricSample(page, "kestrune_timeouts_total", label("kind", TimeoutNames[i]),
                           double(_timeouts[i]));

    appendMetricFamily(page, "kestrune_memory_budget_bytes", "gauge",
                       "The memory budget; 0 when there is none.");
    appendMetricSample(page, "kestrune_memory_budget_bytes", "", double(gauges.memoryBudget));
    appendMetricFamily(page, "kestrune_memory_held_bytes", "gauge",
                       "Bytes the connections hold: queued output, unparsed input, request "
                       "bodies, compressor state.");
    appendMetricSample(page, "kestrune_memory_held_bytes", "", double(gauges.heldBytes));
    appendMetricFamily(page, "kestrune_memory_refusals_total", "counter",
                       "Requests refused with 503 because of the memory budget.");
    appendMetricSample(page, "kestrune_memory_refusals_total", "", double(_memoryRefusals));
    appendMetricFamily(page, "kestrune_accept_backoffs_total", "counter",
                       "Pauses of accepting for want of descriptors or memory.");
    appendMetricSample(page, "kestrune_accept_backoffs_total", "", double(_acceptBackoffs));
    appendMetricFamily(page, "kestrune_log_lines_dropped_total", "counter",
                       "Log lines a buffered logger could not write.");
    appendMetricSample(page, "kestrune_log_lines_dropped_total", "",
                       double(gauges.logLinesDropped));
}

} // namespace kestrune::server
