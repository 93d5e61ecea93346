// Placeholder: replaced by the response classes.
#include "kestrune/Response.h"

namespace kestrune {

std::shared_ptr<Response> Response::unhandled() {
    return {};
}

}  // namespace kestrune
