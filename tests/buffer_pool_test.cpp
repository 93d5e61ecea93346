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

} // namespace
} // namespace kestrune
