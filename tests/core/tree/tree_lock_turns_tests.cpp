// A thread that takes a lock back to back (the dispatcher and the
// subscription mutex) lets the threads that wait for it in first.
#include "core/tree/LockTurns.h"
#include "support/JoinedThread.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace tarnix {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(LockTurns, AWaiterGetsInAtTheNextLetGoOfALockTakenBackToBack) {
    LockTurns turns;
    std::mutex lock;
    std::atomic<uint64_t> passes{0};
    std::atomic<bool> done{false};
    test::JoinedThread holder([&] {
        const auto end = Clock::now() + 20s;
        while (!done && Clock::now() < end) {
            {
                std::lock_guard<std::mutex> pass(lock);
                ++passes;
                const auto busy = Clock::now() + 200us;  // the pass's work, holding the lock
                while (Clock::now() < busy) {
                }
            }
            // A long limit here: the test must not depend on the scheduler.
            if (turns.waiting()) turns.giveWay(Clock::now() + 10s);
        }
    });
    // On every way out the holder stops before it is joined.
    const std::shared_ptr<void> stopped(nullptr, [&](void*) { done = true; });
    ASSERT_TRUE(test::waitUntil([&] { return passes > 10; }));
    for (int round = 0; round < 20; ++round) {
        LockTurns::Waiter turn(turns);
        const uint64_t asked = passes;
        std::lock_guard<std::mutex> in(lock);
        turn.in();
        // The pass that held the lock when the waiter asked, and at most the
        // one that had begun to take it again.
        EXPECT_LE(passes, asked + 1) << "round " << round;
    }
}

TEST(LockTurns, GivingWayEndsWhenTheWaitersAreInOrGaveUpOrAtTheDeadline) {
    LockTurns turns;
    auto start = Clock::now();
    turns.giveWay(start + 10s);  // nobody waits
    EXPECT_LT(Clock::now() - start, 5s);
    {
        LockTurns::Waiter giving(turns);
        EXPECT_TRUE(turns.waiting());
        start = Clock::now();
        turns.giveWay(start + 20ms);
        EXPECT_GE(Clock::now() - start, 20ms);
    }
    EXPECT_FALSE(turns.waiting()) << "a waiter that gave up waits no more";
}

}  // namespace
}  // namespace tarnix
