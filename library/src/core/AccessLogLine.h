// AccessLogLine: the text of one access log line, for a completed HTTP answer or a WebSocket
// session that ended, in the Combined Log Format followed by the duration in seconds (as
// nginx's $request_time), or as one JSON object. Everything a client chose (target, referrer,
// user agent, user name) is escaped: a quote, a backslash or a control character in it can
// neither end a field nor start a line. Wire-neutral: the request line's parts are handed in
// as they are. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace kestrune::core {

enum class AccessLogFormat : uint8_t {
    // host ident user [time] "method target protocol" status bytes "referrer" "user agent"
    // duration, and for a WebSocket session its messages received and sent.
    Combined,
    // {"time": ..., "remote": ..., ...}: one object per line, the same fields by name.
    Json
};

struct AccessLogEntry {
    std::string_view remote;
    // The authenticated user; empty for none ("-").
    std::string_view user;
    // When the request's first byte came, in the server's local time zone.
    time_t startSeconds = 0;
    std::string_view method;
    std::string_view target;
    std::string_view protocol;
    int status = 0;
    // Body bytes sent (as sent, so compressed when compressed).
    uint64_t bodyBytes = 0;
    std::string_view referrer;
    std::string_view userAgent;
    // From the first byte of the request to the last byte of the answer (for a WebSocket,
    // to the end of the session).
    double seconds = 0;
    // A WebSocket session: its counts of messages received and sent.
    bool webSocket = false;
    uint64_t messagesIn = 0;
    uint64_t messagesOut = 0;
};

// Appends the line for `entry` to `line` (without a line feed).
void formatAccessLogLine(AccessLogFormat format, const AccessLogEntry& entry, std::string& line);

} // namespace kestrune::core
