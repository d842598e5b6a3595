// Threads kept for the next component loop: a loop that ended gives its
// thread to the next one, a job never waits for a busy thread, idle threads
// end on their own, and a component on a pool still waits for its loop's end
// as it is destroyed.
#include "ComponentProbe.h"
#include "LogCapture.h"
#include "core/component/ExceptionCarrier.h"
#include "core/component/ThreadClass.h"
#include "core/component/WorkerPool.h"
#include "platform/thread/ThreadName.h"
#include "support/ThreadState.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

namespace tarnix {
namespace {

using test::waitUntil;
using namespace std::chrono_literals;

// The linger of idle threads that wait for the next job as long as their
// pool lives: a test of a thread's reuse must not see it leave because a
// loaded machine ran the test late.
constexpr std::chrono::milliseconds kStays = 1h;

// Jobs that hold their threads until let go.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        threads_.insert(std::this_thread::get_id());
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool waitForWaiting(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return waiting_ >= count; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // The threads that have waited here.
    std::size_t threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
    std::set<std::thread::id> threads_;
};

TEST(WorkerPool, AThreadWhoseJobEndedRunsTheNextJob) {
    WorkerPool pool(WorkerPool::kMaxIdle, kStays);
    std::atomic<std::thread::id> first{}, second{};
    pool.run([&] { first = std::this_thread::get_id(); });
    ASSERT_TRUE(waitUntil([&] { return pool.idleCount() == 1; }));
    pool.run([&] { second = std::this_thread::get_id(); });
    ASSERT_TRUE(waitUntil([&] { return second.load() != std::thread::id(); }));
    EXPECT_EQ(first.load(), second.load());
    EXPECT_EQ(pool.threadCount(), 1u);
}

// Four jobs at once on `pool`, each on a thread of its own, let go together
// through `gate` (which outlives the pool).
void runFourJobsAtOnce(WorkerPool& pool, Gate& gate) {
    // Opened on every way out: the jobs wait for the gate until then.
    const std::shared_ptr<void> opened(nullptr, [&](void*) { gate.open(); });
    for (int i = 0; i < 4; ++i) pool.run([&] { gate.wait(); });
    ASSERT_TRUE(gate.waitForWaiting(4));
    EXPECT_EQ(gate.threads(), 4u);
}

TEST(WorkerPool, AJobNeverWaitsForABusyThreadAndIdleThreadsAreBoundedAndEndOnTheirOwn) {
    {
        // Two threads stay for the next jobs, the others leave at once; these
        // two stay as long as the pool lives.
        Gate gate;
        WorkerPool pool(2, kStays);
        ASSERT_NO_FATAL_FAILURE(runFourJobsAtOnce(pool, gate));
        ASSERT_TRUE(waitUntil([&] { return pool.threadCount() == 2 && pool.idleCount() == 2; }));
    }
    // Idle threads leave after their linger, and are gone once joined.
    Gate gate;
    WorkerPool pool(2, 200ms);
    ASSERT_NO_FATAL_FAILURE(runFourJobsAtOnce(pool, gate));
    ASSERT_TRUE(waitUntil([&] { return pool.threadCount() == 0; }));
    pool.joinLeft();
    EXPECT_EQ(test::threadCountNamed(::getpid(), WorkerPool::kIdleName), 0);
}

TEST(WorkerPool, AnIdleThreadIsNamedSoAndItsEndWaitsForARunningJob) {
    std::atomic<bool> finished{false};
    std::string idleName;
    {
        WorkerPool pool(WorkerPool::kMaxIdle, kStays);
        pool.run([] {});
        ASSERT_TRUE(waitUntil([&] { return pool.idleCount() == 1; }));
        std::atomic<bool> named{false};
        // The idle thread takes this job: it reads the name it had while idle.
        pool.run([&] {
            idleName = platform::currentThreadName();
            named = true;
            std::this_thread::sleep_for(100ms);  // a job that takes a while
            finished = true;
        });
        ASSERT_TRUE(waitUntil([&] { return named.load(); }));
    }
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(idleName, WorkerPool::kIdleName);
}

// A component whose loop runs on a pool's thread.
class PooledProbeImpl : public test::ProbeImpl {
public:
    PooledProbeImpl(exception::ExceptionCarrier& carrier, WorkerPool& pool)
        : ProbeImpl("Pooled", carrier, {}, {}), pool_(pool) {}
    WorkerPool* workerPool() const override { return &pool_; }

private:
    WorkerPool& pool_;
};

class PooledProbe : public QVBase {
public:
    PooledProbe(exception::ExceptionCarrier& carrier, WorkerPool& pool)
        : QVBase(std::make_shared<PooledProbeImpl>(carrier, pool)) {}
    test::ProbeImpl& impl() const { return implAs<test::ProbeImpl>(); }
};

TEST(WorkerPool, AComponentOnAPoolRunsItsLoopOnAPoolThreadAndGivesItBackAtItsEnd) {
    exception::ExceptionCarrier carrier;
    WorkerPool pool(WorkerPool::kMaxIdle, kStays);
    for (int round = 0; round < 3; ++round) {
        auto probe = std::make_unique<PooledProbe>(carrier, pool);
        probe->start();
        ASSERT_TRUE(waitUntil([&] { return probe->impl().runs.load() > 0; }));
        probe->stop();
        // Destruction waits for the loop's end.
        probe.reset();
        ASSERT_TRUE(waitUntil([&] { return pool.idleCount() == 1; }));
        // One thread served every round.
        EXPECT_EQ(pool.threadCount(), 1u);
    }
    EXPECT_FALSE(carrier.isFull());
}

TEST(WorkerPool, AComponentStoppedAndDroppedAtOnceOnAPoolEndsPromptly) {
    exception::ExceptionCarrier carrier;
    WorkerPool pool;
    test::LogCapture capture;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        auto probe = std::make_unique<PooledProbe>(carrier, pool);
        probe->start();
        probe->stop();
        probe.reset();  // its loop may not even have begun
    }
    // A drop that waited for its loop's end until the time-out would say so
    // in the log, and all twenty together take less than one such wait,
    // however late a loaded machine runs the pool's threads.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, ThreadClass::kJoinTimeout);
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace tarnix
