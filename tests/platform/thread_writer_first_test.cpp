// The state lock's reader/writer mutex: a reader that waits for it holds none
// of it until it runs again.
#include "platform/thread/WriterFirstSharedMutex.h"
#include "support/JoinedThread.h"
#include "support/ThreadState.h"
#include "support/Wait.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <mutex>

namespace tarnix {
namespace {

// A thread interrupted by kHoldSignal stays in the handler while this is set:
// it does not run on, as a thread waiting for a CPU on a busy machine.
constexpr int kHoldSignal = SIGUSR2;
std::atomic<bool> gHoldingReader{false};
std::atomic<bool> gReaderHeld{false};

void holdReader(int) {
    gReaderHeld.store(true);
    const timespec pause{0, 100000};
    while (gHoldingReader.load()) nanosleep(&pause, nullptr);
}

// When the writer lets go while a reader waits, the writer can take the lock
// back at once: the waiting reader is not handed the lock before it runs (on
// a busy machine, milliseconds later, the writer's next hold waiting for it).
TEST(WriterFirstSharedMutex, AWriterThatLetsGoTakesTheLockBackWhileAWaitingReaderDoesNotRun) {
    struct sigaction hold {};
    hold.sa_handler = holdReader;
    sigemptyset(&hold.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(kHoldSignal, &hold, &before), 0);

    WriterFirstSharedMutex mutex;
    std::unique_lock<WriterFirstSharedMutex> writer(mutex);
    std::atomic<pid_t> readerId{0};
    std::atomic<bool> read{false};
    gHoldingReader.store(true);
    gReaderHeld.store(false);
    test::JoinedThread reader([&] {
        readerId.store(test::currentThreadId());
        mutex.lock_shared();
        read.store(true);
        mutex.unlock_shared();
    });
    // Declared after the reader: lets it run on and have the lock on every
    // way out, before it is joined.
    struct LetGo {
        std::unique_lock<WriterFirstSharedMutex>& writer;
        struct sigaction before;
        ~LetGo() {
            gHoldingReader.store(false);
            if (writer.owns_lock()) writer.unlock();
        }
    } letGo{writer, before};

    // The reader waits for the lock, then is kept from running.
    ASSERT_TRUE(test::waitUntil([&] { return readerId.load() != 0 && test::threadSleeps(readerId.load()); }));
    ASSERT_EQ(pthread_kill(reader.native_handle(), kHoldSignal), 0);
    ASSERT_TRUE(test::waitUntil([] { return gReaderHeld.load(); }));

    writer.unlock();
    EXPECT_TRUE(writer.try_lock()) << "the lock was handed to a reader that does not run";
    if (writer.owns_lock()) writer.unlock();
    gHoldingReader.store(false);
    EXPECT_TRUE(test::waitUntil([&] { return read.load(); })) << "the reader never had the lock";
    reader.join();
    sigaction(kHoldSignal, &letGo.before, nullptr);
}

}  // namespace
}  // namespace tarnix
