#include "core/AccessLogLine.h"

#include <cstdio>
#include <cstdlib>

namespace kestrune::core {

namespace {

const char Hex[] = "0123456789ABCDEF";

// The Combined form's escape, as nginx writes it: \xHH for a quote, a backslash, a control
// character and every byte outside printable ASCII.
void appendEscaped(std::string& line, std::string_view text) {
    if (text.empty()) {
        line += '-';
        return;
    }
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f || byte == '"' || byte == '\\') {
            line += "\\x";
            line += Hex[byte >> 4];
            line += Hex[byte & 15];
        } else {
            line += c;
        }
    }
}

// A JSON string; bytes outside ASCII are written as the code points of the same number, so
// the line stays valid JSON whatever the client sent.
void appendJsonString(std::string& line, std::string_view text) {
    line += '"';
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            line += '\\';
            line += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            line += "\\u00";
            line += Hex[byte >> 4];
            line += Hex[byte & 15];
        } else {
            line += c;
        }
    }
    line += '"';
}

void appendNumber(std::string& line, uint64_t value) {
    char text[24];
    const int length = snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
    line.append(text, static_cast<size_t>(length));
}

void appendSeconds(std::string& line, double seconds) {
    char text[32];
    const int length = snprintf(text, sizeof(text), "%.3f", seconds < 0 ? 0.0 : seconds);
    line.append(text, static_cast<size_t>(length));
}

// "10/Oct/2000:13:55:36 -0700" for Combined, ISO 8601 ("2000-10-10T13:55:36-07:00") for
// JSON; month names from a table, so the process locale cannot change them.
void appendTime(std::string& line, time_t when, bool iso) {
    static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm local{};
    localtime_r(&when, &local);
    const long offset = local.tm_gmtoff / 60;
    const char sign = offset < 0 ? '-' : '+';
    const long hours = std::labs(offset) / 60, minutes = std::labs(offset) % 60;
    char text[48];
    int length;
    if (iso)
        length = snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, sign, hours, minutes);
    else
        length = snprintf(text, sizeof(text), "%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld",
                          local.tm_mday, Months[local.tm_mon % 12], local.tm_year + 1900,
                          local.tm_hour, local.tm_min, local.tm_sec, sign, hours, minutes);
    line.append(text, static_cast<size_t>(length));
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
    if (entry.webSocket) {
        line += ' ';
        appendNumber(line, entry.messagesIn);
        line += ' ';
        appendNumber(line, entry.messagesOut);
    }
}

void formatJson(const AccessLogEntry& entry, std::string& line) {
    line += "{\"time\":\"";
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
    if (entry.webSocket) {
        line += ",\"messages_in\":";
        appendNumber(line, entry.messagesIn);
        line += ",\"messages_out\":";
        appendNumber(line, entry.messagesOut);
    }
    line += '}';
}

} // namespace

void formatAccessLogLine(AccessLogFormat format, const AccessLogEntry& entry, std::string& line) {
    if (format == AccessLogFormat::Json)
        formatJson(entry, line);
    else
        formatCombined(entry, line);
}

} // namespace kestrune::core
