// Reaches the server's private state for the checks that cannot be made from outside: the
// connection table, the listening socket, the registries, the statistics document and the
// clock. Server thread only, like the state it reads.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection/ConnectionServices.h"
#include "kestrune/Server.h"
#include "server/ConnectionTable.h"
#include "server/ServerInternals.h"

namespace kestrune {

class ServerTestAccess {
public:
    static std::vector<Connection*> connections(Server& server) {
        std::vector<Connection*> result;
        for (const auto& entry : server._internals->connections.entries())
            result.push_back(entry.first);
        return result;
    }
    static const server::ConnectionTable& connectionTable(const Server& server) {
        return server._internals->connections;
    }
    // The first listening socket's descriptor; -1 when there is none.
    static int listenSocket(const Server& server) {
        return server._listeners.empty() ? -1 : server._listeners.front()->fd;
    }
    static std::string statsDocument(const Server& server) { return server.getStatsDocument(); }
    static std::shared_ptr<WebSocket::Handler> webSocketHandler(const Server& server,
                                                                const char* endpoint) {
        return server.getWebSocketHandler(endpoint);
    }
    static bool crossOriginAllowed(const Server& server, const std::string& endpoint) {
        return server.isCrossOriginAllowed(endpoint);
    }
    // Writes the options in place, past configure()'s checks and logging.
    static ServerOptions& mutableSettings(Server& server) { return server._options; }
    // Replaces the clock the connection table and the sweeps read.
    static void setClock(Server& server, std::function<time_t()> clock) {
        server._internals->services.clock = std::move(clock);
    }
};

} // namespace kestrune
