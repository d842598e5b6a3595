// What one request costs the server, measured from outside.
//
// First, one client asks one request at a time (after a warm-up) in each of
// these cases:
//  - redis: Redis GET of a small key, with the same client code (when
//    redis-server is installed; left out with a note otherwise),
//  - text-qv, binary-qv: a get of the server's own tree (/qv/clockbase),
//  - text-dev, binary-dev: a get of a value the server holds of a simulated
//    instrument (an oscillator frequency),
//  - text-set, binary-set: a set of that frequency, to two values in turn so
//    that every set is a change,
//  - set-streams-115k, set-streams-full: binary-set in rounds, quiet ones in
//    turn with ones while the instrument's six demodulators stream to a
//    subscriber (a client of this benchmark that checks every sample) at
//    115 kSa/s each, or at the highest rate, 921 kSa/s each; the p50 and p99
//    of both, and the streaming ones as multiples of the quiet ones (no
//    costs: they would be the streams').
// Per case: p50 and p99 round trip in microseconds, the p50 as a multiple of
// Redis's, and per request the serving process's CPU time and context
// switches (voluntary, involuntary, both; summed over its threads from /proc)
// and its system calls, counted by `perf stat -e raw_syscalls:sys_enter` on
// its threads (perf is attached once the client has warmed up, and counts
// only while the measured requests run; "n/a" with a note when perf is
// missing or fails). Nothing is subtracted; perf's counting itself adds a
// little to the CPU time.
//
// Then throughput, for a bounded time per case:
//  - load-16: 16 binary clients, each getting the frequency of one instrument
//    one request at a time,
//  - load-16-qv: the same 16 clients getting /qv/clockbase: what a request
//    costs when no instrument is involved, the yardstick of load-16,
//  - load-100: 100 binary clients spread over 32 simulated instruments, each
//    getting its instrument's frequency one request at a time,
//  - load-16-floor: the same 16 clients sending the same requests to a server
//    of this benchmark's own that only sends each request back, with a
//    thread per connection waiting in epoll as a session does: what the
//    machine's sockets and scheduler cost a round trip, the floor of load-16,
//  - set-16-sessions: 16 binary clients, each setting the frequency (to two
//    values in turn) one set at a time,
//  - set-16-in-flight: one binary client keeping 16 such sets on their way,
//  - set-16-turns: the clients of both cases, in turns of a quarter of a
//    second (the other's clients wait meanwhile), so that both meet the
//    machine alike: the sets/s of each, and of the 16 sessions also as a
//    multiple of the one's.
// Per case: requests per second of all clients together, per request the
// same server costs as above, and the CPU time the clients spent per request
// (this process's, all its threads; they share the machine's CPUs with the
// server); and the share of the machine's CPU time that its hypervisor gave
// to other machines meanwhile (steal), which makes a case slower.
//
// Every client checks each answer whole (type, sequence id, path, a number,
// and a set's value) and the benchmark fails loudly on anything else.
//
//   request_cost_bench [--requests N] [--seconds S] [--cases name,name...]
//
// QV_BUILD_DIR in the environment measures the programs of another build tree.
#include "ProcessSupport.h"
#include "RequestClients.h"
#include "SocketFloor.h"
#include "groups/DemodsRate.h"
#include "support/StreamClient.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace tarnix::bench;
using namespace std::chrono_literals;
using tarnix::DemodDividerOfRate;
using tarnix::test::StreamClient;

constexpr uint32_t kSerial = 1234;
constexpr int kLoadInstruments = 32;
constexpr int kWarmUp = 200;
const std::string kQvPath = "/qv/clockbase";
// How this program is started as the floor server of load-16-floor.
const std::string kServeFloor = "--serve-floor";
const std::vector<double> kFrequencies{1000.0, 2000.0};
constexpr int kStreamingDemods = 6;
constexpr uint32_t kSetsInFlight = 16;
// Quiet and streaming rounds of the set-streams cases, each kind.
constexpr int kStreamRounds = 10;
const double kRate115k = 115131.6;
const double kRateFull = 921052.6;

std::string frequencyOf(uint32_t serial) { return "/dev" + std::to_string(serial) + "/oscs/0/freq"; }

struct Options {
    int requests = 5000;
    double seconds = 3.0;
    std::vector<std::string> cases{"redis",          "text-qv",         "binary-qv",        "text-dev",
                                   "binary-dev",     "text-set",        "binary-set",       "set-streams-115k",
                                   "set-streams-full", "load-16",       "load-16-qv",       "load-100",
                                   "load-16-floor",  "set-16-sessions", "set-16-in-flight", "set-16-turns"};
    bool wanted(const std::string& name) const { return std::find(cases.begin(), cases.end(), name) != cases.end(); }
};

// System calls of a process's threads (those it runs when the count starts),
// counted by perf from construction to stop(); -1 with a note when unknown.
class SyscallCount {
public:
    SyscallCount(pid_t pid, const std::string& directory) : output_(directory + "/perf.txt") {
        if (!onPath("perf")) {
            note_ = "perf is not installed";
            return;
        }
        const std::string control = directory + "/perf.control", ack = directory + "/perf.ack";
        ::unlink(control.c_str());
        ::unlink(ack.c_str());
        ::unlink(output_.c_str());
        if (::mkfifo(control.c_str(), 0600) != 0 || ::mkfifo(ack.c_str(), 0600) != 0) {
            note_ = "no fifos for perf's control";
            return;
        }
        // Read and write, so that neither open waits for perf.
        control_ = ::open(control.c_str(), O_RDWR | O_CLOEXEC);
        ack_ = ::open(ack.c_str(), O_RDWR | O_CLOEXEC);
        perf_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/env", "perf", "stat", "-x,", "-o", output_, "-e", "raw_syscalls:sys_enter",
                                     "-D", "-1", "--control", "fifo:" + control + "," + ack, "-p", std::to_string(pid)},
            std::vector<std::string>{}, directory + "/perf.log");
        if (!command("enable")) {
            std::ifstream log(directory + "/perf.log");
            std::getline(log, note_);
            note_ = "perf did not start counting: " + note_;
        }
    }
    ~SyscallCount() {
        if (control_ >= 0) ::close(control_);
        if (ack_ >= 0) ::close(ack_);
    }
    SyscallCount(const SyscallCount&) = delete;
    SyscallCount& operator=(const SyscallCount&) = delete;

    int64_t stop() {
        if (!note_.empty()) return -1;
        const bool stopped = command("disable");
        perf_->end(SIGINT);
        std::ifstream in(output_);
        for (std::string line; std::getline(in, line);) {
            if (line.find("raw_syscalls:sys_enter") == std::string::npos) continue;
            const std::string count = line.substr(0, line.find(','));
            if (stopped && !count.empty() && count.find_first_not_of("0123456789") == std::string::npos)
                return std::stoll(count);
            note_ = "perf counted \"" + count + "\"";
            return -1;
        }
        note_ = "no count in perf's output " + output_;
        return -1;
    }
    const std::string& note() const { return note_; }

private:
    // Sends perf a control command and waits (at most 10 s) for its ack.
    bool command(const std::string& what) {
        const std::string line = what + "\n";
        if (::write(control_, line.data(), line.size()) != ssize_t(line.size())) return false;
        pollfd p{ack_, POLLIN, 0};
        char answer[16] = {};
        return ::poll(&p, 1, 10000) == 1 && ::read(ack_, answer, sizeof answer - 1) > 0 &&
               std::string(answer).compare(0, 3, "ack") == 0;
    }

    std::string output_, note_;
    int control_ = -1, ack_ = -1;
    std::unique_ptr<ChildProcess> perf_;
};

// What a process spent between construction and stop(), summed thread by
// thread: a thread that ends meanwhile (a pool's idle thread leaving) takes
// its counts with it, which must not make the sums go back.
class Meter {
public:
    Meter(pid_t pid, const std::string& directory) : pid_(pid), syscalls_(pid, directory), start_(counts(pid)) {}

    // The costs per request, as a row's columns.
    std::string stop(double requests) {
        double cpu = 0, voluntary = 0, involuntary = 0;
        for (const auto& entry : counts(pid_)) {
            const auto before = start_.find(entry.first);
            const Counts earlier = before == start_.end() ? Counts() : before->second;
            cpu += double(entry.second.nanos - earlier.nanos) / 1e9;
            voluntary += double(entry.second.switches.voluntary - earlier.switches.voluntary);
            involuntary += double(entry.second.switches.involuntary - earlier.switches.involuntary);
        }
        voluntary /= requests;
        involuntary /= requests;
        const int64_t syscalls = syscalls_.stop();
        char row[128], count[16] = "n/a";
        if (syscalls >= 0) std::snprintf(count, sizeof count, "%.2f", double(syscalls) / requests);
        std::snprintf(row, sizeof row, "%8.1f %7.2f %7.2f %7.2f %8s", cpu / requests * 1e6, voluntary, involuntary,
                      voluntary + involuntary, count);
        return row;
    }
    const std::string& note() const { return syscalls_.note(); }

private:
    struct Counts {
        uint64_t nanos = 0;
        ContextSwitches switches;
    };
    static std::map<pid_t, Counts> counts(pid_t pid) {
        std::map<pid_t, Counts> threads;
        for (const auto& entry : threadRuns(pid)) {
            const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(entry.first);
            threads[entry.first] = Counts{entry.second.nanos, threadSwitchCounts(task)};
        }
        return threads;
    }

    pid_t pid_;
    SyscallCount syscalls_;
    std::map<pid_t, Counts> start_;
};

const char* const kCostColumns = "cpu us   vol sw  inv sw   all sw  syscalls";

void printNote(const std::string& note) {
    if (!note.empty()) std::printf("    note: %s\n", note.c_str());
}

void ask(const Ask& client) {
    if (!client()) throw BadAnswer("no whole answer within 5 s");
}

struct RoundTrips {
    double p50 = 0;
    double p99 = 0;
};

// One client, one request at a time; returns the p50 and p99 (us).
RoundTrips sequential(const std::string& name, const Ask& client, pid_t pid, const Options& options,
                      const std::string& directory, double redisP50) {
    if (!client) throw BadAnswer(name + ": could not connect");
    std::vector<double> micros;
    micros.reserve(size_t(options.requests));
    std::string costs, note;
    try {
        for (int w = 0; w < kWarmUp; ++w) ask(client);
        Meter meter(pid, directory);
        const auto end = Clock::now() + 60s;
        for (int r = 0; r < options.requests && Clock::now() < end; ++r) {
            const auto t0 = Clock::now();
            ask(client);
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        costs = meter.stop(double(micros.size()));
        note = meter.note();
    } catch (const BadAnswer& bad) {
        throw BadAnswer(name + ": " + bad.what());
    }
    std::sort(micros.begin(), micros.end());
    const RoundTrips trips{percentile(micros, 0.5), percentile(micros, 0.99)};
    char ratio[16] = "";
    if (redisP50 > 0) std::snprintf(ratio, sizeof ratio, "%6.2fx", trips.p50 / redisP50);
    std::printf("  %-10s %7zu %8.1f %8.1f %7s %s\n", name.c_str(), micros.size(), trips.p50, trips.p99, ratio,
                costs.c_str());
    printNote(note);
    std::fflush(stdout);
    return trips;
}

// Sets every demodulator of the instrument to `rate` (0: off).
void setDemodRates(uint16_t port, double rate) {
    TextClient control(port);
    for (int d = 0; d < kStreamingDemods; ++d) {
        const std::string node = "/dev" + std::to_string(kSerial) + "/demods/" + std::to_string(d) + "/rate";
        control.clear();
        if (!control.send(node + " " + std::to_string(rate) + "\n") || !control.waitFor("/RATE: ", 5s))
            throw BadAnswer("could not set " + node);
    }
}

// The binary set in rounds, quiet ones and ones while the demodulators
// stream at `rate` to a client that checks every sample, in turn, so that
// both meet the machine alike: the p50 and p99 of each, and the streaming
// ones as multiples of the quiet ones.
void besideStreams(const std::string& name, double rate, uint16_t port, const Options& options) {
    StreamClient stream(uint64_t(114.0 * DemodDividerOfRate(rate)));
    std::string why;
    if (!stream.start(port, "/dev" + std::to_string(kSerial) + "/demods/*/sample", why))
        throw BadAnswer(name + ": the stream client " + why);
    const Ask client = binaryClient(port, frequencyOf(kSerial), kFrequencies);
    if (!client) throw BadAnswer(name + ": could not connect");
    for (int w = 0; w < kWarmUp; ++w) ask(client);
    const int perRound = std::max(10, options.requests / kStreamRounds);
    std::vector<double> quiet, streaming;
    double streamSeconds = 0;
    uint64_t streamSamples = 0;
    const auto round = [&](std::vector<double>& micros) {
        for (int r = 0; r < perRound; ++r) {
            const auto t0 = Clock::now();
            ask(client);
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
    };
    for (int r = 0; r < kStreamRounds; ++r) {
        setDemodRates(port, 0);
        round(quiet);
        setDemodRates(port, rate);
        const uint64_t started = stream.counts().received;
        for (const auto end = Clock::now() + 20s; stream.counts().received == started;) {
            if (Clock::now() > end) throw BadAnswer(name + ": no samples arrived");
            std::this_thread::sleep_for(1ms);
        }
        const uint64_t before = stream.counts().received;
        const auto t0 = Clock::now();
        round(streaming);
        streamSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        streamSamples += stream.counts().received - before;
    }
    setDemodRates(port, 0);
    const StreamClient::Counts counts = stream.counts();
    if (counts.broken != 0) throw BadAnswer(name + ": a broken stream message: " + counts.fault);
    std::sort(quiet.begin(), quiet.end());
    std::sort(streaming.begin(), streaming.end());
    const RoundTrips still{percentile(quiet, 0.5), percentile(quiet, 0.99)};
    const RoundTrips beside{percentile(streaming, 0.5), percentile(streaming, 0.99)};
    std::printf("  %-16s quiet p50 %.1f p99 %.1f us, streaming p50 %.1f p99 %.1f us: p50 %.2fx, p99 %.2fx "
                "(%d rounds of %d sets each); %.2f M samples/s reached the subscriber\n",
                name.c_str(), still.p50, still.p99, beside.p50, beside.p99, beside.p50 / still.p50,
                beside.p99 / still.p99, kStreamRounds, perRound, double(streamSamples) / streamSeconds / 1e6);
    std::fflush(stdout);
}

Ask binaryGetClient(uint16_t port, const std::string& path) { return binaryClient(port, path); }

// `paths.size()` clients (binary gets unless `connect` makes others), each on
// a thread of its own asking one request at a time, for `seconds` after all
// have warmed up.
// Returns the requests per second.
double load(const std::string& name, uint16_t port, const std::vector<std::string>& paths, int instruments, pid_t pid,
            const Options& options, const std::string& directory,
            Ask (*connect)(uint16_t, const std::string&) = binaryGetClient) {
    const size_t clients = paths.size();
    std::vector<Ask> asks;
    for (const std::string& path : paths) {
        asks.push_back(connect(port, path));
        if (!asks.back()) throw BadAnswer(name + ": a client could not connect");
    }
    std::vector<std::atomic<uint64_t>> answered(clients);
    std::atomic<bool> stop{false};
    std::string error;
    std::mutex errorMutex;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            try {
                while (!stop.load()) {
                    ask(asks[i]);
                    answered[i].fetch_add(1, std::memory_order_relaxed);
                }
            } catch (const BadAnswer& bad) {
                std::lock_guard<std::mutex> lock(errorMutex);
                if (error.empty()) error = bad.what();
                stop.store(true);
            }
        });
    const auto total = [&] {
        uint64_t sum = 0;
        for (const auto& a : answered) sum += a.load();
        return sum;
    };
    const auto warmed = [&] {
        return std::all_of(answered.begin(), answered.end(), [](const auto& a) { return a.load() >= 20; });
    };
    for (const auto end = Clock::now() + 20s; !stop.load() && !warmed() && Clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    std::string costs, note;
    double perSecond = 0, clientCpu = 0, stolen = -1;
    if (!stop.load() && warmed()) {
        Meter meter(pid, directory);
        const StealShare steal;
        const double clientCpuBefore = runSeconds(::getpid());
        const uint64_t before = total();
        const auto start = Clock::now();
        for (const auto end = start + std::chrono::duration<double>(options.seconds); !stop.load() && Clock::now() < end;)
            std::this_thread::sleep_for(10ms);
        const double requests = double(total() - before);
        perSecond = requests / std::chrono::duration<double>(Clock::now() - start).count();
        clientCpu = (runSeconds(::getpid()) - clientCpuBefore) / std::max(1.0, requests) * 1e6;
        stolen = steal.percent();
        costs = meter.stop(std::max(1.0, requests));
        note = meter.note();
    } else if (error.empty()) {
        error = "not every client was answered 20 times within 20 s";
    }
    stop.store(true);
    for (std::thread& t : threads) t.join();
    if (!error.empty()) throw BadAnswer(name + ": " + error);
    std::printf("  %-16s %7zu %11d %9.0f %s %9.1f %7.1f\n", name.c_str(), clients, instruments, perSecond,
                costs.c_str(), clientCpu, stolen);
    printNote(note);
    std::fflush(stdout);
    return perSecond;
}

Ask binarySetClient(uint16_t port, const std::string& path) { return binaryClient(port, path, kFrequencies); }

// The 16 setting sessions and the one session with 16 sets in flight in
// turns: each turn, one side's clients ask as fast as they are answered.
void setsInTurns(uint16_t port, const std::string& device, const Options& options) {
    std::vector<Ask> sessions;
    for (uint32_t i = 0; i < kSetsInFlight; ++i) sessions.push_back(binarySetClient(port, device));
    const Ask inFlight = pipelinedSetClient(port, device, kFrequencies, kSetsInFlight);
    if (!inFlight || std::any_of(sessions.begin(), sessions.end(), [](const Ask& a) { return !a; }))
        throw BadAnswer("set-16-turns: a client could not connect");
    // Runs the clients for `length`; the sets answered.
    const auto turn = [](const std::vector<const Ask*>& clients, std::chrono::duration<double> length) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> answered{0};
        std::string error;
        std::mutex errorMutex;
        std::vector<std::thread> threads;
        for (const Ask* client : clients)
            threads.emplace_back([&, client] {
                try {
                    while (!stop.load()) {
                        ask(*client);
                        answered.fetch_add(1, std::memory_order_relaxed);
                    }
                } catch (const BadAnswer& bad) {
                    std::lock_guard<std::mutex> lock(errorMutex);
                    if (error.empty()) error = bad.what();
                }
            });
        std::this_thread::sleep_for(length);
        stop.store(true);
        for (std::thread& t : threads) t.join();
        if (!error.empty()) throw BadAnswer("set-16-turns: " + error);
        return answered.load();
    };
    std::vector<const Ask*> sixteen;
    for (const Ask& a : sessions) sixteen.push_back(&a);
    const std::vector<const Ask*> one{&inFlight};
    // Warm-up, then turns.
    turn(sixteen, 0.3s);
    turn(one, 0.3s);
    constexpr auto kTurn = std::chrono::milliseconds(250);
    const int turns = std::max(2, int(options.seconds * 1000 / kTurn.count()));
    uint64_t sixteenSets = 0, oneSets = 0;
    double sixteenSeconds = 0, oneSeconds = 0;
    for (int t = 0; t < turns; ++t) {
        for (const bool many : {t % 2 == 0, t % 2 != 0}) {
            const auto start = Clock::now();
            const uint64_t sets = turn(many ? sixteen : one, kTurn);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            (many ? sixteenSets : oneSets) += sets;
            (many ? sixteenSeconds : oneSeconds) += seconds;
        }
    }
    const double sixteenRate = double(sixteenSets) / sixteenSeconds, oneRate = double(oneSets) / oneSeconds;
    std::printf("  %-16s 16 sessions %.0f sets/s, one session with %u in flight %.0f sets/s: %.2fx (%d turns of "
                "%lld ms each)\n",
                "set-16-turns", sixteenRate, unsigned(kSetsInFlight), oneRate, sixteenRate / oneRate, turns,
                (long long)kTurn.count());
    std::fflush(stdout);
}

Ask inFlightSetClient(uint16_t port, const std::string& path) {
    return pipelinedSetClient(port, path, kFrequencies, kSetsInFlight);
}

bool parseOptions(int argc, char** argv, Options& options) {
    const Options all;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--requests") {
            options.requests = std::max(100, std::min(1000000, std::atoi(value.c_str())));
        } else if (name == "--seconds") {
            options.seconds = std::max(0.5, std::min(60.0, std::atof(value.c_str())));
        } else if (name == "--cases") {
            options.cases = commaList(value);
            for (const std::string& c : options.cases)
                if (!all.wanted(c)) return false;
        } else {
            return false;
        }
    }
    return argc % 2 == 1;
}

int run(const Options& options, const std::string& directory) {
    ServerUnderTest server(directory, "qvcostbench");
    std::vector<std::unique_ptr<ChildProcess>> simulators;
    simulators.push_back(server.plug(kSerial));
    if (!simulators.back()) {
        std::printf("qvServer or the simulated instrument did not come up\n");
        printTail(directory + "/server.out");
        return 1;
    }
    std::unique_ptr<ChildProcess> redis;
    uint16_t redisPort = 0;
    if (!options.wanted("redis")) {
        std::printf("note: no redis case asked for\n");
    } else if (!onPath("redis-server")) {
        std::printf("note: redis-server is not installed: no Redis case\n");
    } else if (!(redis = startRedis(directory, redisPort))) {
        std::printf("redis-server did not come up\n");
        printTail(directory + "/redis.out");
        return 1;
    }
    // The client that waits for the server's tree changes keeps its session.
    const size_t sessions = 1;
    const pid_t pid = server.pid();
    const uint16_t port = server.port();
    std::printf("load average %s; %d requests per case, one at a time\n", loadAverage().c_str(), options.requests);
    std::printf("  %-10s %7s %8s %8s %7s %s (per request)\n", "case", "asked", "p50 us", "p99 us", "/redis",
                kCostColumns);
    double redisP50 = 0;
    if (redis) redisP50 = sequential("redis", redisClient(redisPort), redis->pid(), options, directory, 0).p50;
    const std::string device = frequencyOf(kSerial);
    const struct {
        const char* name;
        Ask (*client)(uint16_t, const std::string&, std::vector<double>);
        std::string path;
        std::vector<double> sets;
    } cases[] = {
        {"text-qv", textClient, kQvPath, {}},           {"binary-qv", binaryClient, kQvPath, {}},
        {"text-dev", textClient, device, {}},           {"binary-dev", binaryClient, device, {}},
        {"text-set", textClient, device, kFrequencies}, {"binary-set", binaryClient, device, kFrequencies},
    };
    for (const auto& c : cases) {
        if (!options.wanted(c.name)) continue;
        waitForSessions(pid, sessions);
        sequential(c.name, c.client(port, c.path, c.sets), pid, options, directory, redisP50);
    }
    const struct {
        const char* name;
        double rate;
    } streamCases[] = {{"set-streams-115k", kRate115k}, {"set-streams-full", kRateFull}};
    for (const auto& c : streamCases) {
        if (!options.wanted(c.name)) continue;
        waitForSessions(pid, sessions);
        besideStreams(c.name, c.rate, port, options);
    }
    if (!options.wanted("load-16") && !options.wanted("load-16-qv") && !options.wanted("load-100") &&
        !options.wanted("load-16-floor") && !options.wanted("set-16-sessions") && !options.wanted("set-16-in-flight") &&
        !options.wanted("set-16-turns"))
        return 0;
    std::printf("\nload average %s; binary requests, one at a time per client (set-16-in-flight: %u at a time), "
                "%.1f s per case\n",
                loadAverage().c_str(), unsigned(kSetsInFlight), options.seconds);
    std::printf("  %-16s %7s %11s %9s %s %s %s (per request; steal: share of the machine's CPU)\n", "case",
                "clients", "instruments", "req/s", kCostColumns, "client us", "steal %");
    if (options.wanted("load-16")) {
        waitForSessions(pid, sessions);
        load("load-16", port, std::vector<std::string>(16, device), 1, pid, options, directory);
    }
    if (options.wanted("load-16-qv")) {
        waitForSessions(pid, sessions);
        load("load-16-qv", port, std::vector<std::string>(16, kQvPath), 0, pid, options, directory);
    }
    double sessionsSets = 0, inFlightSets = 0;
    if (options.wanted("set-16-sessions")) {
        waitForSessions(pid, sessions);
        sessionsSets = load("set-16-sessions", port, std::vector<std::string>(kSetsInFlight, device), 1, pid, options,
                            directory, binarySetClient);
    }
    if (options.wanted("set-16-in-flight")) {
        waitForSessions(pid, sessions);
        inFlightSets = load("set-16-in-flight", port, {device}, 1, pid, options, directory, inFlightSetClient);
    }
    if (sessionsSets > 0 && inFlightSets > 0)
        std::printf("    set-16-sessions reached %.2fx the sets/s of set-16-in-flight\n", sessionsSets / inFlightSets);
    if (options.wanted("set-16-turns")) {
        waitForSessions(pid, sessions);
        setsInTurns(port, device, options);
    }
    if (options.wanted("load-100")) {
        for (uint32_t serial = kSerial + 1; serial < kSerial + kLoadInstruments; ++serial) {
            simulators.push_back(server.plug(serial));
            if (!simulators.back()) {
                std::printf("simulated instrument %u did not come up\n", unsigned(serial));
                return 1;
            }
        }
        std::vector<std::string> paths;
        for (int i = 0; i < 100; ++i) paths.push_back(frequencyOf(kSerial + uint32_t(i % kLoadInstruments)));
        waitForSessions(pid, sessions);
        load("load-100", port, paths, kLoadInstruments, pid, options, directory);
    }
    if (options.wanted("load-16-floor")) {
        uint16_t floorPort = 0;
        const std::unique_ptr<ChildProcess> floor = startFloor(kServeFloor, directory, floorPort);
        if (!floor) {
            std::printf("the floor server did not come up\n");
            printTail(directory + "/floor.out");
            return 1;
        }
        load("load-16-floor", floorPort, std::vector<std::string>(16, device), 0, floor->pid(), options, directory,
             floorClient);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && argv[1] == kServeFloor) return serveFloor(uint16_t(std::atoi(argv[2])));
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: request_cost_bench [--requests N] [--seconds S] [--cases name,name...]\n  cases: redis, "
                     "text-qv, binary-qv, text-dev, binary-dev, text-set, binary-set, set-streams-115k, "
                     "set-streams-full, load-16, load-16-qv, load-100, load-16-floor, set-16-sessions, "
                     "set-16-in-flight, set-16-turns\n");
        return 2;
    }
    return inScratchFolder("qvcostbench", [&](const std::string& folder) {
        try {
            return run(options, folder);
        } catch (const BadAnswer& bad) {
            std::printf("FAILED: %s\n", bad.what());
            // What the server logged tells why: a write that failed, an
            // instrument dropped.
            printTail(folder + "/server.out");
            return 1;
        }
    });
}
