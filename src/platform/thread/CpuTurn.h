#pragma once
#include <chrono>

namespace tarnix {
namespace platform {

// The turn of a thread that carries out one piece of work after another
// without sleeping (a session whose client pipelines thousands of requests).
// Such a thread keeps its CPU until its time slice ends, which the kernel
// looks at only at its tick (4 ms here): a thread woken meanwhile on that
// CPU (a session whose client waits for one answer, the thread that hands an
// instrument's answer over) waits as long, and on a busy machine every one
// of its hops does. The turn gives the CPU to the threads ready on it once
// the work has lasted kTurn since the thread last rested or gave way; alone
// on its CPU the thread goes on at once, and work shorter than a turn asks
// the system for nothing. A thread that gives way runs from then on in time
// slices of one turn: the scheduler charges a thread that gives way the rest
// of its slice (3 ms by default), so that beside busy programs it would keep
// a fraction of its share. One thread's; no lock.
class CpuTurn {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::microseconds kTurn{100};

    explicit CpuTurn(Clock::time_point now = Clock::now()) : start_(now) {}

    // The thread slept, or let the others run, until `now`: its work starts
    // a new turn.
    void rested(Clock::time_point now) { start_ = now; }

    // Between two pieces of work; whether it gave way.
    bool between() {
        return between([] { return Clock::now(); }, giveWay);
    }

    // The same with the clock and the giving way named (tests).
    template <class Now, class GiveWay>
    bool between(Now&& now, GiveWay&& giveWay) {
        if (now() - start_ < kTurn) return false;
        giveWay();
        // From when it has the CPU again, however long the others kept it.
        start_ = now();
        return true;
    }

private:
    // Yields the CPU, the first time on a thread in slices of one turn.
    static void giveWay();

    Clock::time_point start_;
};

}  // namespace platform
}  // namespace tarnix
