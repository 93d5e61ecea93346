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
    // At most this many buffers are kept. A full event pass (256 events) has every connection
    // in it hold its output until the pass ends, and the one reading holds its input too:
    // with fewer, each connection past the pool's count allocated its output storage, twice
    // for a frame's header and payload, and freed it again, for every message.
    static constexpr size_t MaxKeptBuffers = 320;
    // And at most this much storage in all, whatever their count: the many are small ones.
    static constexpr size_t MaxKeptBytes = 64 * MaxKeptCapacity;

    // Gives `buffer` storage from the pool when it has none (nothing happens otherwise).
    void lend(std::vector<uint8_t>& buffer) {
        if (buffer.capacity() != 0 || _spare.empty())
            return;
        buffer.swap(_spare.back());
        _spare.pop_back();
        _keptBytes -= buffer.capacity();
    }

    // Takes the storage of an empty `buffer`, which is left without any.
    void reclaim(std::vector<uint8_t>& buffer) {
        if (!buffer.empty() || buffer.capacity() == 0)
            return;
        if (buffer.capacity() > MaxKeptCapacity || _spare.size() == MaxKeptBuffers ||
            _keptBytes + buffer.capacity() > MaxKeptBytes) {
            std::vector<uint8_t>().swap(buffer);
            return;
        }
        _keptBytes += buffer.capacity();
        _spare.emplace_back();
        _spare.back().swap(buffer);
    }

    size_t kept() const { return _spare.size(); }
    // The capacity of the storage kept.
    size_t keptBytes() const { return _keptBytes; }

private:
    std::vector<std::vector<uint8_t>> _spare;
    size_t _keptBytes = 0;
};

} // namespace kestrune::core
