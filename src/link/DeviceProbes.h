#pragma once
#include "link/DeviceID.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnix {
namespace detail {

// What probing an instrument for its identity came to.
struct ProbeResult {
    enum class Outcome { usable, openFailed, controlFailed, noDescriptor };
    Outcome outcome = Outcome::usable;
    std::string what;               // the failure's text
    std::exception_ptr unexpected;  // a failure that is no I/O failure, for the update to throw
};

// The device list's probes: each on a thread of its own with a connection of
// its own, so that an instrument that does not answer holds up its own probe
// until its requests time out, and neither the other probes nor the update
// that started it. One probe per plug-in (device path and plug-in) at a time;
// an ended probe is kept until the list takes it.
class DeviceProbes {
public:
    using Key = std::pair<std::string, uint64_t>;  // device path, plug-in
    using Probe = std::function<ProbeResult()>;

    DeviceProbes() = default;
    // Waits for the running probes to end.
    ~DeviceProbes();
    DeviceProbes(const DeviceProbes&) = delete;
    DeviceProbes& operator=(const DeviceProbes&) = delete;

    // Runs `probe`, which fills `id`, unless a probe of that plug-in is
    // running or waits to be taken; false when it did not start.
    bool start(const std::shared_ptr<DeviceID_USB>& id, Probe probe);
    // Whether a probe of the plug-in is running or waits to be taken.
    bool has(const Key& key) const;
    // Takes the ended probe of a plug-in: its identity and result. False
    // while it runs or when there is none.
    bool take(const Key& key, std::shared_ptr<DeviceID_USB>& id, ProbeResult& result);
    // Forgets the probes of every plug-in not in `present`: ended ones at
    // once, running ones when they end.
    void keepOnly(const std::set<Key>& present);
    std::size_t running() const;
    // Waits until every probe running now has ended; false when none ran.
    bool waitForRunning();
    // Waits until `until` for the probes running now that began less than
    // `age` ago, each at most until it is `age` old; true when one of them
    // ended. A probe of an instrument that answers ends within milliseconds.
    bool waitForYoung(std::chrono::steady_clock::duration age, std::chrono::steady_clock::time_point until);
    // Called on a probe's thread when a probe has found a usable instrument;
    // once this returns, a hook set before is no longer called.
    void setFoundHook(std::function<void()> found);

private:
    struct Task {
        std::shared_ptr<DeviceID_USB> id;
        ProbeResult result;
        bool ended = false;
        std::chrono::steady_clock::time_point began;
        std::thread thread;
    };

    void run(const std::shared_ptr<Task>& task, const Probe& probe);
    // The forgotten probes that have ended, for the caller to join without
    // the lock. Needs mutex_.
    std::vector<std::shared_ptr<Task>> takeEndedForgotten();
    static void joinAll(const std::vector<std::shared_ptr<Task>>& tasks);

    mutable std::mutex mutex_;
    std::condition_variable endedSignal_;
    std::map<Key, std::shared_ptr<Task>> tasks_;
    std::vector<std::shared_ptr<Task>> forgotten_;
    std::mutex hookMutex_;  // held while the hook is set or called
    std::function<void()> found_;
};

}  // namespace detail
}  // namespace tarnix
