#pragma once
// Watching the server from outside while instruments come and go: when a
// name appears in a folder (inotify), the most threads the server ran, the
// connect calls it made over a span (which a refused connect leaves no other
// trace of), and the instruments it dropped.
#include "ProcessSupport.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <sys/inotify.h>
#include <thread>
#include <vector>

namespace tarnix {
namespace bench {

// Names made in a folder (created, or moved in under their name) from the
// watch's start on.
class NameWatch {
public:
    explicit NameWatch(const std::string& folder) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        watching_ = fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
    }
    ~NameWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    NameWatch(const NameWatch&) = delete;
    NameWatch& operator=(const NameWatch&) = delete;

    // When `name` appeared (as soon as it is seen); none when it did not
    // within `timeout`.
    std::optional<Clock::time_point> waitFor(const std::string& name, Clock::duration timeout) {
        for (const auto end = Clock::now() + timeout; watching_;) {
            alignas(inotify_event) char events[4096];
            const ssize_t got = ::read(fd_, events, sizeof events);
            const auto seen = Clock::now();
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->len && name == event->name) return seen;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd readable{fd_, POLLIN, 0};
            if (got <= 0 && (left <= 0 || ::poll(&readable, 1, int(left) + 1) < 0)) break;
        }
        return std::nullopt;
    }

private:
    int fd_;
    bool watching_ = false;
};

// The most threads a process ran, looked at every 2 ms on a thread of its own
// (paced: a look at /proc costs the machine), since the start or the last
// restart.
class PeakThreads {
public:
    PeakThreads(pid_t pid, int from) : pid_(pid), peak_(from), sampler_([this] {
        for (; !ending_.load(); std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
            const int now = threadCount(pid_);
            for (int peak = peak_.load(); now > peak && !peak_.compare_exchange_weak(peak, now);) {
            }
        }
    }) {}
    ~PeakThreads() {
        ending_ = true;
        sampler_.join();
    }
    PeakThreads(const PeakThreads&) = delete;
    PeakThreads& operator=(const PeakThreads&) = delete;

    int peak() const { return peak_.load(); }
    // From here on, the peak from the threads the process runs now.
    void restart() { peak_ = threadCount(pid_); }

private:
    pid_t pid_;
    std::atomic<int> peak_;
    std::atomic<bool> ending_{false};
    std::thread sampler_;
};

// The connect calls a process makes from the construction to count(), all
// its threads, also those it starts meanwhile: perf counts the kernel's
// connect tracepoint, which costs the process next to nothing. -1 when perf is
// missing or cannot count (no tracepoints, no permission); perf takes a few
// milliseconds to attach, which the span does not leave out.
class ConnectCalls {
public:
    ConnectCalls(pid_t pid, const std::string& output) : output_(output) {
        if (onPath("perf"))
            perf_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{"/bin/sh", "-c",
                                         "exec perf stat -x, -e syscalls:sys_enter_connect -p " +
                                             std::to_string(pid) + " -o '" + output + "'"},
                std::vector<std::string>{}, output + ".log");
    }
    // Ends the count: the calls counted.
    long count() {
        if (!perf_) return -1;
        perf_->end(SIGINT);
        perf_.reset();
        std::ifstream in(output_);
        for (std::string line; std::getline(in, line);) {
            const size_t comma = line.find(',');
            if (line.find(",syscalls:sys_enter_connect,") == std::string::npos || comma == 0) continue;
            const std::string count = line.substr(0, comma);
            return count.find_first_not_of("0123456789") == std::string::npos ? std::atol(count.c_str()) : -1;
        }
        return -1;
    }

private:
    std::string output_;
    std::unique_ptr<ChildProcess> perf_;
};

// The instruments the server dropped while a benchmark ran: the trees it
// removed, as told to the client that waits for tree changes, and the error
// lines of its log that tell why (an exception that ended a device thread is
// logged as "Error: <what>" between lines of stars); beside them the passes
// of a device thread that found nothing from its instrument (the warnings of
// its alive counter), which precede a drop for silence.
struct InstrumentDrops {
    std::vector<std::string> removed;  // "DEV1000", once per removal
    std::vector<std::string> errors;   // the log's "Error: " descriptions, their lines joined by " | "
    std::size_t emptyPasses = 0;

    // What `server` told its tree client so far and what its log `logFile` holds.
    static InstrumentDrops of(ServerUnderTest& server, const std::string& logFile) {
        InstrumentDrops drops;
        for (const std::string& change : server.treeChanges(std::chrono::milliseconds(200)))
            if (change.compare(0, 7, "remove ") == 0) drops.removed.push_back(change.substr(7));
        // An error's description runs over several lines, up to the stars.
        std::ifstream log(logFile);
        bool inError = false;
        for (std::string line; std::getline(log, line);) {
            if (line.find("Incrementing aliveCounter") != std::string::npos) ++drops.emptyPasses;
            // A device thread's lines begin with its instrument ("DEV1000: ").
            if (line.find("] Error: ") != std::string::npos || line.find(": Error: ") != std::string::npos) {
                drops.errors.push_back(line);
                inError = true;
            } else if (inError && line.find("] ***") == std::string::npos && line.find(": ***") == std::string::npos) {
                drops.errors.back() += " | " + line;
            } else {
                inError = false;
            }
        }
        return drops;
    }

    // Prints them under `label` (the first few error lines): true when no
    // instrument was dropped and no error logged.
    bool report(const std::string& label) const {
        std::string names;
        for (const std::string& name : removed) names += " " + name;
        std::printf("%s: %zu instruments dropped%s%s, %zu errors in the server's log (%zu passes found nothing "
                    "from their instrument)\n",
                    label.c_str(), removed.size(), names.empty() ? "" : ":", names.c_str(), errors.size(),
                    emptyPasses);
        for (std::size_t i = 0; i < errors.size() && i < kLinesShown; ++i)
            std::printf("%s:   %s\n", label.c_str(), errors[i].c_str());
        return removed.empty() && errors.empty();
    }

    static constexpr std::size_t kLinesShown = 5;
};

}  // namespace bench
}  // namespace tarnix
