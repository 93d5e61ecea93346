// What a WebSocket end point matched, for its handler.
#include "kestrune/Server.h"
#include "kestrune/UrlCoding.h"
#include "routing/WebSocketRoutes.h"
#include "server/ServerInternals.h"

namespace kestrune {

// Exact end points are tried before patterns, as in findWebSocketEntry(). An exact match has
// nothing but the query to report; a pattern match is filled in by find().
std::optional<RouteMatch> Server::webSocketRoute(const Request& request) const {
    const std::string& target = request.getRequestUri();
    RouteMatch match;
    const std::string path = target.substr(0, target.find('?'));
    if (_webSocketHandlerMap.count(path) == 0 &&
        !(_internals->webSocketRoutes && _internals->webSocketRoutes->find(target, &match)))
        return std::nullopt;
    const size_t question = target.find('?');
    if (question != std::string::npos) {
        // A query that does not parse leaves the match without one; the end point still counts as
        // matched.
        if (auto query = parseFormEncoded(std::string_view(target).substr(question + 1)))
            match.setQuery(std::move(*query));
    }
    return match;
}

} // namespace kestrune
