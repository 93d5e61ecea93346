#include "kestrune/RootPageHandler.h"

namespace kestrune {

std::shared_ptr<CrackedUriPageHandler>
RootPageHandler::add(const std::shared_ptr<CrackedUriPageHandler>& handler) {
    _handlers.push_back(handler);
    return handler;
}

std::shared_ptr<Response> RootPageHandler::handle(const Request& request) {
    // A malformed URI throws out of here on purpose: the connection answers it with a 500
    // page, where declining would hand a request nobody could parse to the static files.
    const CrackedUri uri(request.getRequestUri());
    for (const auto& handler : _handlers) {
        auto response = handler->handle(uri, request);
        if (response != Response::unhandled())
            return response;
    }
    return Response::unhandled();
}

} // namespace kestrune
