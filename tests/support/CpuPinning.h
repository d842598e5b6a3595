#pragma once
// Keeps the calling thread on one CPU while it lives: for a test of two
// threads that must run side by side (one spinning for what the other does
// within microseconds), which a busy machine could otherwise put on one CPU.
#include <pthread.h>
#include <sched.h>

#include <vector>

namespace tarnix {
namespace test {

// The CPUs this process may run on.
inline std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

class PinnedToCpu {
public:
    explicit PinnedToCpu(int cpu) {
        CPU_ZERO(&before_);
        if (::pthread_getaffinity_np(::pthread_self(), sizeof before_, &before_) != 0) return;
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(cpu, &only);
        pinned_ = ::pthread_setaffinity_np(::pthread_self(), sizeof only, &only) == 0;
    }
    ~PinnedToCpu() {
        if (pinned_) ::pthread_setaffinity_np(::pthread_self(), sizeof before_, &before_);
    }
    PinnedToCpu(const PinnedToCpu&) = delete;
    PinnedToCpu& operator=(const PinnedToCpu&) = delete;
    bool pinned() const { return pinned_; }

private:
    cpu_set_t before_;
    bool pinned_ = false;
};

}  // namespace test
}  // namespace tarnix
