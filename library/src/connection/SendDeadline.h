// SendDeadline: how long a connection's output has waited without one byte of it being taken,
// and whether that is longer than the server allows (a peer that asked for a large answer,
// or joined a WebSocket, and stopped reading). Each connection owns one; the server's
// once-a-second sweep feeds it whether output waits, the bytes sent so far and the clock.
// Nothing is recorded on the write path: the sweep compares the byte count with the one it
// saw the second before, so the clock starts at the first sweep that finds output waiting
// and any progress between two sweeps restarts it, which puts a close between N and N + 1
// seconds after the last byte moved. Pure bookkeeping over whole seconds handed in, so
// tests drive it with made-up times. Server thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <limits>

namespace kestrune::connection {

class SendDeadline {
public:
    // The connection at `now`: whether output waits and the bytes sent on it so far. True
    // when output has waited at least `allowedSeconds` (above 0) with the count unchanged;
    // 0 or less never expires and forgets what was seen, so a limit set later starts afresh.
    bool expired(bool waiting, uint64_t bytesSent, time_t now, int allowedSeconds);

private:
    // When output started waiting with _bytesSent unchanged; NotWaiting when it does not.
    static constexpr time_t NotWaiting = std::numeric_limits<time_t>::min();
    uint64_t _bytesSent = 0;
    time_t _since = NotWaiting;
};

} // namespace kestrune::connection
