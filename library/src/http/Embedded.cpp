#include "http/Embedded.h"

#include <cstddef>
#include <string>
#include <unordered_map>

// The resources themselves live in a source generated at build time from library/embedded/;
// these are the parallel arrays it defines. They are constant-initialised, so they can be read
// by the initialiser below whatever order the two units are initialised in.
namespace kestrune::embedded {
extern const size_t ResourceCount;
extern const char* const ResourcePaths[];
extern const EmbeddedContent ResourceContents[];
} // namespace kestrune::embedded

namespace {

using kestrune::EmbeddedContent;
using Table = std::unordered_map<std::string, EmbeddedContent>;

// Built on first use, so a lookup made by another unit's static initialiser still finds a
// complete table rather than an unconstructed one.
const Table& table() {
    static const Table instance = [] {
        using namespace kestrune::embedded;
        Table built;
        built.reserve(ResourceCount);
        for (size_t i = 0; i < ResourceCount; ++i)
            built.emplace(ResourcePaths[i], ResourceContents[i]);
        return built;
    }();
    return instance;
}

// Forces the table into existence before main, so the server thread never builds it.
const Table& embedded = table();

} // namespace

const EmbeddedContent* findEmbeddedContent(const std::string& path) {
    const Table& entries = table();
    const auto found = entries.find(path);
    return found == entries.end() ? nullptr : &found->second;
}
