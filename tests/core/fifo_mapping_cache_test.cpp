// A ring FIFO's memory may come from an earlier user and be given back once
// the FIFO is used no more; the cache keeps little-touched mappings within a
// budget for the next user, unmaps the rest where they are given back, and
// the oldest kept ones where it is trimmed.
#include "core/fifo/MappingCache.h"
#include "core/fifo/RingFifo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>
#include <vector>

namespace tarnix {
namespace {

constexpr uint32_t kRing = 64 * 1024;

TEST(MappingCache, KeepsLittleTouchedMappingsWithinItsBudgetAndTrimsTheOldest) {
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    // Kept: touched in at most 2 pages, 3 pages in all.
    MappingCache cache(kRing, 2 * page, 3 * page);
    PageMapping a = cache.take(), b = cache.take(), c = cache.take(), heavy = cache.take();
    void* const bData = b.data();
    cache.give(std::move(heavy), 2 * page + 1);  // touched too much: unmapped
    EXPECT_EQ(cache.keptCount(), 0u);
    cache.give(std::move(a), 100);     // one page
    cache.give(std::move(b), 0);       // one page still
    cache.give(std::move(c), page + 1);  // two pages: beyond the budget, unmapped
    EXPECT_EQ(cache.keptCount(), 2u);
    cache.give(PageMapping(2 * kRing), 0);  // another size: unmapped
    EXPECT_EQ(cache.keptCount(), 2u);
    // The oldest go first.
    cache.trim(1);
    EXPECT_EQ(cache.keptCount(), 1u);
    cache.trim(1);
    EXPECT_EQ(cache.keptCount(), 1u);
    EXPECT_EQ(cache.take().data(), bData);
    EXPECT_EQ(cache.keptCount(), 0u);
    // None kept: a new one.
    PageMapping fresh = cache.take();
    EXPECT_NE(fresh.data(), nullptr);
    cache.give(std::move(fresh), page);
    EXPECT_EQ(cache.keptCount(), 1u);
}

TEST(RingFifo, RunsOnGivenMemoryTellsHowFarWritesReachedAndRefusesAllOnceItsMemoryIsTaken) {
    PageMapping memory(kRing);
    std::memset(memory.data(), 0xAB, kRing);  // what an earlier user left
    void* const where = memory.data();
    RingFifo<kRing> fifo(std::move(memory));
    EXPECT_EQ(fifo.touchedBytes(), 0u);

    const std::vector<uint8_t> block(1000, 7);
    uint8_t* data = nullptr;
    ASSERT_TRUE(fifo.beginWrite(data, uint32_t(block.size())));
    EXPECT_EQ(static_cast<void*>(data), where);
    std::memcpy(data, block.data(), block.size());
    fifo.commitBlock();
    EXPECT_EQ(fifo.touchedBytes(), 1000u);
    uint32_t length = 0;
    ASSERT_TRUE(fifo.beginRead(data, length));
    EXPECT_EQ(std::vector<uint8_t>(data, data + length), block);
    fifo.consumeBlock();

    // A write across the end has touched the whole ring.
    ASSERT_TRUE(fifo.beginWrite(data, kRing - 1500));
    fifo.commitBlock();
    EXPECT_EQ(fifo.touchedBytes(), kRing - 500);
    length = 0;
    ASSERT_TRUE(fifo.beginRead(data, length));
    fifo.consumeBlock();
    ASSERT_TRUE(fifo.beginWrite(data, 2000));
    fifo.commitBlock();
    EXPECT_EQ(fifo.touchedBytes(), kRing);

    const uint32_t used = fifo.used();
    PageMapping taken = fifo.releaseStorage();
    EXPECT_EQ(taken.data(), where);
    EXPECT_EQ(fifo.used(), used);
    EXPECT_EQ(fifo.capacity(), kRing);
    EXPECT_FALSE(fifo.beginRead(data, length));
    fifo.reset();
    EXPECT_FALSE(fifo.beginWrite(data, 1));
}

}  // namespace
}  // namespace tarnix
