#include "http/HeaderList.h"

#include <strings.h>

#include <cstring>

namespace kestrune::http {

namespace {

constexpr size_t LengthFieldsSize = 2 * sizeof(uint32_t);

// Per line, what the block holds beyond the text of the head itself ("Name: value\r\n" turns
// into two lengths, two NULs and no separator or line break).
constexpr size_t OverheadPerLine = LengthFieldsSize + 2;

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
    const size_t at = _bytes.size();
    _bytes.resize(at + OverheadPerLine + name.size() + value.size());
    uint8_t* line = _bytes.data() + at;
    memcpy(line, lengths, sizeof(lengths));
    memcpy(line + LengthFieldsSize, name.data(), name.size());
    line[LengthFieldsSize + name.size()] = 0;
    memcpy(line + LengthFieldsSize + name.size() + 1, value.data(), value.size());
    line[LengthFieldsSize + name.size() + 1 + value.size()] = 0;
    ++_count;
}

HeaderList::Line HeaderList::lineAt(size_t at) const {
    uint32_t lengths[2];
    memcpy(lengths, _bytes.data() + at, sizeof(lengths));
    const char* name = reinterpret_cast<const char*>(_bytes.data()) + at + LengthFieldsSize;
    const char* value = name + lengths[0] + 1;
    return {std::string_view(name, lengths[0]), std::string_view(value, lengths[1]),
            at + OverheadPerLine + lengths[0] + lengths[1]};
}

bool HeaderList::find(std::string_view name, std::string_view& value) const {
    for (size_t at = 0; at < _bytes.size();) {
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
    _bytes.clear();
    _count = 0;
}

void HeaderList::release() {
    std::vector<uint8_t>().swap(_bytes);
    _count = 0;
}

} // namespace kestrune::http
