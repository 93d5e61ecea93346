// Request targets cracked into path components and query parameters.
#include <stdexcept>
#include <string>

#include "kestrune/CrackedUri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        kestrune::CrackedUri uri(text);
        for (const auto& component : uri.path())
            (void)uri.hasParam(component);
        (void)uri.queryParam("a", "default");
        (void)uri.allQueryParams("a");
        kestrune::CrackedUri shifted = uri.shift();
        (void)shifted.shift();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
