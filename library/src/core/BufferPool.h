// BufferPool: the storage of connection buffers that are empty for now. A connection whose
// input or output has drained hands its buffer's storage back; one that needs to hold bytes
// again takes storage from here before allocating. Idle connections then hold no buffer at
// all, and busy ones do not allocate for every request. Owned by the Server; server thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune::core {

class BufferPool {
public:
    BufferPool() { _spare.reserve(MaxKeptBuffers); }

    // Storage larger than this is freed rather than kept: one large transfer must not leave
    // the pool holding its peak for good.
    static constexpr size_t MaxKeptCapacity = 65536;
    // At most this many buffers are kept (more are only needed during a pass in which that
    // many connections hold bytes at once).
    static constexpr size_t MaxKeptBuffers = 64;

    // Gives `buffer` storage from the pool when it has none (nothing happens otherwise).
    void lend(std::vector<uint8_t>& buffer) {
        if (buffer.capacity() != 0 || _spare.empty())
            return;
        buffer.swap(_spare.back());
        _spare.pop_back();
    }

    // Takes the storage of an empty `buffer`, which is left without any.
    void reclaim(std::vector<uint8_t>& buffer) {
        if (!buffer.empty() || buffer.capacity() == 0)
            return;
        if (buffer.capacity() > MaxKeptCapacity || _spare.size() == MaxKeptBuffers) {
            std::vector<uint8_t>().swap(buffer);
            return;
        }
        _spare.emplace_back();
        _spare.back().swap(buffer);
    }

    size_t kept() const { return _spare.size(); }

private:
    std::vector<std::vector<uint8_t>> _spare;
};

} // namespace kestrune::core
