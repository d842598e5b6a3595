#include "platform/thread/ThreadPriority.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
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

// The slice is set with the policy and the nice value in one call: a thread
// that asks for a slice keeps the priority it had.
TEST(ThreadPriorityTest, AThreadThatAsksForATimeSliceKeepsItsPolicyAndNiceValue) {
    int niceBefore = 0, niceAfter = 0, policyAfter = -1;
    bool sliced = false;
    std::thread thread([&] {
        const id_t self = id_t(::syscall(SYS_gettid));
        ::setpriority(PRIO_PROCESS, self, ::getpriority(PRIO_PROCESS, self) + 3);
        niceBefore = ::getpriority(PRIO_PROCESS, self);
        sliced = setCurrentThreadTimeSlice(std::chrono::microseconds(100));
        niceAfter = ::getpriority(PRIO_PROCESS, self);
        policyAfter = ::sched_getscheduler(0);
    });
    thread.join();
    EXPECT_TRUE(sliced);
    EXPECT_EQ(niceAfter, niceBefore);
    EXPECT_EQ(policyAfter, SCHED_OTHER);
}

// A thread that takes turns asks for its slice once (CpuTurn): a priority
// set afterwards must not take it away.
TEST(ThreadPriorityTest, ATimeSliceStaysWhenThePriorityIsSetAfterwards) {
    std::chrono::nanoseconds asked{0}, afterwards{0};
    std::thread thread([&] {
        setCurrentThreadTimeSlice(std::chrono::microseconds(100));
        asked = currentThreadTimeSlice();
        setCurrentThreadPriority(ThreadPriority::Lowest);
        setCurrentThreadPriority(ThreadPriority::Normal);
        afterwards = currentThreadTimeSlice();
    });
    thread.join();
    if (asked != std::chrono::microseconds(100)) GTEST_SKIP() << "this kernel keeps no slice of a normal thread";
    EXPECT_EQ(afterwards, asked);
}

}  // namespace
}  // namespace platform
}  // namespace tarnix
