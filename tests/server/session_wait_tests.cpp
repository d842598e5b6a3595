// How a session waits for the answer that another thread owes its client's
// request: asleep while it is alone in waiting for such answers, counted among
// the server's sessions that wait while it does.
#include "server/session/SessionWait.h"
#include "support/JoinedThread.h"
#include "support/SocketPair.h"
#include "support/ThreadState.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tarnix {
namespace {

class SessionWaitTest : public ::testing::Test {
protected:
    // A client that asks in a loop: its request came right after the last
    // answer, and another thread owes the answer.
    static void requestOwedElsewhere(SessionWait& wait) {
        wait.allAnswered();
        wait.requestCame(true);
        wait.requestTaken(true);
    }

    test::SocketPair ends_;
};

TEST_F(SessionWaitTest, ALoneSessionSleepsForItsAnswerAndIsCountedOnlyWhileItWaits) {
    std::atomic<int> awaiting{0};
    SessionWait wait(ends_.first.get(), awaiting);
    const pid_t self = test::currentThreadId();
    // A round whose request came more than a moment after the last answer
    // (this thread was kept from its CPU in between) is no loop and is not
    // counted: the rounds go on until one was.
    bool counted = false;
    for (int round = 0; round < 20 && !counted; ++round) {
        requestOwedElsewhere(wait);
        std::atomic<int> seen{-1};
        // The answer comes once the session sleeps: it never looked for it.
        test::JoinedThread answerer([&] {
            ASSERT_TRUE(test::waitUntil([&] { return test::threadSleeps(self); })) << "the session never slept";
            seen = awaiting.load();
            wait.wake();
        });
        const platform::PollResult ready = wait.wait(true, false, 5000);
        answerer.join();
        EXPECT_TRUE(ready.woken);
        EXPECT_EQ(ready.count, 0);
        EXPECT_TRUE(seen.load() == 0 || seen.load() == 1) << seen.load();
        counted = seen.load() == 1;
        EXPECT_EQ(awaiting.load(), 0);
    }
    EXPECT_TRUE(counted) << "the waiting session was never counted";
    // A wait for anything else is not counted.
    test::JoinedThread waker([&] {
        ASSERT_TRUE(test::waitUntil([&] { return test::threadSleeps(self); }));
        EXPECT_EQ(awaiting.load(), 0);
        wait.wake();
    });
    EXPECT_TRUE(wait.wait(true, false, 5000).woken);
    waker.join();
    wait.close();
}

TEST_F(SessionWaitTest, InACrowdTheAnswerIsTakenWhetherItCameDuringTheLookOrAfter) {
    // Other sessions wait for their answers: this one looks for its own.
    std::atomic<int> awaiting{SessionWait::kCrowd - 1};
    SessionWait wait(ends_.first.get(), awaiting);
    const pid_t self = test::currentThreadId();
    for (const bool afterTheLook : {false, true}) {
        SCOPED_TRACE(afterTheLook ? "after the look" : "during the look");
        requestOwedElsewhere(wait);
        // Counted, the session looks; one kept from its CPU between the last
        // answer and the request is not, and sleeps at once.
        test::JoinedThread answerer([&] {
            const auto sleeps = [&] { return test::threadSleeps(self); };
            if (afterTheLook) {
                ASSERT_TRUE(test::waitUntil(sleeps)) << "the session never slept";
            } else {
                // Looked for without sleeping, to come within the look.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (awaiting.load() != SessionWait::kCrowd && !sleeps() &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
                ASSERT_TRUE(awaiting.load() == SessionWait::kCrowd || sleeps());
            }
            wait.wake();
        });
        const platform::PollResult ready = wait.wait(true, false, 5000);
        answerer.join();
        EXPECT_TRUE(ready.woken);
        EXPECT_EQ(awaiting.load(), SessionWait::kCrowd - 1);
        // Nothing of the answer's notification is left to wake the next wait.
        test::JoinedThread quiet([&] {
            ASSERT_TRUE(test::waitUntil([&] { return test::threadSleeps(self); }));
            wait.wake();
        });
        EXPECT_TRUE(wait.wait(true, false, 5000).woken);
        quiet.join();
    }
    wait.close();
}

}  // namespace
}  // namespace tarnix
