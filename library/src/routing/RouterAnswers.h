// The answers a Router makes itself: 405, OPTIONS, CORS preflight.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestrune/Response.h"

namespace kestrune::routing {

using HeaderItems = std::vector<std::pair<std::string, std::string>>;

// Written as built in every mode: a 405 without its Allow header would be wrong, and an
// OPTIONS answer is no error.
std::shared_ptr<Response> routerAnswer(ResponseCode code, HeaderItems headers,
                                       const std::string& body);

} // namespace kestrune::routing
