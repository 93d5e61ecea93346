#include "connection/ConnectionServices.h"

#include <algorithm>

#include "connection/Connection.h"
#include "server/Metrics.h"

namespace kestrune::connection {

ConnectionServices::ConnectionServices(const ServerOptions& settings)
    : settings(settings), exchanges(sizeof(Exchange), alignof(Exchange)) {}

ConnectionServices::~ConnectionServices() = default;

void ConnectionServices::flushDeferred() {
    // The list is swapped out first: nothing may be added to it while it is walked.
    std::vector<Connection*> walking;
    walking.swap(deferred);
    for (Connection* connection : walking)
        connection->flushDeferred();
    if (deferred.empty()) {
        walking.clear();
        deferred.swap(walking); // keeps the capacity for the next pass
    }
}

void ConnectionServices::forget(Connection* connection) {
    if (!deferred.empty())
        deferred.erase(std::remove(deferred.begin(), deferred.end(), connection), deferred.end());
}

} // namespace kestrune::connection
