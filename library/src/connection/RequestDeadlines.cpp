/*
 * Restarts a clock whenever the observed phase or request count changes, and reports the phase
 * once its whole-second limit is reached.
 */
#include "connection/RequestDeadlines.h"

namespace kestrune::connection {

namespace {

int allowedSeconds(RequestDeadlines::Phase phase, const TimeoutOptions& limits) {
    switch (phase) {
    case RequestDeadlines::Phase::Head:
        return limits.requestHeaderSeconds;
    case RequestDeadlines::Phase::Body:
        return limits.requestBodySeconds;
    case RequestDeadlines::Phase::Idle:
        return limits.keepAliveSeconds;
    case RequestDeadlines::Phase::Elsewhere:
        break;
    }
    // observe() reads 0 or less as no deadline, so Elsewhere never expires.
    return 0;
}

} // namespace

RequestDeadlines::Phase RequestDeadlines::observe(Phase phase, uint64_t requests, time_t now,
                                                  const TimeoutOptions& limits) {
    if (!_observed || phase != _phase || requests != _requests) {
        _observed = true;
        _phase = phase;
        _requests = requests;
        _since = now;
    }
    const int allowed = allowedSeconds(phase, limits);
    // With a limit of 10 and a phase first seen at 100, 109 passes and 110 expires.
    if (allowed > 0 && now - _since >= allowed)
        return phase;
    return Phase::Elsewhere;
}

} // namespace kestrune::connection
