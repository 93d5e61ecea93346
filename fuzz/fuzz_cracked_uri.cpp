// Request targets cracked into path components and query parameters. Every value that comes
// back must also be reachable through the other lookups, and shifting drops one component.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "kestrune/CrackedUri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        kestrune::CrackedUri uri(text);
        for (const auto& component : uri.path()) {
            const auto all = uri.allQueryParams(component);
            if (uri.hasParam(component) == all.empty())
                abort();
            if (!all.empty() && uri.queryParam(component, "") != all.front())
                abort();
        }
        (void)uri.queryParam("a", "default");
        kestrune::CrackedUri shifted = uri.shift();
        const size_t expected = uri.path().size() < 2 ? 1 : uri.path().size() - 1;
        if (shifted.path().size() != expected)
            abort();
        (void)shifted.shift();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
