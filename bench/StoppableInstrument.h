#pragma once
#include "ProcessSupport.h"
#include "support/ThreadState.h"
#include "support/Wait.h"

#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>

namespace tarnix {
namespace bench {

// A simulated instrument that a benchmark stops (SIGSTOP) and lets go on
// (SIGCONT); it goes on when the benchmark leaves it, so that it can end.
class StoppableInstrument {
public:
    explicit StoppableInstrument(std::unique_ptr<ChildProcess> process) : process_(std::move(process)) {
        if (!process_) throw std::runtime_error("lq3sim was not listed within 30 s");
    }
    ~StoppableInstrument() { resume(); }
    StoppableInstrument(const StoppableInstrument&) = delete;
    StoppableInstrument& operator=(const StoppableInstrument&) = delete;

    // Returns once every thread of it has stopped.
    void stop() {
        const pid_t pid = process_->pid();
        if (::kill(pid, SIGSTOP) != 0 ||
            !test::waitUntil([&] { return test::processStopped(pid); }, std::chrono::seconds(10)))
            throw std::runtime_error("lq3sim did not stop");
    }
    void resume() { ::kill(process_->pid(), SIGCONT); }
    pid_t pid() const { return process_->pid(); }

private:
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace bench
}  // namespace tarnix
