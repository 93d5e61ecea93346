// Server::Internals: the part of the Server that only the server's own sources see, kept out
// of the public header so that it names no internal type: the connection table and the
// per-address index, the WebSocket end points registered with a pattern, the accept backoff,
// the PROXY protocol handshakes, the TLS context, what every connection is lent, and the
// metrics of closed connections. Owned by the Server and made with it; server thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "connection/ConnectionServices.h"
#include "kestrune/Server.h"
#include "routing/WebSocketRoutes.h"
#include "server/AcceptBackoff.h"
#include "server/ConnectionTable.h"
#include "server/ProxyHandshakes.h"
#include "transport/Listener.h"

namespace kestrune {

namespace transport {
class TlsContext;
}

struct Server::Internals {
    // `options` is the server's, read live by what the connections are lent.
    explicit Internals(const ServerOptions& options)
        : services(options), proxyHandshakes(std::make_unique<server::ProxyHandshakes>()) {}

    // Opens a listening socket and watches it; the one path of every kind of socket. False
    // after logging why, with errno from the failed call.
    static bool listenOn(Server& server, const transport::ListenEndpoint& endpoint);
    // The sockets of a listen() attempt whose port, chosen by the system, was found taken for
    // a later address: kept open until the call ends, so that the next choice is another port.
    using RejectedPorts = std::vector<std::unique_ptr<Server::ListeningSocket>>;
    // listen("", port) and listen(name, port), one attempt each: the sockets opened, or false
    // with those of this attempt closed again, or moved to `rejected` when only a port the
    // system chose was taken, so that another choice may succeed.
    static bool listenEverywhere(Server& server, uint16_t port, RejectedPorts& rejected);
    static bool listenOnName(Server& server, const std::string& name,
                             const std::vector<SocketAddress>& addresses, uint16_t port,
                             RejectedPorts& rejected);
    static void abandonAttempt(Server& server, size_t before, bool portTaken,
                               RejectedPorts& rejected);

    // Every open connection, with when it was accepted and when it last read.
    server::ConnectionTable connections;
    // The open connections of each client address (its bytes, IPv4 or IPv6), kept while a
    // per-address limit is set.
    std::unordered_map<std::string, std::vector<Connection*>> byAddress;
    // The end points registered with a pattern; made by the first one.
    std::unique_ptr<routing::WebSocketRoutes> webSocketRoutes;
    // What every connection is lent: the clock, the buffer pool, the memory account, the
    // cork, the counters and the access log. Kept until every connection is gone.
    connection::ConnectionServices services;
    // When accepting is paused for want of descriptors or memory.
    server::AcceptBackoff acceptBackoff;
    // Connections from balancers that have not sent their whole PROXY protocol header yet;
    // replaced by an empty set (closing them) at shutdown.
    std::unique_ptr<server::ProxyHandshakes> proxyHandshakes;
    // Every connection accepted while it is set is served over TLS, as options().tls says.
    std::shared_ptr<transport::TlsContext> tls;
    // What closed connections moved (open ones are asked when the page is rendered).
    uint64_t closedBytesReceived = 0;
    uint64_t closedBytesSent = 0;
    std::vector<std::function<void(std::string&)>> metricsWriters;
};

} // namespace kestrune
