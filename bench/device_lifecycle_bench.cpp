// Instruments coming and going, timed against the real programs. Three cases,
// each bounded: every wait has its own time limit, and one that runs out is
// reported as such.
//
// --case plug (the default):
//  1. from starting lq3sim (FPGA running) to the "/QV/TREES: add" line, as the
//     server finds it by itself, and with a client asking for an update as
//     soon as the instrument is plugged in;
//  2. the round trip of a set and of a get on a device node
//     (/DEV<serial>/RAW/READ/ADDRESS) through the client library.
// Median and 99th percentile of each, over --cycles plug cycles and
// --requests requests. Beside the instrument, the folder may hold sockets
// that accept and never answer (--unanswering N, hung instruments) and sockets
// that listen and never accept (--unaccepting N, stopped simulators); the plug
// cycles begin once the server has tried each of them, and no sooner than
// 10 s after they appeared. Beside them the server's threads (before, and the
// most seen), its connections to the sockets that accept (per second) and its
// CPU time are reported for those first 10 s and for the plug cycles.
//
// --case recovery: an instrument that could not answer for a while, from the
// moment it can answer until a client subscribed to /QV/TREES receives its
// add line (a server of its own for each run; goal: within 1.5 s, 3 s for
// dropping-boot, garbage-then-good and silent-then-answering):
//  - slow-boot: a socket at the instrument's path accepts connections and
//    keeps silent (reading nothing) for the pause, then relays every
//    connection (the held ones and new ones) to lq3sim listening in a folder
//    of its own; it can answer from the moment the relaying starts;
//  - dropping-boot: the same, but while it boots it reads what its
//    connections send and drops it, and keeps them open and silent for good;
//    it boots from the first question it dropped for the pause (0: it drops
//    the first question only, and any that come in the same moment), and
//    relays only the connections made after that;
//  - garbage-then-good: the same, but while it boots it answers what its
//    connections send with a line of text, which is no instrument's answer;
//  - silent-then-answering: the same as dropping-boot, but once it boots it
//    relays what comes on every connection, those it held too (a hung
//    socket that comes to life);
//  - stopped-before-found: lq3sim in the server's folder, stopped (SIGSTOP) as
//    soon as its socket appears, continued (SIGCONT) after the pause;
//  - stopped-until-dropped: lq3sim listed, then stopped for the pause and at
//    least until the server drops it (its remove line), then continued.
// Pauses: --seconds S,S... (default 3,10,20,45 for slow-boot, 0,3,10,20,45,120
// for dropping-boot, 3,10,45 for garbage-then-good and silent-then-answering,
// 5,20,60 for the others); --within S bounds each wait
// (default 120). --beside N puts N sockets of each of --beside-kinds
// (default silent; any of the kinds of --case hung below) into the server's
// folder first, named to sort ahead of the instrument, the instrument coming
// once each was tried and they have been there for 5 s; each row then also
// gives the server's CPU (% of a core) and its most threads from the moment
// the instrument comes until it is listed (goals beside them: 5 %, 12
// threads); --descriptor-limit L starts the server with that limit of open
// descriptors.
//
// --case hung: sockets beside the server that never answer as an instrument,
// --counts N,N... of each (default 100,500; a server of its own for each
// count and kind): silent (accept, never answer), garbage (accept, answer
// every read at once with a line of text, which is no frame), slow (accept,
// answer every request frame 2 s late), unaccepting (listen, never accept),
// stale (a file whose listener is closed: connect is refused). Their names
// sort ahead of the instrument's (--names ahead, the default) or after it
// (--names behind). All sockets of a kind are
// served by one thread of the bench. Right after they appear an lq3sim is
// plugged in and timed from its socket's appearance to its add line, then
// pulled out, then a client's "update" is timed three times (sent with a
// "pwd" behind it: a successful update answers nothing, so the answer of the
// pwd, the empty working path, tells it is done). From --settle S after they
// appeared (default 15), once each was tried, a window of --window S (default
// 10) measures the server's CPU per second (of its process, also of threads
// that ended meanwhile), the connections the sockets accepted, and the
// server's connect calls (counted by perf; the only count of connects to
// stale sockets, and it counts every connect the server makes). After it,
// three updates and a plug-in again. Peak threads: over the whole run (the
// plugged instrument's threads too) and within the window. Goals: at most 12
// threads, at most 2 % of a core in the window, listed within 1 s, an update
// answered within 100 ms.
//
// --case greet: a crowd of text clients beside hung sockets, near the
// descriptor limit. One qvServer at --descriptor-limit L (default 1024, set
// soft and hard as prlimit does) beside --beside N sockets (default 990) of
// each of --beside-kinds (default silent), each tried and there for 5 s; then
// --rounds R times (default 3): --clients C text clients (default 300) connect
// at once from one epoll thread, each timed from its connect to the arrival
// (the kernel's receive timestamp) of the last byte of its greeting, which
// must equal the first greeting byte for byte. While the crowd stays
// connected an lq3sim is plugged in and timed to its add line. Per round:
// p50/p99/max of the greetings, clients refused (connection refused or closed
// before the greeting) and not greeted within --within S, the server's
// context switches per newcomer (voluntary/involuntary, from the first connect
// until the last greeting), the plug-in; goals: every client greeted, none
// refused, the slowest within 200 ms, listed within 3 s. --busy N runs N busy
// loops in the bench from before the crowd connects until the instrument is
// listed (pin the bench with taskset: its server and loops share its CPUs).
//
//   device_lifecycle_bench [--case plug] [--cycles N] [--requests M] [--unanswering N] [--unaccepting N]
//   device_lifecycle_bench --case recovery [--kinds slow-boot,dropping-boot,garbage-then-good,
//                          silent-then-answering,stopped-before-found,stopped-until-dropped]
//                          [--seconds S,S...] [--within S] [--beside N] [--beside-kinds K,K...]
//                          [--descriptor-limit L]
//   device_lifecycle_bench --case hung [--kinds silent,garbage,slow,unaccepting,stale] [--counts N,N...]
//                          [--names ahead|behind] [--settle S] [--window S] [--within S]
//   device_lifecycle_bench --case greet [--clients C] [--rounds R] [--busy N] [--beside N]
//                          [--beside-kinds K,K...] [--descriptor-limit L] [--within S]
//
// QV_BUILD_DIR in the environment measures the programs of another build tree.
#include "BusyLoops.h"
#include "GreetingCrowd.h"
#include "ProcessSupport.h"
#include "ServerWatch.h"
#include "qvAPI.h"
#include "support/FolderSocket.h"
#include "support/SlowBootRelay.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using tarnix::bench::ChildProcess;
using tarnix::bench::Clock;
using tarnix::bench::ServerUnderTest;
using tarnix::bench::TextClient;
using tarnix::bench::portFree;
using tarnix::test::FolderSocket;
using tarnix::test::SlowBootRelay;
using namespace std::chrono_literals;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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

struct Options {
    std::string measured = "plug";
    int cycles = 10;
    int requests = 100;
    int unanswering = 0;
    int unaccepting = 0;
    std::vector<std::string> kinds;  // of the case; none: all
    std::vector<int> pauses;         // recovery; none: each kind's own
    std::vector<int> counts{100, 500};
    int settle = 15;
    int window = 10;
    int within = 120;
    int beside = -1;             // sockets of each of besideKinds beside the server (-1: the case's default)
    std::vector<std::string> besideKinds{"silent"};
    rlim_t descriptorLimit = 0;  // recovery, greet: the server's (0: the case's default)
    int clients = 300;           // greet: the crowd
    int rounds = 3;              // greet: crowds, one after another, beside one server
    int busy = 0;                // greet: busy loops while a crowd comes
    bool namesBehind = false;    // hung: the sockets' names sort after the instrument's
    Clock::duration withinTime() const { return std::chrono::seconds(within); }
    bool wants(const std::string& kind) const {
        return kinds.empty() || std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
    }
};

std::string socketName(uint32_t serial) { return "lq3-" + std::to_string(serial) + ".sock"; }
std::string addLine(uint32_t serial) { return "/QV/TREES: add DEV" + std::to_string(serial) + "\r\n"; }
std::string removeLine(uint32_t serial) { return "/QV/TREES: remove DEV" + std::to_string(serial) + "\r\n"; }

// Where lq3sim's output goes in a scratch folder (as ServerUnderTest::plug puts it).
std::string simulatorLog(const std::string& folder, uint32_t serial) {
    return folder + "/lq3sim-" + std::to_string(serial) + ".out";
}

// lq3sim of the build tree (FPGA running) with its socket in `folder`.
std::unique_ptr<ChildProcess> startSimulator(const std::string& folder, uint32_t serial, const std::string& log) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{tarnix::bench::buildDirectory() + "/sim/lq3sim", "--dir", folder, "--serial",
                                 std::to_string(serial), "--running"},
        std::vector<std::string>{}, log);
}

// ---------------------------------------------------------------- plug cycles

struct Bench {
    std::string directory;
    std::string instruments;
    uint16_t port = 0;

    std::string socketOf(uint32_t serial) const { return instruments + "/" + socketName(serial); }
    std::unique_ptr<ChildProcess> plug(uint32_t serial) const {
        return startSimulator(instruments, serial, directory + "/lq3sim.out");
    }
    // Sockets that sort ahead of the instruments' own.
    std::unique_ptr<FolderSocket> hang(int count, FolderSocket::Kind kind, const char* prefix) const {
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/%s-%02d.sock", prefix, i);
            paths.push_back(instruments + name);
        }
        return std::make_unique<FolderSocket>(paths, kind);
    }
    bool waitForSocket(uint32_t serial) const {
        const std::string path = socketOf(serial);
        for (const auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(200us))
            if (::access(path.c_str(), F_OK) == 0) return true;
        return false;
    }
};

// What the sockets beside the instrument cost the server: its threads (the
// most seen), its connections to the sockets that accept and its CPU time
// (also of the threads that have ended meanwhile), over a span of time.
class Cost {
public:
    // `threadsBefore`: the server's threads before the sockets appeared.
    Cost(pid_t server, std::function<int()> connections, int threadsBefore)
        : server_(server), connections_(std::move(connections)), threadsBefore_(threadsBefore),
          peak_(server, threadsBefore) {}
    int threadsBefore() const { return threadsBefore_; }
    struct Span {
        Clock::time_point at;
        int connections = 0;
        double cpu = 0;
        int peakThreads = 0;
    };
    // Starts a span: the peak from here on (from the threads before, for the first).
    Span begin() {
        if (!first_) peak_.restart();
        first_ = false;
        return now();
    }
    Span now() const {
        Span span;
        span.at = Clock::now();
        span.connections = connections_();
        span.cpu = tarnix::bench::cpuSeconds(server_);
        span.peakThreads = peak_.peak();
        return span;
    }
    static void report(const char* what, const Span& from, const Span& to) {
        const double span = seconds(to.at - from.at);
        std::printf("  %-30s %5.1f s: peak %3d threads, %6d connections (%7.1f/s), CPU %5.2f s (%4.1f %% of a core)\n",
                    what, span, to.peakThreads, to.connections - from.connections,
                    double(to.connections - from.connections) / span, to.cpu - from.cpu,
                    100.0 * (to.cpu - from.cpu) / span);
    }

private:
    pid_t server_;
    std::function<int()> connections_;
    const int threadsBefore_;
    bool first_ = true;
    tarnix::bench::PeakThreads peak_;
};

// Plug cycles: start lq3sim, wait for the add line, pull it, wait for removal.
bool timePlugIn(const Bench& bench, TextClient& trees, TextClient* updater, int cycles, std::vector<double>& ms) {
    const uint32_t serial = updater ? 2002 : 2001;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const auto start = Clock::now();
        const std::unique_ptr<ChildProcess> instrument = bench.plug(serial);
        if (updater && (!bench.waitForSocket(serial) || !updater->send("update\n"))) return false;
        // Beside many hung sockets the landed server took half a minute.
        if (!trees.waitFor(addLine(serial), 120s)) return false;
        ms.push_back(millis(Clock::now() - start));
        instrument->end(SIGTERM);
        if (!trees.waitFor(removeLine(serial), 120s)) return false;
    }
    return true;
}

bool timeRoundTrips(const Bench& bench, TextClient& trees, int requests, std::vector<double>& sets,
                    std::vector<double>& gets) {
    const uint32_t serial = 2003;
    const std::unique_ptr<ChildProcess> instrument = bench.plug(serial);
    if (!trees.waitFor(addLine(serial), 20s)) return false;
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

bool runPlug(const Options& options) {
    Bench bench;
    bench.directory = tarnix::test::makeScratchFolder("qvdevbench");
    if (bench.directory.empty()) return false;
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
        const int threadsBefore = tarnix::bench::threadCount(server.pid());
        const auto hung = bench.hang(options.unanswering, FolderSocket::Kind::accepting, "hung");
        const auto stopped = bench.hang(options.unaccepting, FolderSocket::Kind::neverAccepting, "stopped");
        std::unique_ptr<Cost> cost;
        Cost::Span appeared, firstSpan;
        if (ok && options.unanswering + options.unaccepting > 0) {
            cost = std::make_unique<Cost>(server.pid(), [&] { return hung->connections(); }, threadsBefore);
            appeared = cost->begin();
        }
        const auto tried = [&] {
            return hung->listening() && hung->tried() && stopped->listening() && stopped->tried();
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
        ok = ok && timePlugIn(bench, *trees, nullptr, options.cycles, byItself);
        ok = ok && timePlugIn(bench, *trees, &updater, options.cycles, onUpdate);
        const Cost::Span cyclesTo = cost ? cost->now() : Cost::Span();
        ok = ok && timeRoundTrips(bench, *trees, options.requests, sets, gets);
        std::printf("lq3sim --running started -> /QV/TREES add line, %d plug cycles each", options.cycles);
        std::printf(" (beside %d sockets that never answer and %d that never accept):\n", options.unanswering,
                    options.unaccepting);
        report("  found by the server's own update", byItself);
        report("  with an \"update\" request at plug-in", onUpdate);
        if (cost) {
            std::printf("the server beside them (%d threads before; connections to the %d that accept):\n",
                        cost->threadsBefore(), options.unanswering);
            Cost::report("first 10 s after they appeared", appeared, firstSpan);
            Cost::report("during the plug cycles", cyclesFrom, cyclesTo);
            std::printf("  (the plug cycles' peak counts the plugged instrument's threads too)\n");
        }
        std::printf("client library on /DEV2003/RAW/READ/ADDRESS, %d requests each:\n", options.requests);
        report("  qvAPISetValueI", sets);
        report("  qvAPIGetValueI", gets);
    }
    std::system(("rm -rf '" + bench.directory + "'").c_str());
    return ok;
}

// ------------------------------------------------------------------ recovery

constexpr uint32_t kRecovering = 3001;

// What a client saw of one recovery: the seconds from the moment the
// instrument could answer until its add line, none when it did not come, and
// what else is worth saying.
struct Recovery {
    std::optional<double> listedAfter;
    std::string note;
};

// Continues a stopped process when it goes out of scope, whatever happened.
struct Continues {
    pid_t pid;
    ~Continues() { ::kill(pid, SIGCONT); }
};

Recovery listedSince(ServerUnderTest& server, Clock::time_point answering, Clock::duration within,
                     std::string note = std::string()) {
    if (!server.trees().waitFor(addLine(kRecovering), answering + within - Clock::now())) return {std::nullopt, note};
    return {seconds(Clock::now() - answering), note};
}

// An instrument behind a relay that boots for the pause (SlowBootRelay).
Recovery booting(ServerUnderTest& server, const std::string& folder, int pause, Clock::duration within,
                 SlowBootRelay::Boot boot) {
    const std::string elsewhere = folder + "/elsewhere";
    ::mkdir(elsewhere.c_str(), 0700);
    tarnix::bench::NameWatch watch(elsewhere);
    const auto instrument = startSimulator(elsewhere, kRecovering, simulatorLog(folder, kRecovering));
    if (!watch.waitFor(socketName(kRecovering), 10s)) return {std::nullopt, "lq3sim did not listen within 10 s"};
    SlowBootRelay relay(server.instruments() + "/" + socketName(kRecovering),
                        elsewhere + "/" + socketName(kRecovering), boot);
    if (!relay.listening()) return {std::nullopt, "the relay could not listen"};
    // Reading, it boots from the first question it read.
    if (boot != SlowBootRelay::Boot::readsNothing) {
        const auto end = Clock::now() + 10s;
        while (relay.dropped() == 0 && Clock::now() < end) std::this_thread::sleep_for(1ms);
        if (relay.dropped() == 0) return {std::nullopt, "no question came within 10 s"};
    }
    if (server.trees().waitFor(addLine(kRecovering), std::chrono::seconds(pause)))
        return {std::nullopt, "listed while it was silent"};
    const int held = relay.connections();
    const auto answering = Clock::now();
    relay.answer();
    Recovery listed = listedSince(server, answering, within, std::to_string(held) + " connections while silent");
    if (relay.failed()) listed.note += "; lq3sim refused a relayed connection";
    return listed;
}

Recovery slowBoot(ServerUnderTest& server, const std::string& folder, int pause, Clock::duration within) {
    return booting(server, folder, pause, within, SlowBootRelay::Boot::readsNothing);
}

Recovery droppingBoot(ServerUnderTest& server, const std::string& folder, int pause, Clock::duration within) {
    return booting(server, folder, pause, within, SlowBootRelay::Boot::dropsQuestions);
}

Recovery garbageThenGood(ServerUnderTest& server, const std::string& folder, int pause, Clock::duration within) {
    return booting(server, folder, pause, within, SlowBootRelay::Boot::answersGarbage);
}

Recovery silentThenAnswering(ServerUnderTest& server, const std::string& folder, int pause, Clock::duration within) {
    return booting(server, folder, pause, within, SlowBootRelay::Boot::dropsQuestionsThenServesAll);
}

Recovery stoppedBeforeFound(ServerUnderTest& server, const std::string& folder, int pause, Clock::duration within) {
    tarnix::bench::NameWatch watch(server.instruments());
    const auto instrument = startSimulator(server.instruments(), kRecovering, simulatorLog(folder, kRecovering));
    if (!watch.waitFor(socketName(kRecovering), 10s)) return {std::nullopt, "lq3sim did not listen within 10 s"};
    ::kill(instrument->pid(), SIGSTOP);
    const Continues continues{instrument->pid()};
    if (server.trees().waitFor(addLine(kRecovering), std::chrono::seconds(pause)))
        return {std::nullopt, "listed before it was stopped: not measured"};
    const auto answering = Clock::now();
    ::kill(instrument->pid(), SIGCONT);
    return listedSince(server, answering, within);
}

Recovery stoppedUntilDropped(ServerUnderTest& server, const std::string&, int pause, Clock::duration within) {
    const auto instrument = server.plug(kRecovering);
    if (!instrument) return {std::nullopt, "not listed at the start"};
    const auto stopped = Clock::now();
    ::kill(instrument->pid(), SIGSTOP);
    const Continues continues{instrument->pid()};
    if (!server.trees().waitFor(removeLine(kRecovering), within))
        return {std::nullopt, "not dropped within " + std::to_string(within / 1s) + " s of the stop"};
    char dropped[64];
    std::snprintf(dropped, sizeof dropped, "dropped %.1f s after the stop", seconds(Clock::now() - stopped));
    const auto until = stopped + std::chrono::seconds(pause);
    if (Clock::now() < until && server.trees().waitFor(addLine(kRecovering), until - Clock::now()))
        return {std::nullopt, "listed again while stopped"};
    const auto answering = Clock::now();
    ::kill(instrument->pid(), SIGCONT);
    return listedSince(server, answering, within, dropped);
}

struct RecoveryKind {
    const char* name;
    const char* canAnswer;  // from when the time is taken
    std::vector<int> pauses;
    Recovery (*run)(ServerUnderTest&, const std::string& folder, int pause, Clock::duration within);
    double goalSeconds;
};

const RecoveryKind kRecoveryKinds[] = {
    {"slow-boot", "relaying", {3, 10, 20, 45}, slowBoot, 1.5},
    {"dropping-boot", "relaying", {0, 3, 10, 20, 45, 120}, droppingBoot, 3.0},
    {"garbage-then-good", "relaying", {3, 10, 45}, garbageThenGood, 3.0},
    {"silent-then-answering", "relaying", {3, 10, 45}, silentThenAnswering, 3.0},
    {"stopped-before-found", "SIGCONT", {5, 20, 60}, stoppedBeforeFound, 1.5},
    {"stopped-until-dropped", "SIGCONT", {5, 20, 60}, stoppedUntilDropped, 1.5},
};

constexpr int kThreadsGoal = 12;

struct HungKind {
    const char* name;
    FolderSocket::Kind kind;
    bool accepts;
    const char* answer;  // to every read, if anything
};

const HungKind kHungKinds[] = {
    {"silent", FolderSocket::Kind::accepting, true, ""},
    {"garbage", FolderSocket::Kind::accepting, true, "HTTP/1.0 400 Bad Request\r\n\r\n"},
    {"slow", FolderSocket::Kind::answeringLate, true, ""},
    {"unaccepting", FolderSocket::Kind::neverAccepting, false, ""},
    {"stale", FolderSocket::Kind::stale, false, ""},
};

// Sockets that are no instrument beside it, `count` of each kind named,
// named to sort ahead of it: each tried by the server, and there for 5 s, as
// in a folder where they have been for a while, before the instrument comes.
std::vector<std::unique_ptr<FolderSocket>> socketsBeside(ServerUnderTest& server, int count,
                                                         const std::vector<std::string>& kinds, std::string& fault) {
    std::vector<std::unique_ptr<FolderSocket>> sockets;
    if (count == 0) return sockets;
    const auto appeared = Clock::now();
    for (const std::string& wanted : kinds) {
        const auto kind = std::find_if(std::begin(kHungKinds), std::end(kHungKinds),
                                       [&](const HungKind& k) { return wanted == k.name; });
        if (kind == std::end(kHungKinds)) {
            fault = "no such kind of socket: " + wanted;
            return sockets;
        }
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i) {
            char name[48];
            std::snprintf(name, sizeof name, "/hung-%s-%04d.sock", kind->name, i);
            paths.push_back(server.instruments() + name);
        }
        sockets.push_back(std::make_unique<FolderSocket>(paths, kind->kind, kind->answer));
        if (!sockets.back()->listening()) fault = std::string("the ") + kind->name + " sockets could not be made";
    }
    const auto allTried = [&] {
        for (const auto& socket : sockets)
            if (!socket->tried()) return false;
        return true;
    };
    while (fault.empty() && !allTried() && Clock::now() < appeared + 60s) std::this_thread::sleep_for(10ms);
    if (fault.empty() && !allTried()) fault = "the sockets beside were not all tried within 60 s";
    std::this_thread::sleep_until(appeared + 5s);
    return sockets;
}

bool runRecovery(const Options& options) {
    if (options.beside > 0) tarnix::bench::raiseOpenFileLimit();
    std::string besideKinds;
    for (const std::string& kind : options.besideKinds) besideKinds += (besideKinds.empty() ? "" : ",") + kind;
    std::printf("recovery: from the moment the instrument can answer until the /QV/TREES add line reaches a "
                "subscribed client (each wait at most %d s); beside %d sockets of each of %s; the server's "
                "descriptor limit %s; programs of %s\n",
                options.within, options.beside, besideKinds.c_str(),
                options.descriptorLimit ? std::to_string(options.descriptorLimit).c_str() : "the bench's",
                tarnix::bench::buildDirectory().c_str());
    std::printf("%-22s %5s  %-9s %10s  %-9s %6s %4s  %-15s %s\n", "case", "pause", "from", "listed", "goal",
                "cpu%", "thr", "load 1/5/15 min", "note");
    bool ok = true;
    for (const RecoveryKind& kind : kRecoveryKinds) {
        if (!options.wants(kind.name)) continue;
        for (int pause : options.pauses.empty() ? kind.pauses : options.pauses) {
            const std::string load = tarnix::bench::loadAverage();
            bool met = false;
            const int status = tarnix::bench::inScratchFolder("qvdevbench", [&](const std::string& folder) {
                ServerUnderTest server(folder, "qvdevbench", options.descriptorLimit);
                std::string besideFault;
                const auto beside = server.ready()
                                        ? socketsBeside(server, options.beside, options.besideKinds, besideFault)
                                        : std::vector<std::unique_ptr<FolderSocket>>{};
                // What the server spends beside them: its CPU in a window of
                // 5 s before the instrument comes, its most threads until it
                // is listed.
                const pid_t pid = server.ready() ? server.pid() : 0;
                std::optional<tarnix::bench::PeakThreads> peak;
                double cpuPercent = 0;
                if (pid && options.beside > 0) {
                    peak.emplace(pid, tarnix::bench::threadCount(pid));
                    const double cpuBefore = tarnix::bench::cpuSeconds(pid);
                    const auto from = Clock::now();
                    std::this_thread::sleep_for(5s);
                    cpuPercent = 100.0 * (tarnix::bench::cpuSeconds(pid) - cpuBefore) / seconds(Clock::now() - from);
                }
                const Recovery recovery = !server.ready()        ? Recovery{std::nullopt, "qvServer did not come up"}
                                          : !besideFault.empty() ? Recovery{std::nullopt, besideFault}
                                                                 : kind.run(server, folder, pause, options.withinTime());
                char listed[32] = "none", goal[16];
                if (recovery.listedAfter) std::snprintf(listed, sizeof listed, "%.3f s", *recovery.listedAfter);
                met = recovery.listedAfter && *recovery.listedAfter <= kind.goalSeconds;
                if (options.beside > 0) met = met && cpuPercent <= 5.0 && peak && peak->peak() <= kThreadsGoal;
                std::snprintf(goal, sizeof goal, "%s %.1f", met ? "PASS" : "FAIL", kind.goalSeconds);
                std::printf("%-22s %3d s  %-9s %10s  %-9s %6.1f %4d  %-15s %s\n", kind.name, pause, kind.canAnswer,
                            listed, goal, cpuPercent, peak ? peak->peak() : 0, load.c_str(), recovery.note.c_str());
                if (!recovery.listedAfter) {
                    tarnix::bench::printTail(folder + "/server.out");
                    tarnix::bench::printTail(simulatorLog(folder, kRecovering));
                }
                std::fflush(stdout);
                return 0;
            });
            if (status != 0) std::printf("%-22s %3d s  FAILED: no scratch folder\n", kind.name, pause);
            ok = ok && met;
        }
    }
    return ok;
}

// ---------------------------------------------------------------- hung sockets

constexpr uint32_t kPluggedEarly = 2101, kPluggedLater = 2102;
constexpr double kCpuGoalPercent = 2, kPlugGoalMs = 1000, kUpdateGoalMs = 100;
constexpr int kUpdates = 3;

// A fault of a hung run: what the bench could not make sense of.
struct HungFault {
    std::string what;
};

// From an lq3sim's socket appearing in the server's folder to its add line,
// in ms (none when it did not come within `within`); then pulled out and
// dropped.
std::optional<double> timePlug(ServerUnderTest& server, const std::string& folder, uint32_t serial,
                               Clock::duration within) {
    tarnix::bench::NameWatch watch(server.instruments());
    auto instrument = startSimulator(server.instruments(), serial, simulatorLog(folder, serial));
    const auto appeared = watch.waitFor(socketName(serial), 10s);
    if (!appeared) throw HungFault{"lq3sim did not listen within 10 s"};
    std::optional<double> ms;
    if (server.trees().waitFor(addLine(serial), within)) ms = millis(Clock::now() - *appeared);
    instrument->end(SIGTERM);
    if (ms && !server.trees().waitFor(removeLine(serial), within))
        throw HungFault{"a pulled instrument was not dropped within its time"};
    return ms;
}

// The time of a client's update request, in ms, `count` times over one
// connection. A "pwd" follows each: a successful update answers nothing, and
// the pwd's answer (the empty working path, "\n") comes only behind it.
std::vector<double> timeUpdates(uint16_t port, int count, Clock::duration within) {
    TextClient client(port);
    if (!client.connected()) throw HungFault{"the updating client did not connect"};
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto asked = Clock::now();
        std::string wrong;
        const bool answered = client.send("update\npwd\n") && client.receive(
                                                                   [&](const std::string& bytes) -> size_t {
                                                                       if (bytes.empty()) return 0;
                                                                       if (bytes[0] != '\n') wrong = bytes;
                                                                       return wrong.empty() ? 1 : bytes.size();
                                                                   },
                                                                   within);
        if (!answered) throw HungFault{"an update was not answered within its time"};
        if (!wrong.empty()) throw HungFault{"an update was answered \"" + wrong + "\" instead of nothing"};
        ms.push_back(millis(Clock::now() - asked));
    }
    return ms;
}

std::string formatMs(const std::optional<double>& ms) {
    char text[32] = "none";
    if (ms) std::snprintf(text, sizeof text, "%.0f", *ms);
    return text;
}

std::string formatMax(const std::vector<double>& ms) {
    return ms.empty() ? "none" : formatMs(*std::max_element(ms.begin(), ms.end()));
}

// One kind and count beside a server of its own: a row of figures.
bool runHungRow(const Options& options, const HungKind& kind, int count, const std::string& folder) {
    const std::string load = tarnix::bench::loadAverage();
    ServerUnderTest server(folder, "qvdevbench");
    if (!server.ready()) throw HungFault{"qvServer did not come up"};
    const pid_t pid = server.pid();
    const int threadsBefore = tarnix::bench::threadCount(pid);
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        char name[48];
        // "hung" sorts ahead of the instruments' own names, "zz" after them.
        std::snprintf(name, sizeof name, "/%shung-%s-%03d.sock", options.namesBehind ? "zz-" : "", kind.name, i);
        paths.push_back(server.instruments() + name);
    }
    tarnix::bench::PeakThreads peak(pid, threadsBefore);
    const FolderSocket sockets(paths, kind.kind, kind.answer);
    const auto appeared = Clock::now();
    if (!sockets.listening()) throw HungFault{"the sockets could not be made"};

    const std::optional<double> plugEarly = timePlug(server, folder, kPluggedEarly, options.withinTime());
    const std::vector<double> updatesEarly = timeUpdates(server.port(), kUpdates, options.withinTime());

    for (const auto end = appeared + std::chrono::seconds(options.settle);
         Clock::now() < end || (!sockets.tried() && Clock::now() < end + 60s);)
        std::this_thread::sleep_for(10ms);
    const bool tried = sockets.tried();
    const auto windowFrom = Clock::now();
    tarnix::bench::PeakThreads windowPeak(pid, tarnix::bench::threadCount(pid));
    tarnix::bench::ConnectCalls connects(pid, folder + "/connects.csv");
    const int acceptedBefore = sockets.connections();
    const double cpuBefore = tarnix::bench::cpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(options.window));
    const double cpu = tarnix::bench::cpuSeconds(pid) - cpuBefore;
    const int accepted = sockets.connections() - acceptedBefore;
    const long connectCalls = connects.count();
    const double window = seconds(Clock::now() - windowFrom);
    const int peakInWindow = windowPeak.peak();

    const std::vector<double> updatesLater = timeUpdates(server.port(), kUpdates, options.withinTime());
    const std::optional<double> plugLater = timePlug(server, folder, kPluggedLater, options.withinTime());

    const double perTen = 10.0 / window, cpuPercent = 100.0 * cpu / window;
    std::vector<double> updates = updatesEarly;
    updates.insert(updates.end(), updatesLater.begin(), updatesLater.end());
    const double slowestUpdate = *std::max_element(updates.begin(), updates.end());
    const bool threadsMet = peak.peak() <= kThreadsGoal, cpuMet = cpuPercent <= kCpuGoalPercent,
               plugMet = plugEarly && plugLater && std::max(*plugEarly, *plugLater) <= kPlugGoalMs,
               updateMet = slowestUpdate <= kUpdateGoalMs;
    char acceptedText[16] = "-", connectText[16] = "n/a";
    if (kind.accepts) std::snprintf(acceptedText, sizeof acceptedText, "%.0f", accepted * perTen);
    if (connectCalls >= 0) std::snprintf(connectText, sizeof connectText, "%.0f", double(connectCalls) * perTen);
    std::printf("%-11s %5d %4d %4d %4d %5.1f%s %5.0f %7s %8s %6s %6s %6s %6s  %s %s %s %s  %s\n", kind.name, count,
                threadsBefore, peak.peak(), peakInWindow, cpuPercent, tried ? " " : "*",
                seconds(windowFrom - appeared), acceptedText, connectText, formatMax(updatesEarly).c_str(),
                formatMax(updatesLater).c_str(), formatMs(plugEarly).c_str(), formatMs(plugLater).c_str(),
                threadsMet ? "PASS" : "FAIL", cpuMet ? "PASS" : "FAIL", plugMet ? "PASS" : "FAIL",
                updateMet ? "PASS" : "FAIL", load.c_str());
    std::fflush(stdout);
    return threadsMet && cpuMet && plugMet && updateMet;
}

bool runHung(const Options& options) {
    const rlim_t files = tarnix::bench::raiseOpenFileLimit();
    std::printf("hung sockets beside the server, a server of its own per row, named to sort %s the instrument; "
                "programs of %s; open-file limit %llu\n",
                options.namesBehind ? "after" : "ahead of", tarnix::bench::buildDirectory().c_str(),
                (unsigned long long)files);
    std::printf("  threads: before the sockets, the most over the whole row (plugged instruments' too), the most in "
                "the window; cpu: %% of a core in the window (* not every socket tried by then), which starts "
                "'from' s after they appeared and lasts %d s; acc: connections the sockets accepted, conn: the "
                "server's connect calls (perf), per 10 s; update: the slowest of %d, right after the sockets came "
                "and after the window, ms; plug: lq3sim's socket -> add line, ms, then and after; goals: threads "
                "<= %d, cpu <= %.0f %%, plug <= %.0f ms, update <= %.0f ms\n",
                options.window, kUpdates, kThreadsGoal, kCpuGoalPercent, kPlugGoalMs, kUpdateGoalMs);
    std::printf("%-11s %5s %4s %4s %4s %6s %5s %7s %8s %6s %6s %6s %6s  %-19s  %s\n", "kind", "count", "thr0",
                "peak", "win", "cpu%", "from", "acc/10s", "conn/10s", "upd1", "upd2", "plug1", "plug2",
                "thr  cpu  plug upd", "load 1/5/15 min");
    bool ok = true;
    for (const HungKind& kind : kHungKinds) {
        if (!options.wants(kind.name)) continue;
        for (int count : options.counts) {
            const int status = tarnix::bench::inScratchFolder("qvdevbench", [&](const std::string& folder) {
                try {
                    return runHungRow(options, kind, count, folder) ? 0 : 1;
                } catch (const HungFault& fault) {
                    std::printf("%-11s %5d FAILED: %s\n", kind.name, count, fault.what.c_str());
                    tarnix::bench::printTail(folder + "/server.out");
                    return 1;
                }
            });
            ok = ok && status == 0;
        }
    }
    return ok;
}

// ----------------------------------------------------------- a crowd greeted

constexpr double kGreetGoalMs = 200, kListedGoalMs = 3000;
constexpr uint32_t kPluggedBesideCrowd = 2201;

// One crowd beside the server: a row of figures.
bool runGreetRound(const Options& options, ServerUnderTest& server, const std::string& folder, int round) {
    const std::string load = tarnix::bench::loadAverage();
    const pid_t pid = server.pid();
    const auto switchesBefore = tarnix::bench::contextSwitchCounts(pid);
    std::optional<tarnix::bench::BusyLoops> busy;
    if (options.busy > 0) busy.emplace(options.busy, 2 * options.withinTime() + 30s);
    const tarnix::bench::GreetingCrowd crowd(server.port(), options.clients, options.withinTime());
    const auto switchesAfter = tarnix::bench::contextSwitchCounts(pid);
    const tarnix::bench::GreetingCrowd::Result& result = crowd.result();
    if (!result.fault.empty()) throw HungFault{result.fault};
    const std::optional<double> plug =
        timePlug(server, folder, kPluggedBesideCrowd + uint32_t(round), options.withinTime());
    busy.reset();

    std::vector<double> ms = result.greetedMs;
    std::sort(ms.begin(), ms.end());
    const double slowest = ms.empty() ? 0 : ms.back();
    const bool met = result.refused == 0 && result.notGreeted == 0 && slowest <= kGreetGoalMs && plug &&
                     *plug <= kListedGoalMs;
    const double newcomers = std::max<double>(1, double(ms.size()));
    std::printf("%5d %4d %7d %7zu %7d %7d %8.1f %8.1f %8.1f %7.1f %7.1f %7s  %s  %s\n", round, options.busy,
                options.clients, ms.size(), result.refused, result.notGreeted, tarnix::bench::percentile(ms, 0.5),
                tarnix::bench::percentile(ms, 0.99), slowest,
                double(switchesAfter.voluntary - switchesBefore.voluntary) / newcomers,
                double(switchesAfter.involuntary - switchesBefore.involuntary) / newcomers, formatMs(plug).c_str(),
                met ? "PASS" : "FAIL", load.c_str());
    if (round == 1) std::printf("      greeting: \"%s\"%s\n", result.greeting.substr(0, result.greeting.size() - 2).c_str(),
                                result.readTimed ? (" (" + std::to_string(result.readTimed) + " timed at the read: no kernel timestamp)").c_str() : "");
    std::fflush(stdout);
    return met;
}

// The crowd's sessions end and give their descriptors back before the next
// crowd comes (at most 10 s): the server's trees client keeps one.
void waitForCrowdGone(pid_t server) {
    for (const auto end = Clock::now() + 10s;
         Clock::now() < end && tarnix::bench::threadsNamed(server, "Session").size() > 1;)
        std::this_thread::sleep_for(10ms);
}

bool runGreet(const Options& options) {
    tarnix::bench::raiseOpenFileLimit();
    std::string besideKinds;
    for (const std::string& kind : options.besideKinds) besideKinds += (besideKinds.empty() ? "" : ",") + kind;
    const int status = tarnix::bench::inScratchFolder("qvdevbench", [&](const std::string& folder) {
        ServerUnderTest server(folder, "qvdevbench", options.descriptorLimit);
        std::string fault;
        const auto beside = server.ready() ? socketsBeside(server, options.beside, options.besideKinds, fault)
                                           : std::vector<std::unique_ptr<FolderSocket>>{};
        if (!server.ready()) fault = "qvServer did not come up";
        std::printf("greet: %d text clients at once, %d rounds, beside %d sockets of each of %s; the server's "
                    "descriptor limit %ld; programs of %s\n",
                    options.clients, options.rounds, options.beside, besideKinds.c_str(),
                    server.ready() ? tarnix::bench::openFileLimit(server.pid()) : -1L,
                    tarnix::bench::buildDirectory().c_str());
        std::printf("  ms from a client's connect to its greeting's last byte; cs: the server's context switches per "
                    "newcomer, voluntary and involuntary; plug: lq3sim's socket -> add line beside the crowd, ms; "
                    "goals: all greeted, none refused, max <= %.0f ms, plug <= %.0f ms\n",
                    kGreetGoalMs, kListedGoalMs);
        std::printf("%5s %4s %7s %7s %7s %7s %8s %8s %8s %7s %7s %7s  %-4s  %s\n", "round", "busy", "clients",
                    "greeted", "refused", "late", "p50", "p99", "max", "cs vol", "invol", "plug", "goal",
                    "load 1/5/15 min");
        if (!fault.empty()) {
            std::printf("FAILED: %s\n", fault.c_str());
            tarnix::bench::printTail(folder + "/server.out");
            return 1;
        }
        bool ok = true;
        for (int round = 1; round <= options.rounds; ++round) {
            try {
                ok = runGreetRound(options, server, folder, round) && ok;
            } catch (const HungFault& failure) {
                std::printf("%5d FAILED: %s\n", round, failure.what.c_str());
                tarnix::bench::printTail(folder + "/server.out");
                return 1;
            }
            waitForCrowdGone(server.pid());
        }
        return ok ? 0 : 1;
    });
    return status == 0;
}

// ------------------------------------------------------------------- options

std::vector<int> numbers(const std::string& list, int least, int most) {
    std::vector<int> values;
    for (const std::string& item : tarnix::bench::commaList(list)) {
        const int value = std::atoi(item.c_str());
        if (value < least || value > most) return {};
        values.push_back(value);
    }
    return values;
}

bool parseOptions(int argc, char** argv, Options& options) {
    const auto clamp = [](const std::string& value, int least, int most) {
        return std::min(most, std::max(least, std::atoi(value.c_str())));
    };
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--case") options.measured = value;
        else if (name == "--cycles") options.cycles = clamp(value, 1, 100);
        else if (name == "--requests") options.requests = clamp(value, 1, 10000);
        else if (name == "--unanswering") options.unanswering = clamp(value, 0, 100);
        else if (name == "--unaccepting") options.unaccepting = clamp(value, 0, 100);
        else if (name == "--kinds") options.kinds = tarnix::bench::commaList(value);
        else if (name == "--seconds") options.pauses = numbers(value, 0, 600);
        else if (name == "--counts") options.counts = numbers(value, 1, 5000);
        else if (name == "--settle") options.settle = clamp(value, 0, 600);
        else if (name == "--window") options.window = clamp(value, 1, 600);
        else if (name == "--within") options.within = clamp(value, 1, 600);
        else if (name == "--beside") options.beside = clamp(value, 0, 5000);
        else if (name == "--clients") options.clients = clamp(value, 1, 5000);
        else if (name == "--rounds") options.rounds = clamp(value, 1, 100);
        else if (name == "--busy") options.busy = clamp(value, 0, 256);
        else if (name == "--beside-kinds") options.besideKinds = tarnix::bench::commaList(value);
        else if (name == "--descriptor-limit") options.descriptorLimit = rlim_t(clamp(value, 64, 1 << 20));
        else if (name == "--names" && (value == "ahead" || value == "behind")) options.namesBehind = value == "behind";
        else return false;
        if ((name == "--seconds" && options.pauses.empty()) || (name == "--counts" && options.counts.empty()))
            return false;
    }
    std::vector<std::string> known;
    if (options.measured == "recovery")
        for (const RecoveryKind& kind : kRecoveryKinds) known.push_back(kind.name);
    else if (options.measured == "hung")
        for (const HungKind& kind : kHungKinds) known.push_back(kind.name);
    else if (options.measured == "greet") {
        if (options.beside < 0) options.beside = 990;
        if (options.descriptorLimit == 0) options.descriptorLimit = 1024;
    } else if (options.measured != "plug")
        return false;
    options.beside = std::max(options.beside, 0);
    for (const std::string& kind : options.kinds)
        if (std::find(known.begin(), known.end(), kind) == known.end()) return false;
    return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: device_lifecycle_bench [--case plug] [--cycles N] [--requests M] [--unanswering N] "
                     "[--unaccepting N]\n"
                     "       device_lifecycle_bench --case recovery [--kinds slow-boot,dropping-boot,"
                     "garbage-then-good,silent-then-answering,stopped-before-found,stopped-until-dropped] "
                     "[--seconds S,S...] [--within S] [--beside N] [--beside-kinds K,K...] "
                     "[--descriptor-limit L]\n"
                     "       device_lifecycle_bench --case hung [--kinds silent,garbage,slow,unaccepting,stale] "
                     "[--counts N,N...] [--names ahead|behind] [--settle S] [--window S] [--within S]\n"
                     "       device_lifecycle_bench --case greet [--clients C] [--rounds R] [--busy N] [--beside N] "
                     "[--beside-kinds K,K...] [--descriptor-limit L] [--within S]\n");
        return 2;
    }
    const bool ok = options.measured == "recovery" ? runRecovery(options)
                    : options.measured == "hung"   ? runHung(options)
                    : options.measured == "greet"  ? runGreet(options)
                                                   : runPlug(options);
    if (!ok) std::fprintf(stderr, "benchmark failed or missed a goal (programs of %s)\n",
                          tarnix::bench::buildDirectory().c_str());
    return ok ? 0 : 1;
}
