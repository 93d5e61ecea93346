// RequestDeadlines: how long a connection has been in its current phase of the HTTP exchange,
// and whether that is longer than the server allows: a request head that does not complete,
// a body that does not arrive, a keep-alive connection idle between requests. Each connection
// owns one; the server's once-a-second sweep feeds it the connection's phase and the clock.
// Pure bookkeeping over whole seconds handed in, so tests drive it with made-up times.
// Server thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "kestrune/ServerOptions.h"

namespace kestrune::connection {

class RequestDeadlines {
public:
    enum class Phase {
        Idle,      // waiting for the next request, nothing of it received
        Head,      // part of a request head received
        Body,      // the head is complete, part of its body still to come
        Elsewhere, // a response in progress, a WebSocket: no deadline here
    };

    // The phase a connection is in at `now`; `requests` counts the request heads it has
    // completed, so the same phase of a later request starts its own clock.
    // Returns the phase whose deadline has passed (the phase itself), or Elsewhere if none.
    Phase observe(Phase phase, uint64_t requests, time_t now, const TimeoutOptions& limits);

    // Seconds spent in the phase last observed, as of `now`.
    time_t age(time_t now) const { return now - _since; }

    // Whether any deadline of a request's phases, or the send timeout, is set.
    static bool anySet(const TimeoutOptions& limits) {
        return limits.requestHeaderSeconds > 0 || limits.requestBodySeconds > 0 ||
               limits.keepAliveSeconds > 0 || limits.sendSeconds > 0;
    }

private:
    Phase _phase = Phase::Elsewhere;
    bool _observed = false;
    uint64_t _requests = 0;
    time_t _since = 0;
};

} // namespace kestrune::connection
