/*
 * Passes a request whose first path segment equals _path on to the appended handlers, with that
 * segment shifted off. They are asked in order, and the first answer other than unhandled() wins.
 */
#include "kestrune/PathHandler.h"

namespace kestrune {

void PathHandler::append(std::shared_ptr<CrackedUriPageHandler> handler) {
    _handlers.push_back(std::move(handler));
}

std::shared_ptr<Response> PathHandler::handle(const CrackedUri& uri, const Request& request) {
    const auto& path = uri.path();
    if (path.empty() || path.front() != _path)
        return Response::unhandled();
    const CrackedUri rest = uri.shift();
    for (const auto& handler : _handlers) {
        auto response = handler->handle(rest, request);
        if (response != Response::unhandled())
            return response;
    }
    return Response::unhandled();
}

} // namespace kestrune
