// The option table: one row for every field of ServerOptions, saying how a change is logged
// and when it takes effect. Server::configure() walks it to find, apply and log what changed;
// a test holds the README's settings table against it. Immutable, so any thread may read it.
#pragma once

#include <cstddef>
#include <string>

#include "kestrune/ServerOptions.h"

namespace kestrune::server {

// When a changed value reaches the connections.
enum class OptionEffect {
    // Read each time it is needed, so open connections follow at once.
    Live,
    // Connections accepted afterwards (TLS, socket options).
    NextAccept,
    // Only a listening socket opened afterwards.
    BeforeListening,
    // Connections that upgrade to WebSocket afterwards.
    NextUpgrade,
};

// "live", "next accept", "before listening", "next upgrade": the README's words.
const char* effectText(OptionEffect effect);

struct OptionRow {
    // The field's path in ServerOptions ("timeouts.sendSeconds"); two paths joined by a space
    // for a pair of fields that one log line reports.
    const char* fields;
    // The log line of a change: prefix, the value as logValue() writes it, suffix.
    const char* logPrefix;
    const char* logSuffix;
    OptionEffect effect;
    bool (*differs)(const ServerOptions& a, const ServerOptions& b);
    void (*copy)(ServerOptions& to, const ServerOptions& from);
    // The value in the log line ("enabled", "7", a path).
    std::string (*logValue)(const ServerOptions& options);
    // The value as the README writes it: "on"/"off", a number, `text` or "empty".
    std::string (*value)(const ServerOptions& options);
};

// Every row, in the order changes are applied and logged.
const OptionRow* optionRows();
size_t optionRowCount();
// The row naming exactly these fields, or null.
const OptionRow* findOptionRow(const std::string& fields);
// The Info line that reports the row's value in `options`.
std::string optionLogLine(const OptionRow& row, const ServerOptions& options);

} // namespace kestrune::server
