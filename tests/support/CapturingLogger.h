// A Logger for tests: keeps every line (with its level) so tests can assert exact texts.
// Safe to call from several threads.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kestrune/Logger.h"

namespace kestrune::test {

class CapturingLogger : public Logger {
public:
    struct Line {
        Level level;
        std::string message;
    };

    explicit CapturingLogger(bool echo = false) : _echo(echo) {}

    void log(Level level, const char* message) override;

    std::vector<Line> lines() const;
    // True when some line equals `message` exactly (at any level, or at `level`).
    bool contains(const std::string& message) const;
    bool contains(Level level, const std::string& message) const;
    // True when some line contains `fragment`.
    bool containsFragment(const std::string& fragment) const;
    size_t count(const std::string& message) const;
    void clear();

private:
    mutable std::mutex _mutex;
    std::vector<Line> _lines;
    bool _echo;
};

} // namespace kestrune::test
