// What a storm of short connections costs a real qvServer with one simulated
// instrument, and whether it stops at once after it:
//  - the storm: --connections N (default 20000) from --threads T (default 16)
//    client threads, each closing at once (FIN), resetting (RST) or reading
//    the greeting first, in turn; the server's descriptor limit is --limit L
//    (default 1024); --busy B threads of this program spin meanwhile (default
//    12), so that the machine is busy;
//  - beside it, a probe client every 500 ms: greeted within 2 s, then a get
//    of the instrument's node answered within 2 s;
//  - resident memory at rest, at the storm's peak and right after it;
//  - a key press right after the storm: the time until the server has ended,
//    and its exit status;
//  - the cost of one short connection, from the storm's start until the
//    server's last byte is freed (its end): CPU microseconds (the server's own
//    accounting, dead threads included), and with perf on the PATH its system
//    calls, munmap, madvise and mprotect calls and context switches, each per
//    connection.
//
//   storm_bench [--connections N] [--threads T] [--busy B] [--limit L] [--runs R]
// The programs come from $QV_BUILD_DIR, else from this build tree. Exits 1
// when a run misses a goal: every probe greeted, memory after the storm at
// most rest + 64 MiB, the stop within 2 s with exit status 0.
#include "BusyLoops.h"
#include "ProcessSupport.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using namespace tarnix::bench;
using namespace std::chrono_literals;

constexpr uint32_t kSerial = 3400;
const std::string kGet = "/dev3400/oscs/0/freq ?\n";
const std::string kAnswer = "/DEV3400/OSCS/0/FREQ: ";
constexpr long kMemoryGoalKiB = 64 * 1024;
constexpr double kStopGoalSeconds = 2.0;

struct Options {
    int connections = 20000;
    int threads = 16;
    int busy = 12;
    long limit = 1024;
    int runs = 1;
};

// The system calls and the events that perf counts in the server.
const std::vector<std::string> kCounted = {"raw_syscalls:sys_enter", "syscalls:sys_enter_munmap",
                                           "syscalls:sys_enter_madvise", "syscalls:sys_enter_mprotect",
                                           "syscalls:sys_enter_mmap", "context-switches"};

// perf counting the events of kCounted in a process and its threads (those
// it starts later too) until it is told to stop.
class PerfCount {
public:
    PerfCount(pid_t pid, const std::string& output) : output_(output) {
        if (!onPath("perf")) return;
        std::string events;
        for (const std::string& e : kCounted) events += (events.empty() ? "" : ",") + e;
        perf_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/env", "perf", "stat", "-x", ",", "-e", events, "-p",
                                     std::to_string(pid)},
            std::vector<std::string>{}, output);
        // perf attaches to the process's threads before the storm starts.
        std::this_thread::sleep_for(500ms);
    }
    bool running() const { return perf_ != nullptr; }
    // Stops counting: the counts by event (empty without perf, or when its
    // output cannot be read).
    std::map<std::string, double> stop() {
        std::map<std::string, double> counts;
        if (!perf_) return counts;
        perf_->end(SIGINT);
        std::ifstream in(output_);
        for (std::string line; std::getline(in, line);) {
            // value,unit,event,...
            const size_t first = line.find(','), second = line.find(',', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            const std::string event = line.substr(second + 1, line.find(',', second + 1) - second - 1);
            if (std::find(kCounted.begin(), kCounted.end(), event) == kCounted.end()) continue;
            const std::string value = line.substr(0, first);
            if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0]))) {
                std::printf("  perf did not count %s: %s\n", event.c_str(), line.c_str());
                continue;
            }
            counts[event] = std::atof(value.c_str());
        }
        return counts;
    }

private:
    std::string output_;
    std::unique_ptr<ChildProcess> perf_;
};

bool setDescriptorLimit(pid_t pid, rlim_t soft) {
    rlimit limit{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
    limit.rlim_cur = std::min(soft, limit.rlim_max);
    return ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

// Mappings of the process of exactly `bytes` (a session's write FIFO is one
// of 4 MiB): a count of what holds them.
int mappingsOf(pid_t pid, unsigned long bytes) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        unsigned long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2 && to - from == bytes) ++count;
    }
    return count;
}

// Connects and goes again at once: by closing (FIN), resetting (RST) or
// after reading the greeting.
void shortConnection(uint16_t port, int kind) {
    Connection client(port);
    if (!client.connected()) return;
    if (kind == 1) {
        linger reset{1, 0};
        ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    } else if (kind == 2) {
        client.receive([](const std::string& b) {
            const size_t at = b.find("\r\n");
            return at == std::string::npos ? 0 : at + 2;
        });
    }
}

struct Probes {
    std::vector<double> greetMs;
    std::vector<double> getMs;
    int unserved = 0;
    std::string fault;
};

// One probe: a new client greeted within 2 s, then a get answered.
void probeOnce(uint16_t port, Probes& probes) {
    const auto start = Clock::now();
    Connection client(port);
    const auto failed = [&](const std::string& why) {
        if (probes.fault.empty()) probes.fault = why;
        ++probes.unserved;
    };
    if (!client.connected()) return failed(std::string("a probe could not connect: ") + std::strerror(errno));
    const auto line = [](const std::string& b) {
        const size_t at = b.find("\r\n");
        return at == std::string::npos ? 0 : at + 2;
    };
    if (!client.receive(line, 2s)) return failed("a probe was not greeted within 2 s");
    probes.greetMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    const auto asked = Clock::now();
    const auto answer = [](const std::string& b) {
        const size_t at = b.find(kAnswer);
        const size_t end = at == std::string::npos ? at : b.find('\n', at);
        return end == std::string::npos ? 0 : end + 1;
    };
    if (!client.send(kGet) || !client.receive(answer, 2s)) return failed("a probe's get was not answered within 2 s");
    probes.getMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
}

double maxOf(const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

bool runOnce(const Options& options, const std::string& directory, int run) {
    const auto failed = [&](const std::string& why) {
        std::printf("run %d FAILED: %s\n", run, why.c_str());
        printTail(directory + "/server.out");
        return false;
    };
    ServerUnderTest server(directory, "qvstormbench");
    const auto simulator = server.plug(kSerial);
    if (!simulator) return failed("qvServer or the simulated instrument did not come up");
    server.dropTreesClient();
    const pid_t pid = server.pid();
    if (!setDescriptorLimit(pid, rlim_t(options.limit))) return failed("the server's descriptor limit was not set");
    {
        TextClient first(server.port());
        if (!first.connected() || !first.send(kGet) || !first.waitFor(kAnswer, 5s))
            return failed("the instrument's node was not answered before the storm");
    }
    // At rest: the set-up's sessions have ended and the server made a pass.
    std::this_thread::sleep_for(2s);
    const long restKiB = residentKiB(pid);
    const int restThreads = threadCount(pid);

    PerfCount perf(pid, directory + "/perf.out");
    const double cpuBefore = cpuSeconds(pid);
    const std::string load = loadAverage();
    std::atomic<long> peakKiB{restKiB};
    std::atomic<int> peakFifos{0};
    Probes probes;
    int done = 0;
    double stormSeconds = 0;
    {
        BusyLoops busy(options.busy);
        std::atomic<int> next{0};
        std::atomic<bool> over{false};
        const auto start = Clock::now();
        const auto bound = start + 120s;
        std::vector<std::thread> storm;
        for (int t = 0; t < options.threads; ++t)
            storm.emplace_back([&] {
                for (int n = next++; n < options.connections && Clock::now() < bound; n = next++)
                    shortConnection(server.port(), n % 3);
            });
        std::thread prober([&] {
            while (!over.load()) {
                const auto due = Clock::now() + 500ms;
                probeOnce(server.port(), probes);
                while (!over.load() && Clock::now() < due) {
                    peakKiB = std::max(peakKiB.load(), residentKiB(pid));
                    peakFifos = std::max(peakFifos.load(), mappingsOf(pid, 4ul << 20));
                    std::this_thread::sleep_for(50ms);
                }
            }
        });
        for (std::thread& t : storm) t.join();
        done = std::min(next.load(), options.connections);
        stormSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        over.store(true);
        prober.join();
    }
    const long afterKiB = residentKiB(pid);
    const int afterFifos = mappingsOf(pid, 4ul << 20);
    const int afterThreads = threadCount(pid);

    // The key press, right after the storm.
    const auto pressed = Clock::now();
    const int status = server.quit();
    const double stopSeconds = std::chrono::duration<double>(Clock::now() - pressed).count();
    const std::map<std::string, double> counts = perf.stop();
    const double stormCpuUs = (server.cpuSecondsUsed() - cpuBefore) * 1e6 / std::max(1, done);

    std::printf("run %d: load %s; %d short connections in %.1f s (%d client threads, %d busy loops, limit %ld)\n",
                run, load.c_str(), done, stormSeconds, options.threads, options.busy, options.limit);
    std::printf("  probes: %zu greeted (max %.1f ms), gets max %.1f ms, %d not served%s%s\n", probes.greetMs.size(),
                maxOf(probes.greetMs), maxOf(probes.getMs), probes.unserved, probes.fault.empty() ? "" : ": ",
                probes.fault.c_str());
    std::printf("  memory: rest %.1f MiB, peak %.1f MiB, after %.1f MiB (+%.1f); 4 MiB mappings peak %d, after %d; "
                "threads rest %d, after %d\n",
                restKiB / 1024.0, peakKiB.load() / 1024.0, afterKiB / 1024.0, (afterKiB - restKiB) / 1024.0,
                peakFifos.load(), afterFifos, restThreads, afterThreads);
    std::printf("  stop: %.2f s after the key, %s\n", stopSeconds,
                WIFEXITED(status) ? ("exit code " + std::to_string(WEXITSTATUS(status))).c_str() : "killed");
    std::printf("  per connection, storm start to the server's end: %.0f CPU us", stormCpuUs);
    for (const std::string& event : kCounted) {
        const auto found = counts.find(event);
        if (found == counts.end()) continue;
        std::string name = event.substr(event.find(':') + 1);
        if (name == "sys_enter") name = "syscalls";
        if (name.compare(0, 10, "sys_enter_") == 0) name = name.substr(10);
        std::printf(", %.1f %s", found->second / std::max(1, done), name.c_str());
    }
    std::printf("%s\n", perf.running() ? "" : " (perf not on the PATH: no system call counts)");
    std::fflush(stdout);

    bool ok = true;
    if (done != options.connections) ok = failed("the storm did not finish within 120 s");
    if (probes.unserved != 0 || probes.greetMs.empty()) ok = failed("a probe was not served");
    if (afterKiB - restKiB > kMemoryGoalKiB) ok = failed("memory after the storm is more than rest + 64 MiB");
    if (stopSeconds > kStopGoalSeconds) ok = failed("the server did not end within 2 s of the key");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = failed("the server did not end with exit code 0");
    return ok;
}

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const long value = std::atol(argv[i + 1]);
        if (name == "--connections" && value > 0 && value <= 1000000) {
            options.connections = int(value);
        } else if (name == "--threads" && value > 0 && value <= 256) {
            options.threads = int(value);
        } else if (name == "--busy" && value >= 0 && value <= 256) {
            options.busy = int(value);
        } else if (name == "--limit" && value >= 64 && value <= 1 << 20) {
            options.limit = value;
        } else if (name == "--runs" && value > 0 && value <= 100) {
            options.runs = int(value);
        } else {
            return false;
        }
    }
    return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: storm_bench [--connections N] [--threads T] [--busy B] [--limit L] [--runs R]\n");
        return 2;
    }
    raiseOpenFileLimit();
    std::printf("qvServer of %s; %u CPUs\n", buildDirectory().c_str(), std::thread::hardware_concurrency());
    bool ok = true;
    for (int run = 1; run <= options.runs; ++run)
        ok = inScratchFolder("qvstormbench", [&](const std::string& folder) {
                 return runOnce(options, folder, run) ? 0 : 1;
             }) == 0 && ok;
    return ok ? 0 : 1;
}
