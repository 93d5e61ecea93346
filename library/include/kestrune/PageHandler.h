// PageHandler: the application's answer to HTTP requests. Registered with the Server before
// the loop starts and kept for the server's life; called on the server thread.
#pragma once

#include <memory>

#include "kestrune/Request.h"
#include "kestrune/Response.h"

namespace kestrune {

// Implemented by the application; the Server keeps it by shared pointer and asks each one in
// the order they were added. One object serves every request, one call at a time.
class PageHandler {
public:
    virtual ~PageHandler() = default;
    // A response, or Response::unhandled() to let the next handler (and finally the static
    // files) answer. Exceptions become a 500 page.
    virtual std::shared_ptr<Response> handle(const Request& request) = 0;
};

} // namespace kestrune
