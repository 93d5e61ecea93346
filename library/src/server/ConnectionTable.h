// ConnectionTable: the server's record of its open connections, with when each was accepted,
// and the sweeps over them. Owned by the Server; server thread only. The table does not own
// the connections: the server deletes them, and a connection's destruction removes it here.
// Times are whole seconds from the server's clock, which tests replace.
#pragma once

#include <ctime>
#include <map>
#include <vector>

namespace kestrune {
class Connection;
}

namespace kestrune::server {

class ConnectionTable {
public:
    // Nothing is recorded per readiness event: the sweeps go by the accept time and what each
    // connection counts itself, so the loop's hot path never looks a connection up here.
    struct Times {
        time_t acceptedAt;
    };

    struct Lame {
        Connection* connection;
        time_t elapsed; // since it was accepted
    };

    void add(Connection* connection, time_t now);
    void remove(Connection* connection);
    bool contains(Connection* connection) const { return _entries.count(connection) != 0; }
    bool empty() const { return _entries.empty(); }
    size_t size() const { return _entries.size(); }
    // Ordered by address, as the statistics document lists them.
    const std::map<Connection*, Times>& entries() const { return _entries; }

    // The connections that have received nothing within `timeoutSeconds` of being accepted.
    // Elapsed times are whole seconds, so a walk finds nothing new until the clock moves on:
    // the table walks at most once per second (a timeout of 0 or less kills on the first
    // pass, so then it walks every time) and returns nothing in between.
    std::vector<Lame> sweepLame(time_t now, int timeoutSeconds);
    // The next sweep walks whatever the clock says (after the timeout changed).
    void sweepAgain() { _lastSweep = -1; }

private:
    std::map<Connection*, Times> _entries;
    // Clock reading of the last lame sweep; -1 before the first.
    time_t _lastSweep = -1;
};

} // namespace kestrune::server
