/*
 * Runs each device probe on a thread of its own and keeps its Task in tasks_, keyed by device path
 * and plug-in, until take() removes it; a running task whose plug-in keepOnly drops moves to
 * forgotten_ instead. mutex_ guards both collections and each Task's ended and result, and a probe
 * notifies endedSignal_ once it has marked itself ended, which is what the wait methods sleep on.
 * Threads are joined only after mutex_ is released: callers gather ended tasks under the lock and
 * pass them to joinAll afterwards.
 */
#include "link/DeviceProbes.h"

#include <algorithm>
#include <system_error>

namespace tarnix {
namespace detail {

void DeviceProbes::joinAll(const std::vector<std::shared_ptr<Task>>& tasks) {
    for (const auto& task : tasks)
        if (task->thread.joinable()) task->thread.join();
}

DeviceProbes::~DeviceProbes() {
    // Running tasks are gathered too, since their lambdas capture this; they are joined outside
    // the lock because each one's run() still needs mutex_ to mark itself ended.
    std::vector<std::shared_ptr<Task>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : tasks_) all.push_back(entry.second);
        all.insert(all.end(), forgotten_.begin(), forgotten_.end());
        tasks_.clear();
        forgotten_.clear();
    }
    joinAll(all);
}

bool DeviceProbes::start(const std::shared_ptr<DeviceID_USB>& id, Probe probe) {
    const Key key(id->devicePath(), id->plugIn());
    std::vector<std::shared_ptr<Task>> reaped;
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Ended forgotten tasks are taken under the lock here, and joined only once it is
        // released.
        reaped = takeEndedForgotten();
        // An ended task that has not been taken yet still blocks a new probe of the same key.
        if (!tasks_.count(key)) {
            auto task = std::make_shared<Task>();
            task->id = id;
            task->began = std::chrono::steady_clock::now();
            try {
                // The lambda holds its own shared_ptr to the task, so the Task stays alive after
                // take or keepOnly drops it from the collections.
                task->thread = std::thread([this, task, probe = std::move(probe)] { run(task, probe); });
                // The task is stored only after its thread exists; if creating the thread throws,
                // nothing is stored and start returns false.
                tasks_.emplace(key, std::move(task));
                started = true;
            } catch (const std::system_error&) {
                // No thread to be had now: a later update tries again.
            }
        }
    }
    joinAll(reaped);
    return started;
}

void DeviceProbes::run(const std::shared_ptr<Task>& task, const Probe& probe) {
    ProbeResult result;
    try {
        result = probe();
    } catch (...) {
        result.unexpected = std::current_exception();
    }
    // A usable outcome counts only when no exception was caught; that includes one the probe set
    // in unexpected itself.
    const bool found = result.outcome == ProbeResult::Outcome::usable && !result.unexpected;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        task->result = std::move(result);
        task->ended = true;
    }
    // Waiters are woken after the lock is released, and before the found hook runs.
    endedSignal_.notify_all();
    if (!found) return;
    // Holding hookMutex_ while calling the hook makes setFoundHook wait for a call in progress, so
    // a replaced hook is never called once it returns.
    std::lock_guard<std::mutex> hookLock(hookMutex_);
    if (found_) found_();
}

bool DeviceProbes::has(const Key& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.count(key) != 0;
}

bool DeviceProbes::take(const Key& key, std::shared_ptr<DeviceID_USB>& id, ProbeResult& result) {
    std::shared_ptr<Task> task;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = tasks_.find(key);
        // Returns false both when no task exists and when the task is still running, so the task
        // stays in place.
        if (found == tasks_.end() || !found->second->ended) return false;
        task = std::move(found->second);
        tasks_.erase(found);
    }
    // Ended: what is left of its thread is the found hook at most.
    task->thread.join();
    id = std::move(task->id);
    result = std::move(task->result);
    return true;
}

void DeviceProbes::keepOnly(const std::set<Key>& present) {
    std::vector<std::shared_ptr<Task>> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto entry = tasks_.begin(); entry != tasks_.end();) {
            if (present.count(entry->first)) {
                ++entry;
                continue;
            }
            (entry->second->ended ? ended : forgotten_).push_back(std::move(entry->second));
            entry = tasks_.erase(entry);
        }
        std::vector<std::shared_ptr<Task>> reaped = takeEndedForgotten();
        ended.insert(ended.end(), reaped.begin(), reaped.end());
    }
    joinAll(ended);
}

std::vector<std::shared_ptr<DeviceProbes::Task>> DeviceProbes::takeEndedForgotten() {
    std::vector<std::shared_ptr<Task>> ended;
    // Running tasks go to the front and keep their order. For example, [running A, ended B,
    // running C] becomes [A, C, B], and split then points at B.
    const auto split = std::stable_partition(forgotten_.begin(), forgotten_.end(),
                                             [](const std::shared_ptr<Task>& task) { return !task->ended; });
    ended.assign(split, forgotten_.end());
    forgotten_.erase(split, forgotten_.end());
    return ended;
}

std::size_t DeviceProbes::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    // Forgotten tasks count as well, since their threads still run.
    for (const auto& entry : tasks_) count += entry.second->ended ? 0 : 1;
    for (const auto& task : forgotten_) count += task->ended ? 0 : 1;
    return count;
}

bool DeviceProbes::waitForRunning() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Only probes running when the call is made are waited for; ones started later are not. The
    // shared_ptrs keep each task readable even if take drops it meanwhile.
    std::vector<std::shared_ptr<Task>> running;
    for (const auto& entry : tasks_)
        if (!entry.second->ended) running.push_back(entry.second);
    for (const auto& task : forgotten_)
        if (!task->ended) running.push_back(task);
    // Each probe ends within the time-outs of its own requests.
    endedSignal_.wait(lock, [&] {
        return std::all_of(running.begin(), running.end(), [](const std::shared_ptr<Task>& task) { return task->ended; });
    });
    return !running.empty();
}

bool DeviceProbes::waitForYoung(std::chrono::steady_clock::duration age, std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Task>> young;
    auto deadline = now;
    const auto collect = [&](const std::shared_ptr<Task>& task) {
        // A task is young when it has not ended and is less than age old. The deadline is the
        // latest point at which a young task turns age: with age 50 ms and tasks begun 10 ms and
        // 30 ms ago, it is 40 ms from now.
        if (task->ended || now - task->began >= age) return;
        young.push_back(task);
        deadline = std::max(deadline, task->began + age);
    };
    for (const auto& entry : tasks_) collect(entry.second);
    for (const auto& task : forgotten_) collect(task);
    if (young.empty()) return false;
    const auto ended = [&] {
        return std::any_of(young.begin(), young.end(), [](const std::shared_ptr<Task>& task) { return task->ended; });
    };
    const auto allEnded = [&] {
        return std::all_of(young.begin(), young.end(), [](const std::shared_ptr<Task>& task) { return task->ended; });
    };
    // The wait also ends at until when that comes first; a timeout is not an error.
    endedSignal_.wait_until(lock, std::min(deadline, until), allEnded);
    // True when at least one young probe ended, even if the wait timed out.
    return ended();
}

void DeviceProbes::setFoundHook(std::function<void()> found) {
    std::lock_guard<std::mutex> hookLock(hookMutex_);
    found_ = std::move(found);
}

}  // namespace detail
}  // namespace tarnix
