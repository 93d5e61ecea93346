#include "kestrune/RootPageHandler.h"

namespace kestrune {

void RootPageHandler::append(std::shared_ptr<CrackedUriPageHandler> handler) {
    _handlers.push_back(std::move(handler));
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
