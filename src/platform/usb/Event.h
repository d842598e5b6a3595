#pragma once
#include <atomic>
#include <cstdint>

namespace tarnix {
namespace platform {
namespace usb {

// Auto-reset event: set() releases exactly one wait (or the next one to come);
// a successful wait resets it.
//
// The state is one word that a waiter sleeps on (a futex): a set wakes a
// sleeper only when one sleeps, and a waiter that was woken goes on without a
// lock to take and hand back (a condition variable's mutex, which after a
// sleep costs one more system call to let go of, waking nobody).
class Event {
public:
    enum class WaitResult { signalled, timeout };

    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    // Waits at most `millis` milliseconds; 0 looks without waiting.
    WaitResult wait(uint32_t millis);
    // Waits without limit.
    void wait();

    // For a thread that waits for the event in a poll beside other files
    // (DeviceHandle::waitFor), one at a time: a set between beginPoll and
    // endPoll adds to the poller's eventfd `wakeFd`. A set with no such
    // poller costs no system call.
    void beginPoll(int wakeFd);
    // `woken`: the poll found the eventfd readable (it is emptied).
    void endPoll(bool woken);

private:
    // Takes the signal when it is set.
    bool take();
    // Sleeps while no signal is set, at most `millis` (none: without limit).
    WaitResult sleep(const uint32_t* millis);

    // 1 while set; the word the waiters sleep on.
    std::atomic<uint32_t> signalled_{0};
    // Waiters that may sleep: a set wakes one only while there are any.
    std::atomic<uint32_t> waiters_{0};
    // Pollers between beginPoll and endPoll, and their eventfd.
    std::atomic<uint32_t> pollers_{0};
    std::atomic<int> pollFd_{-1};
};

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
