// HeaderList: the header lines of one request, names and values copied one after the other
// into one block of memory, in the order they arrived. A request of a dozen lines costs one
// allocation instead of a node and up to two strings per line, and clear() keeps the block for
// the next request. Lookups walk the lines comparing names in any letter case; the first line
// of a name wins. Walking is bounded by the parser's limit on header lines, and there is no
// hash for a client to flood. Owned by its request; server thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace kestrune::http {

class HeaderList {
public:
    // Room for lines adding up to about `headBytes` of head, so that adding them costs at
    // most one allocation.
    void reserve(size_t headBytes);
    void add(std::string_view name, std::string_view value);

    // The value of the first line with this name, in any letter case.
    bool find(std::string_view name, std::string_view& value) const;
    bool contains(std::string_view name) const {
        std::string_view ignored;
        return find(name, ignored);
    }
    size_t size() const { return _count; }
    bool empty() const { return _count == 0; }

    // Forgets the lines, keeping the memory.
    void clear();
    // Forgets the lines and gives the memory back.
    void release();
    // The block itself, for a BufferPool to lend storage to before lines are added and to
    // take it back once they are no longer needed (clear() first).
    std::vector<uint8_t>& storage() { return _bytes; }

    // Gives back what the block holds beyond its lines (a WebSocket keeps them for good).
    void shrinkToFit();

    // Calls visit(name, value) for every line in order.
    template <typename Visit>
    void forEach(Visit visit) const {
        for (size_t at = 0; at < _used;) {
            const Line line = lineAt(at);
            visit(line.name, line.value);
            at = line.next;
        }
    }

private:
    struct Line {
        std::string_view name;
        std::string_view value;
        size_t next;
    };
    static constexpr size_t LengthFieldsSize = 2 * sizeof(uint32_t);

    Line lineAt(size_t at) const {
        uint32_t lengths[2];
        memcpy(lengths, _bytes.data() + at, sizeof(lengths));
        const char* name = reinterpret_cast<const char*>(_bytes.data()) + at + LengthFieldsSize;
        const char* value = name + lengths[0] + 1;
        return {std::string_view(name, lengths[0]), std::string_view(value, lengths[1]),
                at + LengthFieldsSize + 2 + lengths[0] + lengths[1]};
    }
    // One of 64 bits for a name, the same for names that differ only in letter case: a
    // lookup whose bit no line set knows at once that no line has that name.
    static uint64_t nameBit(std::string_view name) {
        // The length, which equal names share, and the first byte folded so that any two
        // that strncasecmp() may take as equal agree: ASCII letters in lower case, and 'i'
        // standing for the letter i and every byte beyond ASCII alike (a Turkish locale folds
        // 'I' to one of those). Header names are ASCII tokens: the fold costs no call.
        size_t first = name.empty() ? 0 : static_cast<unsigned char>(name[0]);
        if (first >= 'A' && first <= 'Z')
            first += 'a' - 'A';
        if (first >= 0x80 || first == 'i')
            first = 'i';
        return uint64_t{1} << ((first * 31 + name.size()) & 63);
    }

    // Each line: its name's length and its value's length (32 bits each), then the name and
    // the value, each followed by a NUL. The block is grown ahead of the lines (by whole
    // steps, not zeroed line by line); the lines take its first `_used` bytes.
    std::vector<uint8_t> _bytes;
    uint32_t _used = 0;
    uint32_t _count = 0;
    uint64_t _names = 0;
};

} // namespace kestrune::http
