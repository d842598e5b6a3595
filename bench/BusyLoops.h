#pragma once
// Threads of a benchmark that keep the machine's CPUs busy while it measures,
// so that the figures show what the programs do when they must wait for a CPU.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tarnix {
namespace bench {

// Threads that keep CPUs busy until destroyed, or until `limit` has passed:
// a benchmark stuck in a wait of its own must not keep the machine busy.
class BusyLoops {
public:
    explicit BusyLoops(int count, std::chrono::steady_clock::duration limit = std::chrono::hours(1)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (int i = 0; i < count; ++i)
            loops_.emplace_back([this, end] {
                volatile unsigned long spin = 0;
                while (!stop_.load(std::memory_order_relaxed))
                    // The clock is asked about once a millisecond: a busy loop keeps its CPU.
                    if ((++spin & 0xFFFFF) == 0 && std::chrono::steady_clock::now() >= end) break;
            });
    }
    ~BusyLoops() {
        stop_.store(true);
        for (std::thread& t : loops_) t.join();
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> loops_;
};

}  // namespace bench
}  // namespace tarnix
