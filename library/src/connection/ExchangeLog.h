// ExchangeLog: what the access log and the metrics need to know of the answer in flight on one
// connection (or of its WebSocket session), gathered from the request's head to the answer's
// last byte. Part of the exchange (or WebSocket session) it describes; server thread only. Counts
// bytes as the connection produces them (queued or sent), so it is the same for any framing.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

#include "kestrune/Request.h"

namespace kestrune::connection {

struct ExchangeLog {
    using Clock = std::chrono::steady_clock;

    // Set when the answer's status is given, cleared once it has been recorded.
    bool open = false;
    // The answer's head has ended (bodyStart is known).
    bool headEnded = false;
    // The exchange is a WebSocket session, recorded when the connection ends.
    bool webSocket = false;
    // The connection's request is this exchange's (false for a head refused before it was
    // adopted: the request object left is the one before).
    bool hasRequest = false;
    int status = 0;
    // The request's first look: steady for the duration, wall clock for the log's time.
    Clock::time_point started{};
    time_t startedWall = 0;
    // Output produced before the status, and when the head ended.
    uint64_t producedBefore = 0;
    uint64_t bodyStart = 0;
    // Head and body bytes of the request.
    uint64_t requestBytes = 0;
    uint64_t messagesIn = 0;
    uint64_t messagesOut = 0;

    // A new request's head is being read; `now` is the server's clock.
    void requestStarted(time_t now) {
        started = Clock::now();
        startedWall = now;
        messagesIn = messagesOut = 0;
        requestBytes = 0;
        webSocket = false;
        hasRequest = false;
    }
    double secondsSinceStart() const {
        return std::chrono::duration<double>(Clock::now() - started).count();
    }
};

} // namespace kestrune::connection
