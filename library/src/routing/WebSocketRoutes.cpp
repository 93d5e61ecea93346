/*
 * Maps WebSocket patterns to end points through a pattern tree whose terminal ids index a vector
 * of optional entries. Adding fills an entry; finding walks the tree until it reaches a filled
 * one.
 */
#include "routing/WebSocketRoutes.h"

namespace kestrune::routing {

bool WebSocketRoutes::isPattern(const std::string& endpoint) {
    return endpoint.find('{') != std::string::npos;
}

void WebSocketRoutes::add(const std::string& pattern, Server::WebSocketHandlerEntry entry) {
    const routing::Pattern parsed = routing::parsePattern(pattern);
    const auto id = static_cast<size_t>(_tree.routeTerminal(parsed));
    // Ids may skip ahead of the vector; the gaps stay empty and find() passes over them.
    if (id >= _endPoints.size())
        _endPoints.resize(id + 1);
    _endPoints[id] = EndPoint{std::move(entry), parsed.names(), parsed.endsWithTail()};
}

const Server::WebSocketHandlerEntry* WebSocketRoutes::find(const std::string& target,
                                                           RouteMatch* match) const {
    bool malformed = false;
    const auto split = routing::splitTarget(target, malformed);
    if (!split)
        return nullptr;
    const EndPoint* found = nullptr;
    routing::Captures captured;
    _tree.walk(split->segments, 0,
               [&](const routing::Terminal& reached, const routing::Captures& captures) {
                   const auto& endPoint = _endPoints[static_cast<size_t>(reached.id)];
                   if (reached.mount || !endPoint)
                       return false;
                   found = &*endPoint;
                   // Copied, since the captures are needed after the walk to fill the match.
                   captured = captures;
                   return true;
               });
    // Without a `match` the caller only wants the entry, so the captures are dropped.
    if (!found || !match)
        return found ? &found->entry : nullptr;
    routing::addCaptures(*match, found->names, *split, captured, found->tail);
    return &found->entry;
}

} // namespace kestrune::routing
