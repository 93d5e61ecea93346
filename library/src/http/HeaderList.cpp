#include "http/HeaderList.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "http/CopyBytes.h"

namespace kestrune::http {

namespace {

// Per line, what the block holds beyond the text of the head itself ("Name: value\r\n" turns
// into two lengths, two NULs and no separator or line break).
constexpr size_t OverheadPerLine = 2 * sizeof(uint32_t) + 2;
// The least the block grows by: the lines of a small request fit in one step.
constexpr size_t MinimumGrowth = 256;

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

void HeaderList::reserve(size_t headBytes) {
    // A line of the head ("Name: value\r\n") is stored in its length plus six bytes; lines
    // of a dozen characters or more, as real headers are, fit in half as much again.
    _bytes.reserve(headBytes + headBytes / 2);
}

void HeaderList::add(std::string_view name, std::string_view value) {
    const uint32_t lengths[2] = {static_cast<uint32_t>(name.size()),
                                 static_cast<uint32_t>(value.size())};
    const size_t at = _used;
    const size_t end = at + OverheadPerLine + name.size() + value.size();
    if (end > _bytes.size()) {
        // Grown by steps within what reserve() or the pool gave, so that a request's lines
        // cost one or two zeroings of the block, not one per line.
        size_t size = std::max(end, std::max(MinimumGrowth, 2 * _bytes.size()));
        if (_bytes.capacity() >= end)
            size = std::min(size, _bytes.capacity());
        _bytes.resize(size);
    }
    uint8_t* line = _bytes.data() + at;
    memcpy(line, lengths, sizeof(lengths));
    uint8_t* text = copyBytes(line + LengthFieldsSize, name.data(), name.size());
    *text++ = 0;
    text = copyBytes(text, value.data(), value.size());
    *text = 0;
    _used = static_cast<uint32_t>(end);
    ++_count;
    _names |= nameBit(name);
}

bool HeaderList::find(std::string_view name, std::string_view& value) const {
    if ((_names & nameBit(name)) == 0)
        return false;
    for (size_t at = 0; at < _used;) {
        const Line line = lineAt(at);
        if (sameName(line.name, name)) {
            value = line.value;
            return true;
        }
        at = line.next;
    }
    return false;
}

void HeaderList::clear() {
    // The block is left empty, as the pool takes storage back only from an empty one; its
    // capacity stays.
    _bytes.clear();
    _used = 0;
    _count = 0;
    _names = 0;
}

void HeaderList::release() {
    std::vector<uint8_t>().swap(_bytes);
    _used = 0;
    _count = 0;
    _names = 0;
}

void HeaderList::shrinkToFit() {
    _bytes.resize(_used);
    _bytes.shrink_to_fit();
}

} // namespace kestrune::http
