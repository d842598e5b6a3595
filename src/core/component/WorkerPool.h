#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tarnix {

// Threads kept for the next component loop. A component whose loop has ended
// gives its thread back; the next one that starts runs on it. A short client
// session so costs no thread's creation and end: no new stack to map and
// fault in, none to unmap (a change of the address space that every CPU
// running the process must acknowledge, slow on a busy virtual machine).
//
// At most `maxIdle` threads wait for work, each for at most `linger`; a
// thread beyond that, or whose linger is over, leaves the pool. The thread
// that calls joinLeft() joins those that left, one after another, and their
// stacks are unmapped there: not by a crowd of threads at once, which would
// queue for the address space's lock while spinning on CPUs that everyone
// else needs. A job runs on an idle thread or on a new one, never waits for
// another job.
//
// Threads: run() and joinLeft() from any thread. The pool's destruction ends
// the idle threads, waits (at most kEndWait) until every thread has left its
// last job and joins them; a thread still busy after that is left to end on
// its own (it keeps the pool's shared state alive).
class WorkerPool {
public:
    static constexpr std::size_t kMaxIdle = 64;
    static constexpr std::chrono::milliseconds kLinger{2000};
    static constexpr std::chrono::milliseconds kEndWait{10000};
    // The name of a thread waiting for work.
    static constexpr const char* kIdleName = "Idle worker";

    explicit WorkerPool(std::size_t maxIdle = kMaxIdle, std::chrono::milliseconds linger = kLinger);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `job` on a waiting thread, else on a new one. Throws
    // std::system_error when no thread can be made (the job is then dropped).
    void run(std::function<void()> job);

    // Joins the threads that have left the pool since the last call.
    void joinLeft();

    // Threads that wait for work now; threads in the pool now (busy or
    // idle, not those that left).
    std::size_t idleCount() const;
    std::size_t threadCount() const;

private:
    struct Shared;
    static void workerMain(const std::shared_ptr<Shared>& shared, std::function<void()> job);

    std::shared_ptr<Shared> shared_;
};

}  // namespace tarnix
