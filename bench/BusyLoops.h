#pragma once
// Threads of a benchmark that keep the machine's CPUs busy while it measures,
// so that the figures show what the programs do when they must wait for a CPU.
#include <atomic>
#include <thread>
#include <vector>

namespace tarnix {
namespace bench {

// Threads that keep CPUs busy until destroyed.
class BusyLoops {
public:
    explicit BusyLoops(int count) {
        for (int i = 0; i < count; ++i)
            loops_.emplace_back([this] {
                volatile unsigned long spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) ++spin;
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
