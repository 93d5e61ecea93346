// SlabPool: storage for many objects of one size that come and go, carved from blocks of
// 64 KiB taken straight from the kernel, so that when the objects go the memory goes back
// too. A burst of requests followed by idle keep-alive connections otherwise leaves each
// request's state as a hole between the connections' long-lived objects: free to malloc, but
// never returned, so the process keeps its peak size. A block whose slots are all free is
// given back at once, except the last one with room (kept so that one object coming and
// going does not map and unmap a block each time). Under AddressSanitizer every slot is its
// own heap allocation, so that the sanitizer still sees each object. Owned by whoever owns the
// objects' owners (the server's connection services); one thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::core {

class SlabPool {
public:
    // Slots of `size` bytes aligned to `alignment` (at most 16).
    SlabPool(size_t size, size_t alignment);
    // Every slot must have been given back.
    ~SlabPool();
    SlabPool(const SlabPool&) = delete;
    SlabPool& operator=(const SlabPool&) = delete;

    // A slot of the pool's size; throws std::bad_alloc when no block can be had.
    void* take();
    // Gives a slot of this pool back.
    void give(void* slot);

    // Blocks mapped, for the tests and the statistics.
    size_t blocks() const { return _blocks; }
    // Slots taken and not given back.
    size_t slotsInUse() const { return _inUse; }

    static constexpr size_t BlockBytes = 64 * 1024;

private:
    struct Block;
    struct FreeSlot {
        FreeSlot* next;
    };
    Block* newBlock();
    void releaseBlock(Block* block);
    void linkWithRoom(Block* block);
    void unlinkWithRoom(Block* block);

    size_t _slotBytes;
    size_t _slotsPerBlock;
    // Blocks with at least one free slot, most recently given to first.
    Block* _withRoom = nullptr;
    size_t _blocks = 0;
    size_t _inUse = 0;
};

} // namespace kestrune::core
