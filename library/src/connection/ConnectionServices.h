// ConnectionServices: what a server lends all of its connections beside the ServerImpl
// operations: its clock, the buffer pool, the memory account, the end-of-pass cork, the
// counters, the access log and the metrics page, and whether WebSocket end points exist. Plain
// state with inline calls, so that a connection reaches
// them without a virtual call into its server for every event. Owned by the Server (or by a
// test's fake server), which outlives every connection it lends it to; server thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/BufferPool.h"
#include "core/SlabPool.h"
#include "kestrune/Logger.h"
#include "kestrune/ServerOptions.h"

namespace kestrune::server {
class Metrics;
}

namespace kestrune {
class Connection;
}

namespace kestrune::connection {

struct ConnectionServices {
    // `settings` is the owner's options value, read live for the memory budget.
    explicit ConnectionServices(const ServerOptions& settings);
    ~ConnectionServices();
    ConnectionServices(const ConnectionServices&) = delete;
    ConnectionServices& operator=(const ConnectionServices&) = delete;

    // The server's clock in whole seconds: the sweeps and every connection deadline read it.
    time_t now() const { return clock(); }

    // Asks for the connection's flushDeferred() at the end of the current event pass, so that
    // what several handler calls queue on it leaves in one send. False when no pass is corked:
    // the connection then sends at once.
    bool deferFlush(Connection* connection) {
        if (!corking)
            return false;
        deferred.push_back(connection);
        return true;
    }
    // Ends the pass's cork: every connection that deferred sends what it queued. A flush may
    // end in a shutdown, never in a deletion, so every pointer stays valid.
    void flushDeferred();
    // The connection is going away: its deferral, if any, is dropped.
    void forget(Connection* connection);

    core::BufferPool* bufferPool() { return &pool; }

    // The bytes a connection holds in its buffers and request body changed by `delta`.
    void adjustHeldBytes(int64_t delta) { heldBytes += delta; }
    // False when a request body of `length` more bytes would take the server past its memory
    // budget: the request is then refused.
    bool admitsBody(size_t length) const {
        return settings.limits.memoryBudget == 0 ||
               heldBytes + static_cast<int64_t>(length) <=
                   static_cast<int64_t>(settings.limits.memoryBudget);
    }

    // The counters connections add to; null when there are none.
    server::Metrics* metrics() const { return counters.get(); }
    // The logger of one line per completed answer and per WebSocket session; null when there
    // is no access log.
    Logger* accessLogger() const { return accessLog.get(); }
    // The metrics page, rendered now; empty when the owner renders none.
    std::string metricsDocument() const { return renderMetrics ? renderMetrics() : std::string(); }
    // Whether any WebSocket end point is registered (HTTP/2 offers extended CONNECT only
    // then); asked once per session and per CONNECT request, not per event.
    bool hasWebSocketEndpoints() const { return webSocketEndpoints && webSocketEndpoints(); }

    const ServerOptions& settings;
    // Whole seconds; set by the owner (tests replace it).
    std::function<time_t()> clock;
    // Storage of the connections' drained buffers (input, output, header lines).
    core::BufferPool pool;
    // The connections' exchanges (connection/Exchange.h).
    core::SlabPool exchanges;
    // What the connections hold in all, as they report it, for the memory budget.
    int64_t heldBytes = 0;
    // While an event pass (or the posted work) runs, connections defer their sends to its end.
    bool corking = false;
    std::vector<Connection*> deferred;
    std::unique_ptr<server::Metrics> counters;
    std::shared_ptr<Logger> accessLog;
    std::function<std::string()> renderMetrics;
    std::function<bool()> webSocketEndpoints;
};

} // namespace kestrune::connection
