/*
 * Builds one access log line by appending to the caller's string, field by field, without an
 * intermediate copy of the whole. formatAccessLogLine() picks the layout, and both layouts share
 * the number, duration and time helpers but escape text differently: Combined uses \xHH and a dash
 * for an empty field, JSON uses its own string escapes and keeps the empty string. Text from the
 * entry goes through one of the two escapers, which is what keeps a field from breaking the line's
 * structure.
 */
#include "core/AccessLogLine.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kestrune::core {

namespace {

const char Hex[] = "0123456789ABCDEF";

bool needsEscape(unsigned char byte) {
    // The callers pass an unsigned byte; as a signed char, bytes from 0x80 up would be negative
    // and the range tests would misjudge them.
    return byte < 0x20 || byte >= 0x7f || byte == '"' || byte == '\\';
}

// The Combined form's escape, as nginx writes it: \xHH for a quote, a backslash, a control
// character and every byte outside printable ASCII. Runs of plain bytes go in at once.
void appendEscaped(std::string& line, std::string_view text) {
    if (text.empty()) {
        line += '-';
        return;
    }
    // Start of the run not yet written. For a"b the quote at index 1 flushes "a", adds \x22 and
    // moves this to 2, and the append after the loop writes "b".
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!needsEscape(byte))
            continue;
        line.append(text.data() + plain, i - plain);
        const char escape[] = {'\\', 'x', Hex[byte >> 4], Hex[byte & 15]};
        line.append(escape, sizeof(escape));
        plain = i + 1;
    }
    line.append(text.data() + plain, text.size() - plain);
}

// A JSON string; bytes outside ASCII are written as the code points of the same number, so
// the line stays valid JSON whatever the client sent.
void appendJsonString(std::string& line, std::string_view text) {
    line += '"';
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!needsEscape(byte))
            continue;
        line.append(text.data() + plain, i - plain);
        // JSON has a short escape for these two; the remaining bytes need the six-character form,
        // since JSON knows no \x.
        if (byte == '"' || byte == '\\') {
            const char escape[] = {'\\', static_cast<char>(byte)};
            line.append(escape, sizeof(escape));
        } else {
            const char escape[] = {'\\', 'u', '0', '0', Hex[byte >> 4], Hex[byte & 15]};
            line.append(escape, sizeof(escape));
        }
        plain = i + 1;
    }
    line.append(text.data() + plain, text.size() - plain);
    line += '"';
}

void appendNumber(std::string& line, uint64_t value) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its
    // error code needs no check.
    char text[24];
    const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
    line.append(text, static_cast<size_t>(end - text));
}

// Seconds with three decimals, from whole milliseconds (no printf on the server thread's
// path: it costs more than the rest of the line).
void appendSeconds(std::string& line, double seconds) {
    // Rounding comes before the split into seconds and fraction, so a carry reaches the seconds:
    // 1.9996 becomes 2000 ms and prints as 2.000. A negative duration counts as 0.
    const auto millis = static_cast<uint64_t>(std::llround(seconds < 0 ? 0.0 : seconds * 1000));
    appendNumber(line, millis / 1000);
    // The fraction keeps its leading zeros: 12045 ms gives 12, then the digits 0, 4 and 5.
    const char fraction[] = {'.', static_cast<char>('0' + millis % 1000 / 100),
                             static_cast<char>('0' + millis % 100 / 10),
                             static_cast<char>('0' + millis % 10)};
    line.append(fraction, sizeof(fraction));
}

// Two digits (a value from 0 to 99).
void appendTwo(std::string& line, long value) {
    const char digits[] = {static_cast<char>('0' + value / 10 % 10),
                           static_cast<char>('0' + value % 10)};
    line.append(digits, sizeof(digits));
}

// "10/Oct/2000:13:55:36 -0700" for Combined, ISO 8601 ("2000-10-10T13:55:36-07:00") for
// JSON; month names from a table, so the process locale cannot change them.
void appendTime(std::string& line, time_t when, bool iso) {
    static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm local{};
    localtime_r(&when, &local);
    // Offset from UTC in minutes, negative west of Greenwich.
    const long offset = local.tm_gmtoff / 60;
    // The sign is taken from the whole offset, because the hours alone would lose it: -30 minutes
    // is 0 hours and 30 minutes. An offset of -210 prints as -0330, or as -03:30 in ISO form.
    const char sign = offset < 0 ? '-' : '+';
    const long hours = std::labs(offset) / 60, minutes = std::labs(offset) % 60;
    const long year = local.tm_year + 1900;
    if (iso) {
        // appendTwo() keeps just the last two digits of a value, so the year goes in as two
        // halves: 2000 as 20 and 00.
        appendTwo(line, year / 100);
        appendTwo(line, year % 100);
        line += '-';
        appendTwo(line, local.tm_mon + 1);
        line += '-';
        appendTwo(line, local.tm_mday);
        line += 'T';
    } else {
        appendTwo(line, local.tm_mday);
        line += '/';
        line += Months[local.tm_mon % 12];
        line += '/';
        appendTwo(line, year / 100);
        appendTwo(line, year % 100);
        line += ':';
    }
    appendTwo(line, local.tm_hour);
    line += ':';
    appendTwo(line, local.tm_min);
    line += ':';
    appendTwo(line, local.tm_sec);
    line += iso ? "" : " ";
    line += sign;
    appendTwo(line, hours);
    if (iso)
        line += ':';
    appendTwo(line, minutes);
}

void formatCombined(const AccessLogEntry& entry, std::string& line) {
    appendEscaped(line, entry.remote);
    line += " - ";
    appendEscaped(line, entry.user);
    line += " [";
    appendTime(line, entry.startSeconds, false);
    line += "] \"";
    appendEscaped(line, entry.method);
    line += ' ';
    appendEscaped(line, entry.target);
    line += ' ';
    appendEscaped(line, entry.protocol);
    line += "\" ";
    appendNumber(line, static_cast<uint64_t>(entry.status));
    line += ' ';
    appendNumber(line, entry.bodyBytes);
    line += " \"";
    appendEscaped(line, entry.referrer);
    line += "\" \"";
    appendEscaped(line, entry.userAgent);
    line += "\" ";
    appendSeconds(line, entry.seconds);
    // Ordinary answers end at the duration, so a parser can tell a session's line by its two extra
    // numbers.
    if (entry.webSocket) {
        line += ' ';
        appendNumber(line, entry.messagesIn);
        line += ' ';
        appendNumber(line, entry.messagesOut);
    }
}

void formatJson(const AccessLogEntry& entry, std::string& line) {
    line += "{\"time\":\"";
    // The time goes in without escaping, since it consists of digits and punctuation that JSON
    // allows in a string.
    appendTime(line, entry.startSeconds, true);
    line += "\",\"remote\":";
    appendJsonString(line, entry.remote);
    line += ",\"user\":";
    appendJsonString(line, entry.user);
    line += ",\"method\":";
    appendJsonString(line, entry.method);
    line += ",\"target\":";
    appendJsonString(line, entry.target);
    line += ",\"protocol\":";
    appendJsonString(line, entry.protocol);
    line += ",\"status\":";
    appendNumber(line, static_cast<uint64_t>(entry.status));
    line += ",\"bytes\":";
    appendNumber(line, entry.bodyBytes);
    line += ",\"referrer\":";
    appendJsonString(line, entry.referrer);
    line += ",\"user_agent\":";
    appendJsonString(line, entry.userAgent);
    line += ",\"duration\":";
    appendSeconds(line, entry.seconds);
    // These keys are absent for an ordinary answer, not 0.
    if (entry.webSocket) {
        line += ",\"messages_in\":";
        appendNumber(line, entry.messagesIn);
        line += ",\"messages_out\":";
        appendNumber(line, entry.messagesOut);
    }
    line += '}';
}

} // namespace

// Earlier content of `line` is kept, so a caller that reuses the string has to clear it first.
void formatAccessLogLine(AccessLogFormat format, const AccessLogEntry& entry, std::string& line) {
    if (format == AccessLogFormat::Json)
        formatJson(entry, line);
    else
        formatCombined(entry, line);
}

} // namespace kestrune::core
