#include "http/Embedded.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

struct Table {
    std::unordered_map<std::string, EmbeddedContent> entries;
    // A bit for each length of path the table holds (lengths of 63 and more share the last):
    // most requests are for none of these resources, and most of them are told so without
    // hashing their path.
    uint64_t lengths = 0;
};

uint64_t lengthBit(size_t length) {
    return uint64_t{1} << std::min<size_t>(length, 63);
}

// Built on first use, so a lookup made by another unit's static initialiser still finds a
// complete table rather than an unconstructed one.
const Table& table() {
    static const Table instance = [] {
        using namespace kestrune::embedded;
        Table built;
        built.entries.reserve(ResourceCount);
        for (size_t i = 0; i < ResourceCount; ++i) {
            const auto added = built.entries.emplace(ResourcePaths[i], ResourceContents[i]);
            built.lengths |= lengthBit(added.first->first.size());
        }
        return built;
    }();
    return instance;
}

// Forces the table into existence before main, so the server thread never builds it.
const Table& embedded = table();

} // namespace

const EmbeddedContent* findEmbeddedContent(const std::string& path) {
    const Table& resources = table();
    if ((resources.lengths & lengthBit(path.size())) == 0)
        return nullptr;
    const auto found = resources.entries.find(path);
    return found == resources.entries.end() ? nullptr : &found->second;
}
