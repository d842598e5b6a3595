#include "link/ReplyCopies.h"

#include "support/JoinedThread.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <vector>

namespace tarnix {
namespace {

constexpr int32_t kEndpoint = 7;

// A reply whose every word is its count: a copy torn between two keeps
// carries two counts.
std::array<uint8_t, ReplyCopies::kLongest> replyOf(uint64_t count) {
    std::array<uint8_t, ReplyCopies::kLongest> reply{};
    for (std::size_t at = 0; at + 8 <= reply.size(); at += 8) std::memcpy(reply.data() + at, &count, 8);
    return reply;
}

bool wholeReplyOf(const uint8_t* record, uint32_t length, uint64_t count) {
    const auto expected = replyOf(count);
    return length == expected.size() && std::memcmp(record, expected.data(), length) == 0;
}

TEST(ReplyCopies, ACopyIsTakenOnlyAtTheCountsItWasMadeAt) {
    ReplyCopies copies;
    uint8_t record[ReplyCopies::kLongest];
    const auto reply = replyOf(4);
    copies.keep(kEndpoint, 4, 9, reply.data(), uint32_t(reply.size()));
    EXPECT_EQ(copies.take(kEndpoint, 4, 10, record), 0u) << "the hold changed since";
    EXPECT_EQ(copies.take(kEndpoint, 6, 9, record), 0u) << "the device thread has been in since";
    EXPECT_EQ(copies.take(kEndpoint + 1024, 4, 9, record), 0u) << "another endpoint of the same place";
    ASSERT_EQ(copies.take(kEndpoint, 4, 9, record), reply.size());
    EXPECT_TRUE(wholeReplyOf(record, uint32_t(reply.size()), 4));
}

// Two threads keep copies of one endpoint one after the other while three
// take them: every copy taken is whole and of the counts asked for.
TEST(ReplyCopies, ACopyTakenWhileOthersAreKeptIsWhole) {
    ReplyCopies copies;
    constexpr uint64_t kKeeps = 100000;
    std::atomic<uint64_t> latest{0};
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<uint64_t> taken{0};
    {
        std::vector<test::JoinedThread> threads;
        for (int reader = 0; reader < 3; ++reader)
            threads.emplace_back([&] {
                uint8_t record[ReplyCopies::kLongest];
                for (bool last = false; !last;) {
                    last = done.load();
                    const uint64_t count = latest.load();
                    const uint32_t length = copies.take(kEndpoint, count, count, record);
                    if (length == 0) continue;
                    taken.fetch_add(1);
                    if (!wholeReplyOf(record, length, count)) torn.fetch_add(1);
                }
            });
        std::vector<test::JoinedThread> keepers;
        for (uint64_t first = 1; first <= 2; ++first)
            keepers.emplace_back([&, first] {
                for (uint64_t count = first; count <= kKeeps; count += 2) {
                    const auto reply = replyOf(count);
                    copies.keep(kEndpoint, count, count, reply.data(), uint32_t(reply.size()));
                    uint64_t seen = latest.load();
                    while (seen < count && !latest.compare_exchange_weak(seen, count)) {
                    }
                }
            });
        for (test::JoinedThread& keeper : keepers) keeper.join();
        // The last count's copy, kept by whichever keeper was not turned away,
        // is there for the readers' last look.
        const auto reply = replyOf(kKeeps + 1);
        copies.keep(kEndpoint, kKeeps + 1, kKeeps + 1, reply.data(), uint32_t(reply.size()));
        latest.store(kKeeps + 1);
        done.store(true);
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GE(taken.load(), 3u);
}

}  // namespace
}  // namespace tarnix
