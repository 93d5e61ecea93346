#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/BufferPool.h"

namespace kestrune {
namespace {

TEST(BufferPool, StorageGoesFromADrainedBufferToTheNextOneThatNeedsIt) {
    core::BufferPool pool;
    std::vector<uint8_t> first(300, 1);
    const uint8_t* storage = first.data();

    pool.reclaim(first); // not empty: stays
    EXPECT_EQ(storage, first.data());
    EXPECT_EQ(0u, pool.kept());

    first.clear();
    pool.reclaim(first);
    EXPECT_EQ(0u, first.capacity());
    EXPECT_EQ(1u, pool.kept());

    std::vector<uint8_t> second;
    pool.lend(second);
    EXPECT_GE(second.capacity(), 300u);
    second.assign(200, 2);
    EXPECT_EQ(storage, second.data());
    EXPECT_EQ(0u, pool.kept());

    std::vector<uint8_t> third(10, 3);
    pool.lend(third); // has storage of its own: nothing lent
    EXPECT_EQ(3, third[0]);
    std::vector<uint8_t> none;
    pool.lend(none); // pool empty
    EXPECT_EQ(0u, none.capacity());
}

TEST(BufferPool, KeepsNeitherLargeStorageNorMoreThanItsShare) {
    core::BufferPool pool;
    std::vector<uint8_t> large(core::BufferPool::MaxKeptCapacity + 1);
    large.clear();
    pool.reclaim(large);
    EXPECT_EQ(0u, large.capacity());
    EXPECT_EQ(0u, pool.kept());

    for (size_t i = 0; i < core::BufferPool::MaxKeptBuffers + 5; ++i) {
        std::vector<uint8_t> buffer(64);
        buffer.clear();
        pool.reclaim(buffer);
        EXPECT_EQ(0u, buffer.capacity());
    }
    EXPECT_EQ(core::BufferPool::MaxKeptBuffers, pool.kept());
}

TEST(BufferPool, KeepsManySmallBuffersButBoundsTheStorageInAll) {
    // A full event pass has hundreds of connections each holding a small output queue: all
    // of them come back, while large storage stops at the byte bound.
    core::BufferPool pool;
    for (size_t i = 0; i < 256; ++i) {
        std::vector<uint8_t> small(66);
        small.clear();
        pool.reclaim(small);
    }
    EXPECT_EQ(256u, pool.kept());
    const size_t smallBytes = pool.keptBytes();
    EXPECT_GE(smallBytes, 256u * 66u);

    const size_t largeOffered =
        2 * core::BufferPool::MaxKeptBytes / core::BufferPool::MaxKeptCapacity;
    for (size_t i = 0; i < largeOffered; ++i) {
        std::vector<uint8_t> large(core::BufferPool::MaxKeptCapacity);
        large.clear();
        pool.reclaim(large);
        EXPECT_EQ(0u, large.capacity());
    }
    const size_t largeKept = pool.kept() - 256;
    EXPECT_GT(largeKept, 0u);
    EXPECT_LT(largeKept, largeOffered / 2);
    EXPECT_LE(pool.keptBytes(), core::BufferPool::MaxKeptBytes);
    EXPECT_GE(pool.keptBytes(), smallBytes + largeKept * core::BufferPool::MaxKeptCapacity);

    // What is lent leaves the count and the bytes alike.
    const size_t before = pool.keptBytes();
    std::vector<uint8_t> taken;
    pool.lend(taken);
    EXPECT_EQ(before - taken.capacity(), pool.keptBytes());
}

} // namespace
} // namespace kestrune
