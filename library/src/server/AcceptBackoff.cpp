/*
 * Tracks pauses and log reports while accepting connections keeps failing.
 */
#include "server/AcceptBackoff.h"

#include <algorithm>
#include <cerrno>

namespace kestrune::server {

bool AcceptBackoff::isExhaustion(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

AcceptBackoff::Failure AcceptBackoff::failed(Clock::time_point now) {
    Failure failure{_nextPause, false, ++_unreported};
    _paused = true;
    _resumeAt = now + _nextPause;
    // Doubled after this failure took its value: successive failures pause 100, 200, 400, 800,
    // then 1000 ms, the cap, until succeeded() resets it.
    _nextPause = std::min(_nextPause * 2, LongestPause);
    if (!_reportedBefore || now - _lastReport >= ReportInterval) {
        failure.report = true;
        _reportedBefore = true;
        _lastReport = now;
        _unreported = 0;
    }
    return failure;
}

} // namespace kestrune::server
