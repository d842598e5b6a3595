// The auto-reset event of the driver layer: a set releases one wait, and a
// wait with a zero time-out only looks, never sleeping (the device thread looks
// at its read's event on every pass).
#include "platform/usb/Event.h"
#include "support/JoinedThread.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace tarnix {
namespace platform {
namespace usb {
namespace {

long voluntarySwitchesOfThisThread() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

TEST(UsbEvent, ASetReleasesOneWaitAndResets) {
    Event event;
    event.set();
    EXPECT_EQ(event.wait(0), Event::WaitResult::signalled);
    EXPECT_EQ(event.wait(0), Event::WaitResult::timeout);
    event.set();
    event.reset();
    EXPECT_EQ(event.wait(1), Event::WaitResult::timeout);
}

TEST(UsbEvent, AWaitIsReleasedByASetOfAnotherThread) {
    Event event;
    test::JoinedThread setter([&] { event.set(); });
    EXPECT_EQ(event.wait(60000), Event::WaitResult::signalled);
    setter.join();
}

// Two threads hand a turn back and forth through two events, many times:
// no set is lost between a waiter looking and going to sleep.
TEST(UsbEvent, NoSetIsLostBetweenTwoThreadsThatTakeTurns) {
    Event ping, pong;
    constexpr int kTurns = 20000;
    int lost = 0;
    test::JoinedThread other([&] {
        for (int i = 0; i < kTurns; ++i) {
            if (ping.wait(10000) != Event::WaitResult::signalled) ++lost;
            pong.set();
        }
    });
    for (int i = 0; i < kTurns; ++i) {
        ping.set();
        if (pong.wait(10000) != Event::WaitResult::signalled) ++lost;
    }
    other.join();
    EXPECT_EQ(lost, 0);
}

TEST(UsbEvent, AZeroTimeOutLooksWithoutSleeping) {
    Event event;
    // Its code is paged in before counting.
    ASSERT_EQ(event.wait(0), Event::WaitResult::timeout);
    const long before = voluntarySwitchesOfThisThread();
    for (int i = 0; i < 200; ++i) ASSERT_EQ(event.wait(0), Event::WaitResult::timeout);
    // A thread that slept gave up its CPU: one voluntary switch per sleep.
    EXPECT_EQ(voluntarySwitchesOfThisThread() - before, 0);
}

}  // namespace
}  // namespace usb
}  // namespace platform
}  // namespace tarnix
