// The Server's WebSocket end points registered with a pattern ("/chat/{room}"): the same
// patterns and tree as the Router's, one end point per shape. Owned by the Server; built
// before the loop runs or from posted work, read on the server thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestrune/RouteMatch.h"
#include "kestrune/Server.h"
#include "routing/PatternTree.h"

namespace kestrune::routing {

class WebSocketRoutes {
public:
    // Whether an end point's text is a pattern rather than an exact path.
    static bool isPattern(const std::string& endpoint);

    // Registers the end point; one of the same shape is replaced, as an exact path's is.
    // Throws std::invalid_argument for a malformed pattern.
    void add(const std::string& pattern, Server::WebSocketHandlerEntry entry);

    // The end point the request target reaches, with what its pattern matched when `match`
    // is given; null for none or a malformed target.
    const Server::WebSocketHandlerEntry* find(const std::string& target, RouteMatch* match) const;

private:
    struct EndPoint {
        Server::WebSocketHandlerEntry entry;
        std::vector<std::string> names;
        bool tail = false;
    };

    routing::PatternTree _tree;
    std::vector<std::optional<EndPoint>> _endPoints;
};

} // namespace kestrune::routing
