#include "platform/process/ConsoleKey.h"
#include "support/JoinedThread.h"
#include "support/ThreadState.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tarnix {
namespace platform {
namespace {

// Puts another descriptor in place of standard input for one test.
class StdinReplacement {
public:
    StdinReplacement() : saved_(::dup(STDIN_FILENO)) {}
    ~StdinReplacement() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    void use(int fd) { ::dup2(fd, STDIN_FILENO); }
    void closeIt() { ::close(STDIN_FILENO); }

private:
    int saved_;
};

TEST(ConsoleKey, AWaitingByteCountsAndStaysUnread) {
    StdinReplacement stdinGuard;
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    stdinGuard.use(pipeEnds[0]);

    EXPECT_FALSE(consoleKeyWaiting());
    ASSERT_EQ(::write(pipeEnds[1], "k", 1), 1);
    EXPECT_TRUE(consoleKeyWaiting());
    EXPECT_TRUE(consoleKeyWaiting());
    char byte = 0;
    ASSERT_EQ(::read(STDIN_FILENO, &byte, 1), 1);
    EXPECT_EQ(byte, 'k');

    // The end of input is no key press.
    ::close(pipeEnds[1]);
    EXPECT_FALSE(consoleKeyWaiting());
    ::close(pipeEnds[0]);
}

TEST(ConsoleKey, NoInputIsNoKeyPress) {
    StdinReplacement stdinGuard;
    int devNull = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(devNull, 0);
    stdinGuard.use(devNull);
    ::close(devNull);
    EXPECT_FALSE(consoleKeyWaiting());

    stdinGuard.closeIt();
    EXPECT_FALSE(consoleKeyWaiting());
}

TEST(ConsoleKey, AWaitEndsAtTheKeyPressAndLastsItsTimeWithoutInput) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    StdinReplacement stdinGuard;
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    stdinGuard.use(pipeEnds[0]);

    auto begin = Clock::now();
    EXPECT_FALSE(waitForConsoleKey(50ms));
    EXPECT_GE(Clock::now() - begin, 50ms);

    // The key comes while the wait runs.
    const pid_t waiting = test::currentThreadId();
    test::JoinedThread presser([&] {
        EXPECT_TRUE(test::waitUntil([&] { return test::threadSleeps(waiting); })) << "the wait did not begin";
        (void)!::write(pipeEnds[1], "\n", 1);
    });
    begin = Clock::now();
    EXPECT_TRUE(waitForConsoleKey(10s));
    // Half the wait's own time: a wait that missed the key would run it out.
    EXPECT_LT(Clock::now() - begin, 5s);
    presser.join();
    char byte = 0;
    ASSERT_EQ(::read(STDIN_FILENO, &byte, 1), 1);

    // At the end of input no key can come: the wait lasts its time instead
    // of returning at once over and over.
    ::close(pipeEnds[1]);
    begin = Clock::now();
    EXPECT_FALSE(waitForConsoleKey(50ms));
    EXPECT_GE(Clock::now() - begin, 50ms);
    ::close(pipeEnds[0]);
}

}  // namespace
}  // namespace platform
}  // namespace tarnix
