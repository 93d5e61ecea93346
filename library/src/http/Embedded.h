// The resources compiled into the library (error page, statistics page, their stylesheets,
// images and script). Immutable after static initialisation; readable from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace kestrune {

struct EmbeddedContent {
    const char* data; // followed in memory by one NUL that `length` does not count
    size_t length;
};

} // namespace kestrune

// Exact, case-sensitive match of the whole path (a query string is part of it); null if none.
const kestrune::EmbeddedContent* findEmbeddedContent(const std::string& path);
