/*
 * Runs a clock while output waits and the byte count stands still; the call that starts or
 * restarts it returns false whatever the limit.
 */
#include "connection/SendDeadline.h"

namespace kestrune::connection {

bool SendDeadline::expired(bool waiting, uint64_t bytesSent, time_t now, int allowedSeconds) {
    if (!waiting || allowedSeconds <= 0) {
        _since = NotWaiting;
        return false;
    }
    if (_since == NotWaiting || bytesSent != _bytesSent) {
        _bytesSent = bytesSent;
        _since = now;
        return false;
    }
    return now - _since >= allowedSeconds;
}

} // namespace kestrune::connection
