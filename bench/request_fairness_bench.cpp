// Fairness of the request path, measured from outside: F clients flood one
// instrument with pipelined gets (each keeps `window` requests outstanding and
// sends them `batch` to a write) while another client asks alone, one get at
// a time. For F = 0, 1, 5, 25 and 50 it reports:
//  - the lone client's get: median, p95, p99 and worst time in milliseconds,
//  - the flood's answers per second (all flooders together),
//  - the server's CPU time and context switches per answer (flood and lone
//    client together),
//  - the share of the machine's CPU time that its hypervisor gave to other
//    machines meanwhile (steal): rows with much of it are slower for it.
// Every client checks each message it receives (count 1, then the value, in
// the order asked) and the run fails loudly on anything else.
//
// Then, `--stalled` times, an instrument that stops taking data while its
// groups are built (lq3sim --stall-out=5: its write waits for the 2 s
// time-out) is plugged in beside the measured one, while three clients ask a
// get every 20 ms: the server's revision over the text and over the binary
// protocol, and the measured instrument's frequency. It reports each one's
// slowest answer among those asked from the plug-in until the stalled write
// timed out.
//
// --clients processes puts each flooder into a process of its own (forked,
// its answers counted in memory shared with the bench), as separate client
// programs are; --tree server floods the server's own tree
// (/qv/about/revision) instead of the instrument: what a read costs where no
// instrument's state is involved, the yardstick of the instrument's rows.
//
//   request_fairness_bench [--seconds S] [--flooders 0,1,5,25,50] [--window N] [--batch N] [--stalled N]
//                          [--clients threads|processes] [--tree instrument|server] [--lone get|set]
//
// QV_BUILD_DIR in the environment measures the programs of another build tree.
#include "GetFlooders.h"
#include "ProcessSupport.h"
#include "RequestClients.h"
#include "wire/BinaryWire.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <poll.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tarnix;
using namespace tarnix::bench;
using namespace std::chrono_literals;

constexpr uint32_t kSerial = 1234;
// What the flood and the lone client ask of the measured instrument.
const Asked kFrequency = oscillatorFrequency(kSerial);
const std::string kServerPath = "/qv/about/revision";
const std::string kServerEventPath = "/QV/ABOUT/REVISION";
// The instrument plugged in beside the measured one, stalling.
constexpr uint32_t kStalledSerial = 1300;
const std::string kStallText = "Warning: Clearing bulk pipes ...";

struct Options {
    double seconds = 3.0;
    std::vector<int> flooders{0, 1, 5, 25, 50};
    // Outstanding gets and gets per write of each flooder, and where it runs.
    FloodOptions flood;
    // Threads of the server without clients.
    int idleThreads = 0;
    // Plug-ins of a stalling instrument.
    int stalled = 3;
    // The flood gets a value of the server's own tree, not the instrument's.
    bool serverTree = false;
    // The lone client sets the flood's node instead of getting it.
    bool loneSets = false;
};

// The client that asks alone: one get, its whole answer, the next.
class LoneClient {
public:
    explicit LoneClient(uint16_t port, Asked asked = kFrequency)
        : fd_(binaryConnection(port)), reader_(std::move(asked)) {}
    ~LoneClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    // The time of one get in milliseconds; negative (with `error`) on failure.
    double ask(std::string& error) {
        const std::string request = reader_.request(sequenceOf(reader_.askedSoFar()));
        reader_.asked(1);
        const auto start = Clock::now();
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
            error = "send failed";
            return -1;
        }
        while (reader_.values() < reader_.askedSoFar()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) {
                error = "no answer within 10 s";
                return -1;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                error = "the server closed the connection";
                return -1;
            }
            in_.append(chunk, size_t(n));
            if (!reader_.take(in_, error)) return -1;
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

private:
    const int fd_;
    AnswerReader reader_;
    std::string in_;
};

// Waits (bounded) until the server has finished the work of the last row:
// its sessions have ended (a thread that ends while a row is measured would
// take its context switches with it) and it is quiet.
void settle(pid_t server, int threads) {
    double last = runSeconds(server);
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(100ms);
        const double now = runSeconds(server);
        if (now - last < 0.005 && threadCount(server) <= threads) return;
        last = now;
    }
}

// What the flood gets.
Asked floodAsked(const Options& options) {
    return options.serverTree ? Asked{kServerPath, kServerEventPath, wire::EVENT_INTEGER} : kFrequency;
}

// One row of the table; false when a client failed.
bool measure(uint16_t port, pid_t server, int flooderCount, const Options& options) {
    settle(server, options.idleThreads);
    std::vector<std::unique_ptr<Flooder>> flooders;
    for (int i = 0; i < flooderCount; ++i) {
        flooders.push_back(std::make_unique<Flooder>(port, options.flood, floodAsked(options)));
        if (!flooders.back()->connected()) {
            std::printf("flooder %d could not connect\n", i);
            return false;
        }
    }
    LoneClient lone(port);
    // Or a set of the flood's node, to two values in turn (checked whole).
    const Ask loneSet = options.loneSets ? binaryClient(port, kFrequency.path, {100000.5, 100001.5}) : Ask();
    if (!lone.connected() || (options.loneSets && !loneSet)) {
        std::printf("the lone client could not connect\n");
        return false;
    }
    // Warm-up: every flooder has had answers.
    const auto warmEnd = Clock::now() + 10s;
    while (Clock::now() < warmEnd &&
           !std::all_of(flooders.begin(), flooders.end(), [](const auto& f) { return f->answers() > 0; }))
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);

    const auto floodAnswers = [&] {
        uint64_t total = 0;
        for (const auto& f : flooders) total += f->answers();
        return total;
    };
    const StealShare steal;
    const double cpuBefore = cpuSeconds(server);
    const uint64_t switchesBefore = contextSwitches(server);
    const uint64_t floodBefore = floodAnswers();
    const auto start = Clock::now();
    std::vector<double> times;
    std::string error;
    const auto setTime = [&](std::string& failure) {
        const auto asked = Clock::now();
        try {
            if (loneSet()) return std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
            failure = "no answer to a set within 5 s";
        } catch (const BadAnswer& wrong) {
            failure = wrong.what();
        }
        return -1.0;
    };
    while (Clock::now() - start < std::chrono::duration<double>(options.seconds)) {
        const double ms = options.loneSets ? setTime(error) : lone.ask(error);
        if (ms < 0) {
            std::printf("%8d  lone client failed: %s\n", flooderCount, error.c_str());
            return false;
        }
        times.push_back(ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t flood = floodAnswers() - floodBefore;
    const double cpu = cpuSeconds(server) - cpuBefore;
    const uint64_t switches = contextSwitches(server) - switchesBefore;
    for (size_t i = 0; i < flooders.size(); ++i) {
        if (!flooders[i]->error().empty()) {
            std::printf("%8d  flooder %zu failed: %s\n", flooderCount, i, flooders[i]->error().c_str());
            return false;
        }
    }
    flooders.clear();

    std::sort(times.begin(), times.end());
    const double answers = double(flood + times.size());
    const double stolen = steal.percent();
    std::printf("%8d  %8.3f %8.3f %8.3f %9.3f  %10.0f  %10.2f  %8.3f  %7.1f\n", flooderCount, percentile(times, 0.5),
                percentile(times, 0.95), percentile(times, 0.99), times.back(), flooderCount ? double(flood) / seconds : 0.0,
                cpu / answers * 1e6, double(switches) / answers, stolen);
    std::fflush(stdout);
    return true;
}

// Asks the server's revision over the text protocol, one get at a time.
class TextRevisionClient {
public:
    explicit TextRevisionClient(uint16_t port) : client_(port) {}
    bool connected() const { return client_.connected(); }

    // The time of one get in milliseconds; negative (with `error`) on failure.
    double ask(std::string& error) {
        const auto start = Clock::now();
        std::string line;
        const bool answered =
            client_.send(kServerPath + " ?\n") && client_.receive(
                                                      [&](const std::string& received) -> size_t {
                                                          const size_t end = received.find("\r\n");
                                                          if (end == std::string::npos) return 0;
                                                          line = received.substr(0, end);
                                                          return end + 2;
                                                      },
                                                      10s);
        if (!answered) {
            error = "no answer within 10 s";
            return -1;
        }
        const std::string prefix = kServerEventPath + ": ";
        if (line.compare(0, prefix.size(), prefix) != 0 || line.size() == prefix.size() ||
            line.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
            error = "unexpected answer: " + line;
            return -1;
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

private:
    TextClient client_;
};

// Asks one get every 20 ms on a thread of its own and keeps when each was
// asked and how long its answer took.
class PacedAsker {
public:
    using Ask = std::function<double(std::string& error)>;
    explicit PacedAsker(Ask ask) : ask_(std::move(ask)), thread_([this] { run(); }) {}
    ~PacedAsker() {
        stop_.store(true);
        thread_.join();
    }
    PacedAsker(const PacedAsker&) = delete;
    PacedAsker& operator=(const PacedAsker&) = delete;

    // The slowest answer (ms) of the gets asked from `from` to `to`.
    double slowestAskedBetween(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard<std::mutex> lock(mutex_);
        double slowest = 0;
        for (const Answer& a : answers_)
            if (a.asked >= from && a.asked <= to) slowest = std::max(slowest, a.ms);
        return slowest;
    }
    std::string error() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

private:
    struct Answer {
        Clock::time_point asked;
        double ms;
    };
    void run() {
        while (!stop_.load()) {
            const auto asked = Clock::now();
            std::string error;
            const double ms = ask_(error);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (ms < 0) {
                    error_ = error;
                    return;
                }
                answers_.push_back(Answer{asked, ms});
            }
            std::this_thread::sleep_until(asked + 20ms);
        }
    }

    Ask ask_;
    mutable std::mutex mutex_;
    std::vector<Answer> answers_;
    std::string error_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stalled neighbour: `options.stalled` plug-ins of an instrument whose
// write stalls while its groups are built, each until the server reports the
// write's time-out; false when a client failed or a stall was not seen.
bool measureStalled(ServerUnderTest& server, const std::string& directory, const Options& options) {
    TextRevisionClient text(server.port());
    LoneClient binaryServer(server.port(), Asked{kServerPath, kServerEventPath, wire::EVENT_INTEGER});
    LoneClient instrument(server.port());
    if (!text.connected() || !binaryServer.connected() || !instrument.connected()) {
        std::printf("a client of the stalled-neighbour rows could not connect\n");
        return false;
    }
    struct Row {
        const char* what;
        std::unique_ptr<PacedAsker> asker;
        double slowest = 0;
    };
    Row rows[] = {
        {"text   ", std::make_unique<PacedAsker>([&](std::string& e) { return text.ask(e); })},
        {"binary ", std::make_unique<PacedAsker>([&](std::string& e) { return binaryServer.ask(e); })},
        {"binary ", std::make_unique<PacedAsker>([&](std::string& e) { return instrument.ask(e); })},
    };
    const char* paths[] = {kServerPath.c_str(), kServerPath.c_str(), kFrequency.path.c_str()};
    const std::string log = directory + "/server.out";
    for (int round = 0; round < options.stalled; ++round) {
        const size_t stallsBefore = occurrences(fileText(log), kStallText);
        const uint32_t serial = kStalledSerial + uint32_t(round);
        const auto plugged = Clock::now();
        ChildProcess stalled({buildDirectory() + "/sim/lq3sim", "--dir", server.instruments(), "--serial",
                              std::to_string(serial), "--running", "--stall-out=5"},
                             {}, directory + "/lq3sim-" + std::to_string(serial) + ".out");
        const auto deadline = plugged + 20s;
        while (occurrences(fileText(log), kStallText) == stallsBefore && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        if (occurrences(fileText(log), kStallText) == stallsBefore) {
            std::printf("plug-in %d: the stalled write did not time out within 20 s\n", round + 1);
            return false;
        }
        const auto timedOut = Clock::now();
        for (Row& row : rows) row.slowest = std::max(row.slowest, row.asker->slowestAskedBetween(plugged, timedOut));
    }
    std::printf("\nstalled neighbour (lq3sim --stall-out=5), %d plug-ins: slowest answer of a get every 20 ms\n",
                options.stalled);
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const std::string error = rows[i].asker->error();
        if (!error.empty()) {
            std::printf("  %s%-24s failed: %s\n", rows[i].what, paths[i], error.c_str());
            return false;
        }
        std::printf("  %s%-24s %9.3f ms\n", rows[i].what, paths[i], rows[i].slowest);
    }
    return true;
}

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--seconds") {
            options.seconds = std::max(0.5, std::min(30.0, std::atof(value.c_str())));
        } else if (name == "--flooders") {
            options.flooders.clear();
            for (const std::string& count : commaList(value))
                options.flooders.push_back(std::max(0, std::min(100, std::atoi(count.c_str()))));
        } else if (name == "--window") {
            options.flood.window = uint32_t(std::max(1, std::min(20000, std::atoi(value.c_str()))));
        } else if (name == "--batch") {
            options.flood.batch = uint32_t(std::max(1, std::atoi(value.c_str())));
        } else if (name == "--stalled") {
            options.stalled = std::max(0, std::min(20, std::atoi(value.c_str())));
        } else if (name == "--clients") {
            if (value != "threads" && value != "processes") return false;
            options.flood.processes = value == "processes";
        } else if (name == "--lone") {
            if (value != "get" && value != "set") return false;
            options.loneSets = value == "set";
        } else if (name == "--tree") {
            if (value != "instrument" && value != "server") return false;
            options.serverTree = value == "server";
        } else {
            return false;
        }
    }
    options.flood.batch = std::min(options.flood.batch, options.flood.window);
    return argc % 2 == 1;
}

int run(Options options, const std::string& directory) {
    ServerUnderTest server(directory, "qvfairnessbench");
    const std::unique_ptr<ChildProcess> simulator = server.plug(kSerial);
    if (!simulator) {
        std::printf("qvServer or the simulated instrument did not come up\n");
        return 1;
    }
    // Without clients: the session of the client that waited for the
    // instrument ends.
    server.dropTreesClient();
    options.idleThreads = threadCount(server.pid());
    for (const auto end = Clock::now() + 5s; Clock::now() < end;) {
        std::this_thread::sleep_for(200ms);
        const int now = threadCount(server.pid());
        if (now == options.idleThreads) break;
        options.idleThreads = now;
    }
    std::printf("flood of gets of %s from %s (the lone client: %s of %s): %u outstanding per flooder, %u per "
                "write, %.1f s per row; programs of %s\n",
                floodAsked(options).path.c_str(), options.flood.processes ? "processes" : "threads",
                options.loneSets ? "sets" : "gets", kFrequency.path.c_str(),
                options.flood.window, options.flood.batch, options.seconds, buildDirectory().c_str());
    std::printf("flooders  lone %s ms: median   p95      p99      max   flood ans/s  cpu us/ans  sw/ans  steal %%\n",
                options.loneSets ? "set" : "get");
    for (int flooders : options.flooders)
        if (!measure(server.port(), server.pid(), flooders, options)) return 1;
    if (options.stalled > 0 && !measureStalled(server, directory, options)) return 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: request_fairness_bench [--seconds S] [--flooders 0,1,5,25,50] [--window N] "
                     "[--batch N] [--stalled N] [--clients threads|processes] [--tree instrument|server] "
                     "[--lone get|set]\n");
        return 2;
    }
    return inScratchFolder("qvfairnessbench", [&](const std::string& folder) { return run(options, folder); });
}
