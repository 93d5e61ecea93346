// AcceptBackoff: when accepting fails for want of descriptors or memory, how long the server
// stops watching its listening socket and when it may say so in the log. Retrying at once
// would spin: the pending connection stays pending, so the socket stays readable. Pure
// bookkeeping over times handed in; owned by the Server, used on its thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestrune::server {

class AcceptBackoff {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds FirstPause{100};
    static constexpr std::chrono::milliseconds LongestPause{1000};
    static constexpr std::chrono::milliseconds ReportInterval{1000};

    struct Failure {
        std::chrono::milliseconds pause; // stop accepting for this long
        bool report;                     // at most once per ReportInterval
        uint64_t failures;               // since the last report, this one included
    };

    // True for the accept() errors that mean "out of resources for now", not a broken socket.
    static bool isExhaustion(int error);

    // An exhaustion failure at `now`: the pause doubles from FirstPause up to LongestPause
    // while accepting keeps failing.
    Failure failed(Clock::time_point now);
    // A connection was accepted: the next failure starts over with the shortest pause.
    void succeeded() { _nextPause = FirstPause; }

    bool paused() const { return _paused; }
    Clock::time_point resumeAt() const { return _resumeAt; }
    // The listening socket is watched again.
    void resumed() { _paused = false; }

private:
    bool _paused = false;
    Clock::time_point _resumeAt{};
    std::chrono::milliseconds _nextPause = FirstPause;
    bool _reportedBefore = false;
    Clock::time_point _lastReport{};
    uint64_t _unreported = 0;
};

} // namespace kestrune::server
