/*
 * Decides whether an origin is allowed: allowOrigin, when set, decides alone and the list is not
 * consulted.
 */
#include "kestrune/Cors.h"

#include <algorithm>

namespace kestrune {

bool CorsPolicy::allows(const std::string& origin) const {
    if (allowOrigin)
        return allowOrigin(origin);
    return std::any_of(origins.begin(), origins.end(), [&](const std::string& allowed) {
        return allowed == "*" || allowed == origin;
    });
}

} // namespace kestrune
