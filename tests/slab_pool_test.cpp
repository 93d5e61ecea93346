// The slab pool: slots of one size that do not overlap, come back for reuse, and give their
// block back to the kernel once all of its slots are free (the last block with room stays).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/SlabPool.h"

namespace kestrune {
namespace {

// Under AddressSanitizer each slot is a heap allocation and no block is mapped.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool MapsBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool MapsBlocks = false;
#else
constexpr bool MapsBlocks = true;
#endif
#else
constexpr bool MapsBlocks = true;
#endif

TEST(SlabPool, SlotsAreDistinctAlignedAndKeepWhatIsWrittenInThem) {
    core::SlabPool pool(300, 16);
    std::vector<uint8_t*> slots;
    for (int i = 0; i < 1000; ++i) {
        auto* slot = static_cast<uint8_t*>(pool.take());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(slot) % 16, 0u);
        memset(slot, i & 0xff, 300);
        slots.push_back(slot);
    }
    EXPECT_EQ(pool.slotsInUse(), 1000u);
    std::vector<uint8_t*> sorted = slots;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); ++i)
        EXPECT_GE(sorted[i] - sorted[i - 1], 300);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(std::count(slots[i], slots[i] + 300, static_cast<uint8_t>(i & 0xff)), 300);
    for (uint8_t* slot : slots)
        pool.give(slot);
    EXPECT_EQ(pool.slotsInUse(), 0u);
}

TEST(SlabPool, ABurstGivenBackLeavesOneBlockAndItsSlotsAreReused) {
    core::SlabPool pool(300, 16);
    const size_t perBlock = core::SlabPool::BlockBytes / 320;
    std::vector<void*> burst;
    for (size_t i = 0; i < perBlock * 10; ++i)
        burst.push_back(pool.take());
    EXPECT_GE(pool.blocks(), MapsBlocks ? 10u : 0u);
    // Every other slot given back: no block is empty, none is released.
    for (size_t i = 0; i < burst.size(); i += 2)
        pool.give(burst[i]);
    EXPECT_GE(pool.blocks(), MapsBlocks ? 10u : 0u);
    // The freed slots are taken again before any new block is mapped.
    const size_t before = pool.blocks();
    for (size_t i = 0; i < burst.size(); i += 2)
        burst[i] = pool.take();
    EXPECT_EQ(pool.blocks(), before);
    for (void* slot : burst)
        pool.give(slot);
    EXPECT_EQ(pool.slotsInUse(), 0u);
    EXPECT_EQ(pool.blocks(), MapsBlocks ? 1u : 0u);
    // One slot coming and going keeps its block.
    for (int i = 0; i < 3; ++i)
        pool.give(pool.take());
    EXPECT_EQ(pool.blocks(), MapsBlocks ? 1u : 0u);
}

} // namespace
} // namespace kestrune
