#include "core/SlabPool.h"

#include <sys/mman.h>

#include <cassert>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define KESTRUNE_SLABS_ON_THE_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUNE_SLABS_ON_THE_HEAP 1
#endif
#endif

namespace kestrune::core {

// A block's head, then its slots; each slot begins with a pointer to its block, so that a slot
// given back finds its block without the block being aligned to its size.
struct SlabPool::Block {
    Block* previous = nullptr;
    Block* next = nullptr;
    FreeSlot* free = nullptr;
    // Slots never handed out yet, from the end of the block's used part.
    size_t untouched = 0;
    size_t used = 0;
    bool linked = false;
};

namespace {

constexpr size_t SlotHead = 16; // the block pointer, keeping the object 16-aligned

size_t roundUp(size_t value, size_t to) {
    return (value + to - 1) / to * to;
}

// The block's head takes the first 64 bytes.
constexpr size_t FirstSlotOffset = 64;

} // namespace

SlabPool::SlabPool(size_t size, size_t alignment)
    : _slotBytes(roundUp(SlotHead + roundUp(size, 16), 16)),
      _slotsPerBlock((BlockBytes - FirstSlotOffset) / _slotBytes) {
    static_assert(sizeof(Block) <= 64, "a block's head fits before its first slot");
    assert(alignment <= 16 && _slotsPerBlock > 0);
    (void)alignment;
}

SlabPool::~SlabPool() {
    assert(_inUse == 0 && "a slot outlived its pool");
    while (_withRoom)
        releaseBlock(_withRoom);
}

void* SlabPool::take() {
#ifdef KESTRUNE_SLABS_ON_THE_HEAP
    ++_inUse;
    return ::operator new(_slotBytes);
#else
    Block* block = _withRoom ? _withRoom : newBlock();
    char* slot = nullptr;
    if (block->free) {
        slot = reinterpret_cast<char*>(block->free) - SlotHead;
        block->free = block->free->next;
    } else {
        assert(block->untouched > 0);
        const size_t index = _slotsPerBlock - block->untouched--;
        slot = reinterpret_cast<char*>(block) + FirstSlotOffset + index * _slotBytes;
        *reinterpret_cast<Block**>(slot) = block;
    }
    ++block->used;
    ++_inUse;
    if (block->used == _slotsPerBlock)
        unlinkWithRoom(block);
    return slot + SlotHead;
#endif
}

void SlabPool::give(void* object) {
    assert(_inUse > 0);
    --_inUse;
#ifdef KESTRUNE_SLABS_ON_THE_HEAP
    ::operator delete(object);
#else
    char* slot = static_cast<char*>(object) - SlotHead;
    Block* block = *reinterpret_cast<Block**>(slot);
    auto* freed = static_cast<FreeSlot*>(object);
    freed->next = block->free;
    block->free = freed;
    --block->used;
    if (!block->linked)
        linkWithRoom(block);
    // An empty block goes back unless it is the only one with room.
    if (block->used == 0 && (block->previous || block->next))
        releaseBlock(block);
#endif
}

SlabPool::Block* SlabPool::newBlock() {
    void* memory =
        mmap(nullptr, BlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        throw std::bad_alloc();
    Block* block = new (memory) Block();
    block->untouched = _slotsPerBlock;
    ++_blocks;
    linkWithRoom(block);
    return block;
}

void SlabPool::releaseBlock(Block* block) {
    unlinkWithRoom(block);
    block->~Block();
    munmap(block, BlockBytes);
    --_blocks;
}

void SlabPool::linkWithRoom(Block* block) {
    block->previous = nullptr;
    block->next = _withRoom;
    if (_withRoom)
        _withRoom->previous = block;
    _withRoom = block;
    block->linked = true;
}

void SlabPool::unlinkWithRoom(Block* block) {
    if (!block->linked)
        return;
    if (block->previous)
        block->previous->next = block->next;
    else
        _withRoom = block->next;
    if (block->next)
        block->next->previous = block->previous;
    block->previous = block->next = nullptr;
    block->linked = false;
}

} // namespace kestrune::core
