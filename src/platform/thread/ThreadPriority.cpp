#include "platform/thread/ThreadPriority.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarnix {
namespace platform {

namespace {

constexpr int kTimeCriticalBoost = 10;
constexpr int kHighestNice = -20;

// The nice value of the process's main thread; new threads start from their
// creator's value, but "normal" always means this one.
int processBaseNice() {
    static const int base = [] {
        errno = 0;
        const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
        return errno == 0 ? value : 0;
    }();
    return base;
}

// Linux keeps nice values per thread; PRIO_PROCESS with a thread id addresses
// exactly that thread.
bool setOwnNice(int nice) {
    const id_t tid = static_cast<id_t>(syscall(SYS_gettid));
    return setpriority(PRIO_PROCESS, tid, nice) == 0;
}

bool setOwnPolicy(int policy) {
    sched_param param{};
    param.sched_priority = 0;
    return sched_setscheduler(0, policy, &param) == 0;
}

bool applyPriority(ThreadPriority priority) {
    const int base = processBaseNice();
    switch (priority) {
        case ThreadPriority::Lowest:
            return setOwnPolicy(SCHED_BATCH) && setOwnNice(base);
        case ThreadPriority::Normal:
            return setOwnPolicy(SCHED_OTHER) && setOwnNice(base);
        case ThreadPriority::TimeCritical: {
            const bool policySet = setOwnPolicy(SCHED_OTHER);
            if (setOwnNice(std::max(kHighestNice, base - kTimeCriticalBoost))) return policySet;
            // Refused: stay no worse than normal.
            setOwnNice(base);
            return false;
        }
    }
    return false;
}

// The scheduling attributes of sched_getattr and sched_setattr, as the
// kernel lays them out (the C library has no call for them).
struct SchedulingAttributes {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtimeNs;  // for a normal thread, its time slice
    uint64_t deadlineNs;
    uint64_t periodNs;
    uint32_t utilizationMin;
    uint32_t utilizationMax;
};

bool readSchedulingAttributes(SchedulingAttributes& attributes) {
    return syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) == 0;
}

// The priority this thread was last given, unknown at first (a new thread
// has its creator's). A thread that serves one short session after another
// asks for the same priority each time: only the first asks the system.
constexpr int kUnknownPriority = -100;
thread_local int tPriorityGiven = kUnknownPriority;

}  // namespace

void startNewThreadsAsNormal() {
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) != 0) return;
    sched_param param{};
    param.sched_priority = 0;
    if (pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED) == 0 &&
        pthread_attr_setschedpolicy(&attributes, SCHED_OTHER) == 0 &&
        pthread_attr_setschedparam(&attributes, &param) == 0)
        pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
}

bool setCurrentThreadTimeSlice(std::chrono::microseconds slice) {
    SchedulingAttributes attributes{};
    // Read first: setting them sets the policy and the nice value as well.
    if (!readSchedulingAttributes(attributes)) return false;
    attributes.size = sizeof attributes;
    attributes.flags = 0;
    attributes.runtimeNs = uint64_t(std::chrono::nanoseconds(slice).count());
    return syscall(SYS_sched_setattr, 0, &attributes, 0) == 0;
}

std::chrono::nanoseconds currentThreadTimeSlice() {
    SchedulingAttributes attributes{};
    if (!readSchedulingAttributes(attributes)) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(attributes.runtimeNs);
}

bool setCurrentThreadPriority(ThreadPriority priority) {
    if (static_cast<int>(priority) == tPriorityGiven) return true;
    const bool given = applyPriority(priority);
    tPriorityGiven = given ? static_cast<int>(priority) : kUnknownPriority;
    return given;
}

}  // namespace platform
}  // namespace tarnix
