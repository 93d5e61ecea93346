// The connection table and its sweeps.
#include "server/ConnectionTable.h"

#include "connection/Connection.h"

namespace kestrune::server {

void ConnectionTable::add(Connection* connection, time_t now) {
    _entries.emplace(connection, Times{now});
}

void ConnectionTable::remove(Connection* connection) {
    _entries.erase(connection);
}

std::vector<ConnectionTable::Lame> ConnectionTable::sweepLame(time_t now, int timeoutSeconds) {
    // Walking every pass would cost each event a visit to every connection: most of the
    // loop's time once there are thousands.
    if (now == _lastSweep && timeoutSeconds > 0)
        return {};
    _lastSweep = now;
    std::vector<Lame> lame;
    for (const auto& [connection, times] : _entries) {
        // The WebSocket close wait and the pings, and the request deadlines, run on the same
        // once-a-second walk; each at most shuts its connection down.
        connection->checkTimers(now);
        const time_t elapsed = now - times.acceptedAt;
        if (connection->bytesReceived() == 0 && elapsed >= timeoutSeconds)
            lame.push_back(Lame{connection, elapsed});
    }
    return lame;
}

} // namespace kestrune::server
