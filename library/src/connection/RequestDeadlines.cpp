#include "connection/RequestDeadlines.h"

namespace kestrune {

namespace {

int allowedSeconds(RequestDeadlines::Phase phase, const DeadlineSettings& limits) {
    switch (phase) {
    case RequestDeadlines::Phase::Head:
        return limits.headerSeconds;
    case RequestDeadlines::Phase::Body:
        return limits.bodySeconds;
    case RequestDeadlines::Phase::Idle:
        return limits.idleSeconds;
    case RequestDeadlines::Phase::Elsewhere:
        break;
    }
    return 0;
}

} // namespace

RequestDeadlines::Phase RequestDeadlines::observe(Phase phase, uint64_t requests, time_t now,
                                                  const DeadlineSettings& limits) {
    if (!_observed || phase != _phase || requests != _requests) {
        _observed = true;
        _phase = phase;
        _requests = requests;
        _since = now;
    }
    const int allowed = allowedSeconds(phase, limits);
    if (allowed > 0 && now - _since >= allowed)
        return phase;
    return Phase::Elsewhere;
}

} // namespace kestrune
