#include "platform/usb/Event.h"

#include <chrono>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarnix {
namespace platform {
namespace usb {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic's value");

uint32_t* word(std::atomic<uint32_t>& value) { return reinterpret_cast<uint32_t*>(&value); }

// Sleeps while the word holds `expected`, at most `timeout` (null: no limit);
// returns early when woken, on a signal, or when the word differs already.
void futexWait(std::atomic<uint32_t>& value, uint32_t expected, const timespec* timeout) {
    ::syscall(SYS_futex, word(value), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void futexWakeOne(std::atomic<uint32_t>& value) {
    ::syscall(SYS_futex, word(value), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

void Event::set() {
    // Pairs with the waiter, which counts itself before it looks at the
    // signal: either it sees the signal, or this sees it waiting.
    signalled_.store(1);
    if (waiters_.load() != 0) futexWakeOne(signalled_);
    if (pollers_.load() != 0) {
        const uint64_t one = 1;
        ssize_t ignored = ::write(pollFd_.load(), &one, sizeof one);
        (void)ignored;
    }
}

// Pairs with set() as the sleeping waiter does: counted before the poller
// looks at the signal.
void Event::beginPoll(int wakeFd) {
    pollFd_.store(wakeFd);
    pollers_.fetch_add(1);
}

void Event::endPoll(bool woken) {
    pollers_.fetch_sub(1);
    if (!woken) return;
    uint64_t count;
    ssize_t ignored = ::read(pollFd_.load(), &count, sizeof count);
    (void)ignored;
}

void Event::reset() { signalled_.store(0); }

bool Event::take() { return signalled_.load() != 0 && signalled_.exchange(0) != 0; }

Event::WaitResult Event::wait(uint32_t millis) {
    // A zero time-out only looks.
    if (take()) return WaitResult::signalled;
    if (millis == 0) return WaitResult::timeout;
    return sleep(&millis);
}

void Event::wait() {
    if (!take()) sleep(nullptr);
}

Event::WaitResult Event::sleep(const uint32_t* millis) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        millis ? Clock::now() + std::chrono::milliseconds(*millis) : Clock::time_point::max();
    waiters_.fetch_add(1);
    WaitResult result = WaitResult::timeout;
    for (;;) {
        if (take()) {
            result = WaitResult::signalled;
            break;
        }
        if (!millis) {
            futexWait(signalled_, 0, nullptr);
            continue;
        }
        const Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{time_t(nanos / 1000000000), long(nanos % 1000000000)};
        futexWait(signalled_, 0, &timeout);
    }
    waiters_.fetch_sub(1);
    return result;
}

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
