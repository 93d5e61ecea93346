/*
 * Stores logged lines under one mutex, so server threads can log while a test reads. Queries
 * compare whole messages or search for a fragment, and lines() returns a copy that stays valid as
 * logging goes on.
 */
#include "support/CapturingLogger.h"

#include <cstdio>

namespace kestrune::test {

// The echo happens under the lock too, so stderr shows lines in the order they are stored.
void CapturingLogger::log(Level level, const char* message) {
    std::lock_guard<std::mutex> lock(_mutex);
    _lines.push_back({level, message});
    if (_echo)
        fprintf(stderr, "%s: %s\n", levelToString(level), message);
}

std::vector<CapturingLogger::Line> CapturingLogger::lines() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines;
}

bool CapturingLogger::contains(const std::string& message) const {
    // No lock here: count() takes it, and one thread must not lock a std::mutex twice.
    return count(message) > 0;
}

bool CapturingLogger::contains(Level level, const std::string& message) const {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& line : _lines) {
        if (line.level == level && line.message == message)
            return true;
    }
    return false;
}

bool CapturingLogger::containsFragment(const std::string& fragment) const {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& line : _lines) {
        if (line.message.find(fragment) != std::string::npos)
            return true;
    }
    return false;
}

size_t CapturingLogger::count(const std::string& message) const {
    std::lock_guard<std::mutex> lock(_mutex);
    size_t n = 0;
    for (const auto& line : _lines) {
        if (line.message == message)
            ++n;
    }
    return n;
}

void CapturingLogger::clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _lines.clear();
}

} // namespace kestrune::test
