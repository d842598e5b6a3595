#include "platform/net/Socket.h"
#include "platform/net/SocketWaiter.h"
#include "platform/net/WakeEvent.h"
#include "support/JoinedThread.h"
#include "support/SocketPair.h"
#include "support/ThreadState.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace tarnix {
namespace platform {
namespace {

using Clock = std::chrono::steady_clock;


TEST(WakeEvent, EndsAPollEarlyWithoutCountingAsSocketReadiness) {
    test::SocketPair ends;
    Socket& mine = ends.first;
    Socket& theirs = ends.second;
    WakeEvent wake;
    ASSERT_GE(wake.fd(), 0);

    PollResult idle = pollSocket(mine.get(), false, 20, wake.fd());
    EXPECT_EQ(idle.count, 0);
    EXPECT_FALSE(idle.woken);

    // The notice comes once the poll below has begun to wait.
    const pid_t poller = tarnix::test::currentThreadId();
    test::JoinedThread notifier([&wake, poller] {
        EXPECT_TRUE(tarnix::test::waitUntil([&] { return tarnix::test::threadSleeps(poller); }))
            << "the poll did not begin to wait";
        wake.notify();
    });
    const auto start = Clock::now();
    PollResult woken = pollSocket(mine.get(), false, 5000, wake.fd());
    notifier.join();
    // Well short of the poll's own 5 s, which a poll that missed the notice
    // would run out before it looked again.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(woken.woken);
    EXPECT_EQ(woken.count, 0);
    EXPECT_FALSE(woken.readable);

    // Notifications add up until drained; then the wait runs its time again.
    wake.notify();
    wake.notify();
    EXPECT_TRUE(pollSocket(mine.get(), false, 0, wake.fd()).woken);
    wake.drain();
    EXPECT_FALSE(pollSocket(mine.get(), false, 0, wake.fd()).woken);

    ASSERT_EQ(sendSome(theirs.get(), "x", 1), 1);
    wake.notify();
    PollResult both = pollSocket(mine.get(), false, 1000, wake.fd());
    EXPECT_TRUE(both.woken);
    EXPECT_TRUE(both.readable);
    EXPECT_EQ(both.count, 1);
}

TEST(WakeEvent, NoNotificationIsLostWhileThreadsNotifyAndOneDrains) {
    test::SocketPair ends;
    Socket& mine = ends.first;
    WakeEvent wake;
    constexpr int kNotifiers = 4;
    constexpr uint64_t kEach = 20000;
    std::atomic<uint64_t> posted{0};
    std::atomic<int> finished{0};
    std::vector<test::JoinedThread> notifiers;
    for (int i = 0; i < kNotifiers; ++i)
        notifiers.emplace_back([&] {
            for (uint64_t n = 0; n < kEach; ++n) {
                posted.fetch_add(1);
                wake.notify();
            }
            finished.fetch_add(1);
        });
    // Each wake-up drains and then takes what was posted. Once every notify
    // has returned, something posted and not taken must have left the event
    // readable: a wait that runs its time then lost a notification.
    uint64_t taken = 0;
    bool lost = false;
    while (taken < kNotifiers * kEach && !lost) {
        const bool allNotified = finished.load() == kNotifiers;
        const PollResult ready = pollSocket(mine.get(), false, 2000, wake.fd());
        if (!ready.woken) {
            lost = allNotified && posted.load() > taken;
            continue;
        }
        wake.drain();
        taken = posted.load();
    }
    for (test::JoinedThread& notifier : notifiers) notifier.join();
    EXPECT_FALSE(lost) << "a wait ran its time with " << posted.load() - taken << " notifications untaken";
    EXPECT_EQ(taken, kNotifiers * kEach);
}

TEST(WakeEvent, ANotificationDuringALookWritesNothingAndIsSeenAsItEnds) {
    test::SocketPair ends;
    Socket& mine = ends.first;
    WakeEvent wake;
    // A look that nothing came to.
    wake.beginLook();
    EXPECT_FALSE(wake.pending());
    EXPECT_FALSE(wake.endLook());
    // One that a notification came to: the flag says so, the descriptor not.
    wake.beginLook();
    wake.notify();
    EXPECT_TRUE(wake.pending());
    EXPECT_FALSE(pollSocket(mine.get(), false, 0, wake.fd()).woken);
    EXPECT_TRUE(wake.endLook());
    wake.drainLooked();
    EXPECT_FALSE(wake.pending());
    // A notification written before the look is seen by it and read away.
    wake.notify();
    wake.beginLook();
    EXPECT_TRUE(wake.endLook());
    wake.drainLooked();
    EXPECT_FALSE(pollSocket(mine.get(), false, 0, wake.fd()).woken);
    // After a look, notifications wake a wait again.
    wake.notify();
    EXPECT_TRUE(pollSocket(mine.get(), false, 0, wake.fd()).woken);
}

TEST(WakeEvent, NoNotificationIsLostWhileTheOwnerLooksAndSleepsInTurn) {
    test::SocketPair ends;
    Socket& mine = ends.first;
    WakeEvent wake;
    // One notification at a time, each once the one before was taken, so
    // that they land anywhere in the owner's looks and sleeps, and a lost
    // one shows at once as a wait that runs its time. Only a notification
    // whose notify() had returned before a wait began must end that wait.
    constexpr uint64_t kNotifications = 5000;
    std::atomic<uint64_t> posted{0};
    std::atomic<uint64_t> notified{0};
    std::atomic<uint64_t> taken{0};
    std::atomic<bool> lost{false};
    test::JoinedThread notifier([&] {
        for (uint64_t n = 1; n <= kNotifications && !lost.load(); ++n) {
            posted.store(n);
            wake.notify();
            notified.store(n);
            while (taken.load() < n && !lost.load()) std::this_thread::yield();
        }
    });
    // Every other wait first looks a varying number of rounds, as a session
    // looks for an answer.
    for (uint64_t wait = 0; taken.load() < kNotifications && !lost.load(); ++wait) {
        if (wait % 2 == 0) {
            wake.beginLook();
            for (uint64_t round = 0; round < wait % 37 && !wake.pending(); ++round) std::this_thread::yield();
            if (wake.endLook()) {
                wake.drainLooked();
                taken.store(posted.load());
                continue;
            }
        }
        const uint64_t notifiedBefore = notified.load();
        if (!pollSocket(mine.get(), false, 2000, wake.fd()).woken) {
            lost.store(notifiedBefore > taken.load());
            continue;
        }
        wake.drain();
        taken.store(posted.load());
    }
    notifier.join();
    EXPECT_FALSE(lost.load()) << "a wait ran its time after notification " << posted.load() << " of "
                              << kNotifications;
    EXPECT_EQ(taken.load(), kNotifications);
}

TEST(SocketWaiter, ReportsWhatPollSocketReportsInEveryState) {
    test::SocketPair ends;
    Socket& mine = ends.first;
    Socket& theirs = ends.second;
    WakeEvent wake;
    SocketWaiter waiter(mine.get(), wake.fd());
    // Each step changes the state and leaves it for the next one.
    struct Step {
        std::string state;
        std::function<void()> make;
    };
    char byte = 0;
    const std::vector<Step> steps{
        {"idle", [] {}},
        {"woken", [&] { wake.notify(); }},
        {"input and woken", [&] { ASSERT_EQ(sendSome(theirs.get(), "x", 1), 1); }},
        {"input", [&] { wake.drain(); }},
        {"nothing again", [&] { ASSERT_EQ(receiveSome(mine.get(), &byte, 1), 1); }},
        {"peer stopped sending", [&] { ASSERT_EQ(::shutdown(theirs.get(), SHUT_WR), 0); }},
        {"peer gone", [&] { theirs.close(); }},
    };
    for (const Step& step : steps) {
        step.make();
        for (bool wantWrite : {false, true}) {
            const PollResult expected = pollSocket(mine.get(), wantWrite, 0, wake.fd());
            const PollResult got = waiter.wait(wantWrite, 0);
            SCOPED_TRACE(step.state + (wantWrite ? ", asking for room" : ""));
            EXPECT_EQ(got.count, expected.count);
            EXPECT_EQ(got.readable, expected.readable);
            EXPECT_EQ(got.writable, expected.writable);
            EXPECT_EQ(got.failed, expected.failed);
            EXPECT_EQ(got.woken, expected.woken);
        }
    }
}

TEST(SocketWaiter, SleepsUntilInputOrAWakeComes) {
    test::SocketPair ends;
    Socket& mine = ends.first;
    Socket& theirs = ends.second;
    WakeEvent wake;
    SocketWaiter waiter(mine.get(), wake.fd());
    const pid_t waiting = tarnix::test::currentThreadId();
    for (const bool byInput : {true, false}) {
        test::JoinedThread peer([&] {
            EXPECT_TRUE(tarnix::test::waitUntil([&] { return tarnix::test::threadSleeps(waiting); }))
                << "the wait did not begin to sleep";
            if (byInput) {
                EXPECT_EQ(sendSome(theirs.get(), "x", 1), 1);
            } else {
                wake.notify();
            }
        });
        const auto start = Clock::now();
        const PollResult ready = waiter.wait(false, 5000);
        peer.join();
        // Well short of the wait's own 5 s, which a wait that missed what
        // came would run out before it looked again.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(ready.readable, byInput);
        EXPECT_EQ(ready.woken, !byInput);
        char byte = 0;
        if (byInput) {
            EXPECT_EQ(receiveSome(mine.get(), &byte, 1), 1);
        }
        wake.drain();
    }
}

}  // namespace
}  // namespace platform
}  // namespace tarnix
