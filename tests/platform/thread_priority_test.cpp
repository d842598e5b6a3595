#include "platform/thread/ThreadPriority.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <thread>

namespace tarnix {
namespace platform {
namespace {

// A batch thread takes no CPU from a running one when it wakes: a thread it
// made waited for a busy machine's time slices before it first ran.
TEST(ThreadPriorityTest, AThreadMadeByOneAtTheLowestPriorityStartsAsANormalOne) {
    startNewThreadsAsNormal();
    int makerPolicy = -1, madePolicy = -1;
    std::thread maker([&] {
        setCurrentThreadPriority(ThreadPriority::Lowest);
        makerPolicy = ::sched_getscheduler(0);
        std::thread made([&] { madePolicy = ::sched_getscheduler(0); });
        made.join();
        setCurrentThreadPriority(ThreadPriority::Normal);
    });
    maker.join();
    EXPECT_EQ(makerPolicy, SCHED_BATCH);
    EXPECT_EQ(madePolicy, SCHED_OTHER);
}

}  // namespace
}  // namespace platform
}  // namespace tarnix
