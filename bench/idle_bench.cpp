// Idle CPU of the real programs, in % of one core, over a bounded window:
//  - the simulated instrument alone, every stream off, no server attached,
//  - qvServer with one simulated instrument and no client, and that simulator,
//    in the same window, with the server's threads one by one,
//  - the same server with one idle text client, then also one idle binary
//    client (the difference is what an idle client adds).
// Beside each figure its wake-ups per second: how often the scheduler put a
// thread on a CPU (its own count, /proc/<pid>/task/<tid>/schedstat), after a
// sleep or after the thread was preempted; and the window's load average and
// how busy the machine's CPUs were meanwhile. An idle figure means something
// only on a quiet machine: on a busy one every wake-up costs more.
//
//   idle_bench [--seconds S]   (default 60 per window)
//
// QV_BUILD_DIR in the environment measures the programs of another build tree.
#include "ProcessSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace tarnix::bench;
using namespace std::chrono_literals;

constexpr uint32_t kSerial = 1234;

struct Share {
    std::string name;
    double percent = 0;  // of one core
    double wakeUpsPerSecond = 0;
};

// One process over one window: all its threads, and each thread that lived
// through the window (one that ended took its counts with it).
struct Idle {
    Share whole;
    std::vector<Share> threads;
};

struct Window {
    std::string loadBefore, loadAfter;
    double busyPercent = 0;  // of all CPUs
};

// Measures the processes over one window of `seconds`.
std::vector<Idle> measure(const std::vector<pid_t>& pids, double seconds, Window& window) {
    std::vector<std::map<pid_t, ThreadRuns>> before;
    for (const pid_t pid : pids) before.push_back(threadRuns(pid));
    window.loadBefore = loadAverage();
    const StealShare machine;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    window.busyPercent = machine.busyPercent();
    window.loadAfter = loadAverage();
    std::vector<Idle> idle(pids.size());
    for (std::size_t i = 0; i < pids.size(); ++i) {
        for (const auto& entry : threadRuns(pids[i])) {
            const auto earlier = before[i].find(entry.first);
            if (earlier == before[i].end()) continue;
            const ThreadRuns& now = entry.second;
            const Share share{now.name, 100.0 * double(now.nanos - earlier->second.nanos) / 1e9 / elapsed,
                              double(now.runs - earlier->second.runs) / elapsed};
            idle[i].threads.push_back(share);
            idle[i].whole.percent += share.percent;
            idle[i].whole.wakeUpsPerSecond += share.wakeUpsPerSecond;
        }
        std::sort(idle[i].threads.begin(), idle[i].threads.end(),
                  [](const Share& a, const Share& b) { return a.percent > b.percent; });
    }
    return idle;
}

void report(const char* what, const Share& share) {
    std::printf("  %-46s %6.3f %% of a core, %7.1f wake-ups/s\n", what, share.percent, share.wakeUpsPerSecond);
}

void reportThreads(const Idle& idle) {
    for (const Share& thread : idle.threads) {
        if (thread.percent < 0.0005 && thread.wakeUpsPerSecond < 0.05) continue;
        std::printf("    %-44s %6.3f %%           %7.1f wake-ups/s\n", thread.name.c_str(), thread.percent,
                    thread.wakeUpsPerSecond);
    }
}

void reportWindow(const Window& window) {
    std::printf("    (load average %s -> %s; the machine's CPUs %.1f %% busy)\n", window.loadBefore.c_str(),
                window.loadAfter.c_str(), window.busyPercent);
    std::fflush(stdout);
}

int run(double seconds, const std::string& directory) {
    std::printf("idle over %.0f s per window\n", seconds);
    const std::string alone = directory + "/alone";
    ::mkdir(alone.c_str(), 0700);
    Window window;
    {
        // The simulator alone, with no host attached.
        ChildProcess simulator({buildDirectory() + "/sim/lq3sim", "--dir", alone, "--serial", std::to_string(kSerial),
                                "--running"},
                               {}, directory + "/lq3sim-alone.out");
        std::this_thread::sleep_for(1s);
        report("lq3sim alone", measure({simulator.pid()}, seconds, window).front().whole);
        reportWindow(window);
    }

    ServerUnderTest server(directory, "qvidlebench");
    const std::unique_ptr<ChildProcess> simulator = server.plug(kSerial);
    if (!simulator) {
        std::printf("qvServer or the simulated instrument did not come up\n");
        return 1;
    }
    // The client that waited for the instrument goes; the server settles.
    server.dropTreesClient();
    waitForSessions(server.pid(), 0);
    std::this_thread::sleep_for(2s);
    const std::vector<Idle> attached = measure({server.pid(), simulator->pid()}, seconds, window);
    const Share bare = attached[0].whole;
    report("qvServer, one instrument, no client", bare);
    reportThreads(attached[0]);
    report("lq3sim with the server attached", attached[1].whole);
    report("qvServer and lq3sim together",
           Share{"", bare.percent + attached[1].whole.percent,
                 bare.wakeUpsPerSecond + attached[1].whole.wakeUpsPerSecond});
    reportWindow(window);

    TextClient text(server.port());
    std::this_thread::sleep_for(500ms);
    const Share withText = measure({server.pid()}, seconds, window).front().whole;
    report("qvServer + one idle text client", withText);
    reportWindow(window);
    TextClient binary(server.port());
    binary.send("proto bin\n");
    std::this_thread::sleep_for(500ms);
    const Share withBoth = measure({server.pid()}, seconds, window).front().whole;
    report("qvServer + one idle text and one binary client", withBoth);
    reportWindow(window);
    std::printf("  an idle text client adds %.3f %%, an idle binary client %.3f %%\n", withText.percent - bare.percent,
                withBoth.percent - withText.percent);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) != "--seconds") {
            std::fprintf(stderr, "usage: idle_bench [--seconds S]\n");
            return 2;
        }
        seconds = std::max(1.0, std::min(300.0, std::atof(argv[i + 1])));
    }
    return inScratchFolder("qvidlebench", [&](const std::string& folder) { return run(seconds, folder); });
}
