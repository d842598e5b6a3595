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
// At most `maxIdle` threads wait for work, each for at most `linger`; then it
// ends on its own and frees its stack itself. A job runs on an idle thread or
// on a new one, never waits for another job.
//
// Threads: run() from any thread. The pool's destruction ends the idle
// threads and waits (at most kEndWait) until every thread has left its last
// job; a thread still busy after that keeps the pool's shared state alive
// and ends when its job does.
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

    // Threads that wait for work now; threads that exist now.
    std::size_t idleCount() const;
    std::size_t threadCount() const;

private:
    struct Shared;
    static void workerMain(const std::shared_ptr<Shared>& shared, std::function<void()> job);

    std::shared_ptr<Shared> shared_;
};

}  // namespace tarnix
