#pragma once
#include "platform/thread/CpuPause.h"

#include <chrono>
#include <thread>

namespace tarnix {
namespace platform {

// A short look for work without sleeping, for a thread whose next piece of
// work (a client's next request, another thread's answer) is expected within
// microseconds: it saves the wake-up, which costs far more than the look
// when the waking thread must bring an idle CPU back. Between its rounds it
// pauses the CPU and leaves it to any other thread that wants it every few
// microseconds (a yield is a system call, which a round of its own would
// cost). A look that was kept from the CPU for long (a thread that runs
// until it is preempted had it) ends, and none is started for a while after,
// so that a busy machine gets no spinning at all. The short turns of the
// threads that a server and its clients run, which sleep again within
// microseconds, do not end it: they are what it waits for.
class BoundedSpin {
public:
    using Clock = std::chrono::steady_clock;
    // Kept from the CPU longer than this, the look lost it to a thread that
    // keeps it (a busy machine's: a scheduler slice, milliseconds), not to
    // one that serves a request and sleeps again.
    static constexpr std::chrono::microseconds kGivenAway{500};
    // No look for this long after one found the CPU wanted.
    static constexpr std::chrono::milliseconds kBackOff{50};

    // A look offers the CPU to other threads this often.
    static constexpr std::chrono::microseconds kYieldEvery{5};

    // Starts a look of at most `limit` whose rounds come at most every
    // `round` (a round that makes a system call asks for a few only); false
    // (no look) for a zero limit or while looks are off.
    bool start(std::chrono::microseconds limit, std::chrono::microseconds round = std::chrono::microseconds(0)) {
        const Clock::time_point now = Clock::now();
        if (limit.count() <= 0 || now < offUntil_) return false;
        end_ = now + limit;
        round_ = round;
        roundAt_ = seenAt_ = yieldedAt_ = now;
        return true;
    }

    // Whether a look would start now (looks are not off).
    bool on() const { return Clock::now() >= offUntil_; }

    // Between two rounds: pauses the CPU, and yields it every kYieldEvery,
    // until the next round is due; false once the time is up or the CPU was
    // wanted elsewhere.
    bool next() {
        for (;;) {
            cpuPause();
            Clock::time_point now = Clock::now();
            if (!kept(now)) return false;
            if (now - yieldedAt_ >= kYieldEvery) {
                std::this_thread::yield();
                now = yieldedAt_ = Clock::now();
                if (!kept(now)) return false;
            }
            if (now >= end_) return false;
            if (now - roundAt_ >= round_) {
                roundAt_ = now;
                return true;
            }
        }
    }

private:
    // Whether the look had the CPU since it last looked at the clock (a yield
    // or a preemption kept it away no longer than kGivenAway); if not, looks
    // are off for kBackOff.
    bool kept(Clock::time_point now) {
        const bool kept = now - seenAt_ <= kGivenAway;
        seenAt_ = now;
        if (!kept) offUntil_ = now + kBackOff;
        return kept;
    }
    Clock::time_point end_;
    Clock::time_point offUntil_;
    std::chrono::microseconds round_{0};
    Clock::time_point roundAt_;
    Clock::time_point seenAt_;
    Clock::time_point yieldedAt_;
};

}  // namespace platform
}  // namespace tarnix
