#include "core/component/WorkerPool.h"

#include "platform/thread/ThreadName.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnix {

// What the pool and its threads share: a thread keeps it alive until it has
// left the pool's code, so that a pool destroyed while a job still runs leaves
// nothing dangling.
struct WorkerPool::Shared {
    Shared(std::size_t maxIdleThreads, std::chrono::milliseconds lingerTime)
        : maxIdle(maxIdleThreads), linger(lingerTime) {}

    // An idle thread's wait for its next job. Shared with the thread that
    // hands it a job, which wakes it after letting go of the pool's lock (so
    // that the woken thread does not find the lock still taken) while the
    // thread may have gone on already.
    struct Idle {
        std::condition_variable wake;
        std::function<void()> job;
    };

    const std::size_t maxIdle;
    const std::chrono::milliseconds linger;
    std::mutex mutex;
    // The idle threads, the last one to become idle last: a job goes to the
    // thread idle for the shortest time, so that threads beyond what the jobs
    // need stay idle and end after their linger.
    std::vector<std::shared_ptr<Idle>> idle;
    // The pool's end waits here for its last thread.
    std::condition_variable allLeft;
    // The threads not yet joined, and those of them that left the pool.
    std::map<std::thread::id, std::thread> all;
    std::vector<std::thread::id> left;
    std::size_t threads = 0;
    bool ending = false;
};

WorkerPool::WorkerPool(std::size_t maxIdle, std::chrono::milliseconds linger)
    : shared_(std::make_shared<Shared>(maxIdle, linger)) {}

WorkerPool::~WorkerPool() {
    {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        shared_->ending = true;
        for (const std::shared_ptr<Shared::Idle>& idle : shared_->idle) idle->wake.notify_one();
        shared_->allLeft.wait_for(lock, kEndWait, [this] { return shared_->threads == 0; });
        // A thread whose job did not end in time ends on its own.
        for (auto& entry : shared_->all)
            if (std::find(shared_->left.begin(), shared_->left.end(), entry.first) == shared_->left.end())
                entry.second.detach();
    }
    joinLeft();
}

void WorkerPool::run(std::function<void()> job) {
    std::shared_ptr<Shared::Idle> idle;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->idle.empty()) {
            // Made under the lock: the thread is in `all` before it can leave.
            std::thread thread(workerMain, shared_, std::move(job));
            const std::thread::id id = thread.get_id();
            shared_->all.emplace(id, std::move(thread));
            ++shared_->threads;
            return;
        }
        idle = std::move(shared_->idle.back());
        shared_->idle.pop_back();
        idle->job = std::move(job);
    }
    idle->wake.notify_one();
}

void WorkerPool::joinLeft() {
    std::vector<std::thread> leaving;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        for (const std::thread::id id : shared_->left) {
            const auto found = shared_->all.find(id);
            if (found == shared_->all.end()) continue;
            leaving.push_back(std::move(found->second));
            shared_->all.erase(found);
        }
        shared_->left.clear();
    }
    for (std::thread& thread : leaving) thread.join();
}

std::size_t WorkerPool::idleCount() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->idle.size();
}

std::size_t WorkerPool::threadCount() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->threads;
}

void WorkerPool::workerMain(const std::shared_ptr<Shared>& shared, std::function<void()> job) {
    std::unique_lock<std::mutex> lock(shared->mutex, std::defer_lock);
    for (;;) {
        try {
            job();
        } catch (...) {
            // A job hands its failures on itself; one that escapes ends only
            // that job, not the thread.
        }
        // What the job held (its component among it) goes before the wait.
        job = nullptr;
        platform::setCurrentThreadName(kIdleName);
        lock.lock();
        if (shared->ending || shared->idle.size() >= shared->maxIdle) break;
        const auto self = std::make_shared<Shared::Idle>();
        shared->idle.push_back(self);
        const auto until = std::chrono::steady_clock::now() + shared->linger;
        self->wake.wait_until(lock, until, [&] { return self->job || shared->ending; });
        if (!self->job) {
            // Its linger is over, or the pool ends: no job can reach it now.
            shared->idle.erase(std::find(shared->idle.begin(), shared->idle.end(), self));
            break;
        }
        job = std::move(self->job);
        lock.unlock();
    }
    shared->left.push_back(std::this_thread::get_id());
    if (--shared->threads == 0) shared->allLeft.notify_all();
}

}  // namespace tarnix
