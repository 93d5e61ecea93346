// RootPageHandler: a PageHandler that cracks each request URI and offers it to a list of
// path handlers in order. A malformed URI throws, which the connection answers with a 500.
// Registered with the Server, which keeps it alive; called on the server thread.
#pragma once

#include <memory>
#include <type_traits>
#include <vector>

#include "kestrune/PageHandler.h"
#include "kestrune/PathHandler.h"

namespace kestrune {

// The root of a routing tree: the PageHandler to register with the Server.
class RootPageHandler : public PageHandler {
public:
    RootPageHandler() = default;

    // Appends a handler to those asked in order; returns it as the type it was given, so that
    // building goes on below it: root->add(api)->add(notes).
    template <typename Handler,
              typename = std::enable_if_t<std::is_base_of<CrackedUriPageHandler, Handler>::value>>
    std::shared_ptr<Handler> add(std::shared_ptr<Handler> handler) {
        append(handler);
        return handler;
    }

    std::shared_ptr<Response> handle(const Request& request) override;

private:
    void append(std::shared_ptr<CrackedUriPageHandler> handler);
    std::vector<std::shared_ptr<CrackedUriPageHandler>> _handlers;
};

} // namespace kestrune
