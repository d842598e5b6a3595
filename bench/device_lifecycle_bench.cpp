// Instruments coming and going, timed against the real programs:
//  1. from starting lq3sim (FPGA running) to the "/QV/TREES: add" line, as the
//     server finds it by itself, and with a client asking for an update as
//     soon as the instrument is plugged in;
//  2. the round trip of a set and of a get on a device node
//     (/DEV<serial>/RAW/READ/ADDRESS) through the client library.
// Median and 99th percentile of each. Bounded: a number of plug cycles and of
// requests, each wait with its own time limit.
//
// Beside the instrument, the folder may hold sockets that accept and never
// answer (--unanswering N, hung instruments) and sockets that listen and never
// accept (--unaccepting N, stopped simulators); the plug cycles begin once the
// server has tried each of them, and no sooner than 10 s after they appeared.
// Beside them the server's threads (before, and the most seen), its
// connections to the sockets that accept (per second) and its CPU time are
// reported for those first 10 s and for the plug cycles.
//
//   device_lifecycle_bench [--cycles N] [--requests M] [--unanswering N] [--unaccepting N]
#include "ProcessSupport.h"
#include "qvAPI.h"
#include "support/FolderSocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using tarnix::bench::ChildProcess;
using tarnix::bench::Clock;
using tarnix::bench::TextClient;
using tarnix::bench::portFree;
using namespace std::chrono_literals;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    const size_t at = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    std::nth_element(values.begin(), values.begin() + long(at), values.end());
    return values[at];
}

void report(const char* what, const std::vector<double>& ms) {
    std::printf("%-44s median %9.3f ms  p99 %9.3f ms  (%zu samples)\n", what, percentile(ms, 0.5),
                percentile(ms, 0.99), ms.size());
}

struct Bench {
    std::string directory;
    std::string instruments;
    uint16_t port = 0;

    std::string simulator() const { return tarnix::bench::buildDirectory() + "/sim/lq3sim"; }
    std::string socketOf(uint32_t serial) const { return instruments + "/lq3-" + std::to_string(serial) + ".sock"; }

    std::unique_ptr<ChildProcess> plug(uint32_t serial) const {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{simulator(), "--dir", instruments, "--serial", std::to_string(serial),
                                     "--running"},
            std::vector<std::string>{}, directory + "/lq3sim.out");
    }
    // Sockets that sort ahead of the instruments' own.
    std::vector<std::unique_ptr<tarnix::test::FolderSocket>> hang(int count, tarnix::test::FolderSocket::Kind kind,
                                                                const char* prefix) const {
        std::vector<std::unique_ptr<tarnix::test::FolderSocket>> sockets;
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/%s-%02d.sock", prefix, i);
            sockets.push_back(std::make_unique<tarnix::test::FolderSocket>(instruments + name, kind));
        }
        return sockets;
    }
    bool waitForSocket(uint32_t serial) const {
        const std::string path = socketOf(serial);
        for (const auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(200us))
            if (::access(path.c_str(), F_OK) == 0) return true;
        return false;
    }
};

// What the sockets beside the instrument cost the server: its threads (the
// most seen, looked at every few milliseconds on a thread of its own), its
// connections to the sockets that accept and its CPU time (also of the
// threads that have ended meanwhile), over a span of time.
class Cost {
public:
    // `threadsBefore`: the server's threads before the sockets appeared.
    Cost(pid_t server, const std::vector<std::unique_ptr<tarnix::test::FolderSocket>>& sockets, int threadsBefore)
        : server_(server), sockets_(sockets), threadsBefore_(threadsBefore), sampler_([this] {
              // Paced: a look at /proc costs the machine, and a probe's
              // threads live for its requests' time-outs.
              for (; !ending_.load(); std::this_thread::sleep_for(2ms)) {
                  const int now = tarnix::bench::threadCount(server_);
                  for (int peak = peak_.load(); now > peak && !peak_.compare_exchange_weak(peak, now);) {
                  }
              }
          }) {}
    ~Cost() {
        ending_ = true;
        sampler_.join();
    }
    int threadsBefore() const { return threadsBefore_; }
    struct Span {
        Clock::time_point at;
        int connections = 0;
        double cpu = 0;
        int peakThreads = 0;
    };
    // Starts a span: the peak from here on (from the threads before, for the first).
    Span begin() {
        peak_ = first_ ? threadsBefore_ : tarnix::bench::threadCount(server_);
        first_ = false;
        return now();
    }
    Span now() const {
        Span span;
        span.at = Clock::now();
        for (const auto& socket : sockets_) span.connections += socket->connections();
        span.cpu = tarnix::bench::cpuSeconds(server_);
        span.peakThreads = peak_.load();
        return span;
    }
    static void report(const char* what, const Span& from, const Span& to) {
        const double seconds = std::chrono::duration<double>(to.at - from.at).count();
        std::printf("  %-30s %5.1f s: peak %3d threads, %6d connections (%7.1f/s), CPU %5.2f s (%4.1f %% of a core)\n",
                    what, seconds, to.peakThreads, to.connections - from.connections,
                    double(to.connections - from.connections) / seconds, to.cpu - from.cpu,
                    100.0 * (to.cpu - from.cpu) / seconds);
    }

private:
    pid_t server_;
    const std::vector<std::unique_ptr<tarnix::test::FolderSocket>>& sockets_;
    const int threadsBefore_;
    bool first_ = true;
    std::atomic<int> peak_{0};
    std::atomic<bool> ending_{false};
    std::thread sampler_;
};

// Plug cycles: start lq3sim, wait for the add line, pull it, wait for removal.
bool timePlugIn(const Bench& bench, TextClient& trees, TextClient* updater, int cycles, std::vector<double>& ms) {
    const uint32_t serial = updater ? 2002 : 2001;
    const std::string name = "DEV" + std::to_string(serial) + "\r\n";
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const auto start = Clock::now();
        const std::unique_ptr<ChildProcess> instrument = bench.plug(serial);
        if (updater && (!bench.waitForSocket(serial) || !updater->send("update\n"))) return false;
        // Beside many hung sockets the landed server took half a minute.
        if (!trees.waitFor("/QV/TREES: add " + name, 120s)) return false;
        ms.push_back(millis(Clock::now() - start));
        instrument->end(SIGTERM);
        if (!trees.waitFor("/QV/TREES: remove " + name, 120s)) return false;
    }
    return true;
}

bool timeRoundTrips(const Bench& bench, TextClient& trees, int requests, std::vector<double>& sets,
                    std::vector<double>& gets) {
    const uint32_t serial = 2003;
    const std::unique_ptr<ChildProcess> instrument = bench.plug(serial);
    if (!trees.waitFor("/QV/TREES: add DEV" + std::to_string(serial) + "\r\n", 20s)) return false;
    const std::string node = "/dev" + std::to_string(serial) + "/raw/read/address";
    QvHandle* handle = nullptr;
    QV_STATUS st = qvAPIInit(&handle);
    if (st == QV_NO_ERROR) st = qvAPIConnect(handle, "127.0.0.1", bench.port);
    for (int i = 0; st == QV_NO_ERROR && i < requests; ++i) {
        const auto t0 = Clock::now();
        st = qvAPISetValueI(handle, node.c_str(), 0x1000 + 4 * i);
        const auto t1 = Clock::now();
        int64_t value = 0;
        if (st == QV_NO_ERROR) st = qvAPIGetValueI(handle, node.c_str(), &value);
        const auto t2 = Clock::now();
        if (st == QV_NO_ERROR && value != 0x1000 + 4 * i) st = QV_ERR_GENERAL;
        sets.push_back(millis(t1 - t0));
        gets.push_back(millis(t2 - t1));
    }
    if (handle) qvAPIDestroy(handle);
    if (st != QV_NO_ERROR) std::printf("round trip failed: 0x%04x\n", unsigned(st));
    return st == QV_NO_ERROR;
}

}  // namespace

int main(int argc, char** argv) {
    int cycles = 10;
    int requests = 100;
    int unanswering = 0;
    int unaccepting = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--cycles") == 0) cycles = std::min(100, std::max(1, std::atoi(argv[i + 1])));
        if (std::strcmp(argv[i], "--requests") == 0) requests = std::min(10000, std::max(1, std::atoi(argv[i + 1])));
        if (std::strcmp(argv[i], "--unanswering") == 0) unanswering = std::min(100, std::max(0, std::atoi(argv[i + 1])));
        if (std::strcmp(argv[i], "--unaccepting") == 0) unaccepting = std::min(100, std::max(0, std::atoi(argv[i + 1])));
    }
    Bench bench;
    char pattern[] = "/tmp/qvdevbench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    bench.directory = pattern;
    bench.instruments = bench.directory + "/instruments";
    ::mkdir(bench.instruments.c_str(), 0700);
    for (uint16_t candidate = uint16_t(21000 + ::getpid() % 11000), tries = 0; tries < 500 && !bench.port; ++tries)
        if (portFree(candidate = uint16_t(21000 + (candidate - 21000 + 89) % 11000))) bench.port = candidate;

    bool ok = bench.port != 0;
    {
        const std::string portText = std::to_string(bench.port);
        ChildProcess server({tarnix::bench::buildDirectory() + "/src/server/qvServer", "-p", portText},
                     {"QV_INSTANCE_NAME=qvdevbench-" + portText, "TMPDIR=" + bench.directory,
                      "QV_INSTRUMENT_DIR=" + bench.instruments},
                     bench.directory + "/server.out");
        std::unique_ptr<TextClient> trees;
        for (int i = 0; i < 500 && ok && !(trees && trees->connected()); ++i) {
            std::this_thread::sleep_for(10ms);
            trees = std::make_unique<TextClient>(bench.port);
        }
        ok = ok && trees->connected() && trees->send("subs /qv/trees\n");
        TextClient updater(bench.port);
        using tarnix::test::FolderSocket;
        const int threadsBefore = tarnix::bench::threadCount(server.pid());
        auto hung = bench.hang(unanswering, FolderSocket::Kind::accepting, "hung");
        auto stopped = bench.hang(unaccepting, FolderSocket::Kind::neverAccepting, "stopped");
        const std::size_t accepting = hung.size();
        hung.insert(hung.end(), std::make_move_iterator(stopped.begin()), std::make_move_iterator(stopped.end()));
        std::unique_ptr<Cost> cost;
        Cost::Span appeared, firstSpan;
        if (ok && !hung.empty()) {
            cost = std::make_unique<Cost>(server.pid(), hung, threadsBefore);
            appeared = cost->begin();
        }
        const auto tried = [&] {
            for (const auto& socket : hung)
                if (!socket->listening() || !socket->tried()) return false;
            return true;
        };
        if (ok) {
            // Tried, and the first 10 s beside them over (taken as they end).
            bool firstOver = !cost;
            for (const auto end = Clock::now() + 60s; Clock::now() < end && !(tried() && firstOver);
                 std::this_thread::sleep_for(1ms)) {
                if (firstOver || Clock::now() < appeared.at + 10s) continue;
                firstSpan = cost->now();
                firstOver = true;
            }
            ok = tried() && firstOver;
            if (!ok) std::fprintf(stderr, "the server did not try every hung socket within a minute\n");
        }
        Cost::Span cyclesFrom;
        if (ok && cost) cyclesFrom = cost->begin();
        std::vector<double> byItself, onUpdate, sets, gets;
        ok = ok && timePlugIn(bench, *trees, nullptr, cycles, byItself);
        ok = ok && timePlugIn(bench, *trees, &updater, cycles, onUpdate);
        const Cost::Span cyclesTo = cost ? cost->now() : Cost::Span();
        ok = ok && timeRoundTrips(bench, *trees, requests, sets, gets);
        std::printf("lq3sim --running started -> /QV/TREES add line, %d plug cycles each", cycles);
        std::printf(" (beside %d sockets that never answer and %d that never accept):\n", unanswering, unaccepting);
        report("  found by the server's own update", byItself);
        report("  with an \"update\" request at plug-in", onUpdate);
        if (cost) {
            std::printf("the server beside them (%d threads before; connections to the %zu that accept):\n",
                        cost->threadsBefore(), accepting);
            Cost::report("first 10 s after they appeared", appeared, firstSpan);
            Cost::report("during the plug cycles", cyclesFrom, cyclesTo);
            std::printf("  (the plug cycles' peak counts the plugged instrument's threads too)\n");
        }
        std::printf("client library on /DEV2003/RAW/READ/ADDRESS, %d requests each:\n", requests);
        report("  qvAPISetValueI", sets);
        report("  qvAPIGetValueI", gets);
    }
    std::system(("rm -rf '" + bench.directory + "'").c_str());
    if (!ok) std::fprintf(stderr, "benchmark failed (server or simulator from %s)\n", tarnix::bench::buildDirectory().c_str());
    return ok ? 0 : 1;
}
