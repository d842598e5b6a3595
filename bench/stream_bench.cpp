// Streaming demodulator samples through the real programs: qvServer with one
// lq3sim whose test stream fills the sample slots of D demodulators (two
// samples per demodulator and message, the first four bytes counting the
// messages), N clients subscribed to the demodulators' SAMPLE streams. For a
// bounded time it measures per scenario:
//  - samples/s delivered to each client (mean and slowest),
//  - samples lost: every sample missing from a client's streams, found from
//    the message count and the timestamps (tests/support/DemodTestStream.h),
//  - broken messages: frames or text lines that the checking client
//    (tests/support/StreamClient.h) cannot take whole, with the first of them;
//    a scenario with any fails,
//  - with --rate, each client judged alone, in samples, over its whole run:
//    the gaps in each stream it got must equal the samples the instrument
//    lost of that stream plus the samples its own session dropped (the
//    server's log names the client by address and port, and the stream);
//    exactly, or the scenario fails. A loss the server could not count fails
//    it too. The test stream's counts are not exact beside the server's
//    reports: a client of it agrees only when nothing was told and nothing
//    is missing over the clock, and is NOT CHECKED (and fails) otherwise,
//  - samples/s the server read from the instrument (with --rate: the rate
//    the demodulators made samples at, measured from their times),
//  - the server's CPU time (/proc/<pid>/stat) per million samples read.
//
//  - instruments dropped: every tree the server removed while the scenario
//    ran (/QV/TREES), and the error lines of its log, which tell why; a
//    scenario with any fails,
//  - with --readers N, the answers/s of N clients beside the streams that
//    flood the streaming instrument with pipelined gets of its oscillator's
//    frequency (bench/GetFlooders.h: each a process of its own, 2000 gets
//    outstanding, 1000 a write, every answer checked): a reader that failed
//    or got a wrong answer fails the scenario. The server's CPU time then
//    includes their gets.
//
//   stream_bench [--seconds S] [--clients N[,N...]] [--demods D[,D...]] [--text 0|1] [--rate HZ]
//                [--settle S] [--stall S] [--busy N] [--sets 0|1] [--idle N] [--readers N] [--keep 0|1]
//
// The clock starts --settle seconds (default 0.5) after every client has
// received its first samples: a longer settle leaves out the start. With
// --rate the demodulators start once every client has subscribed; at the
// end the streams stop and each client takes what is left before it leaves. --stall S stops the server
// (SIGSTOP) for S seconds halfway through the clock, so that the instrument
// loses samples (with --rate, beyond its FIFO's 524288 samples a demodulator).
//
// A soak on a busy machine: --busy N threads of this program spin from before
// the rates are set until the streams have stopped (24 oversubscribe 8 CPUs
// three times); --sets 1 has another client set an oscillator's frequency of
// the streaming instrument and read it back, one request at a time, over the
// clock (each must succeed and read back what was set; the failed ones are
// counted and fail the scenario); --idle N plugs in N more instruments that
// nobody asks anything, which must stay as well. The last line is PASS or
// FAIL over all scenarios. The readers are forked once the scenario's
// instruments are plugged in, before it starts a thread; each has answers
// before the clock starts, and they end with it. --keep 1 keeps the
// programs' output (the server's log, each simulator's) in the scenario's
// folder, whose path it prints.
//
// Scenarios: every demodulator count with every binary client count (0: none),
// then (with --text 1) one text client with the largest demodulator count.
//
// The test stream goes as fast as the server reads. With --rate the simulated
// demodulators stream at that RATE instead, as a real instrument does; a
// sample missing from a client's stream then shows as a longer step between
// two times, and a time that is no whole number of steps on is a broken one.
#include "BusyLoops.h"
#include "GetFlooders.h"
#include "ProcessSupport.h"
#include "RequestLoop.h"
#include "ServerWatch.h"
#include "support/LossReports.h"
#include "support/StreamClient.h"
#include "groups/DemodsRate.h"

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace tarnix;
using namespace tarnix::bench;
using tarnix::test::StreamClient;
using namespace std::chrono_literals;

constexpr uint32_t kSerial = 1000;

struct Scenario {
    uint32_t demods;
    uint32_t clients;
    StreamClient::Protocol protocol;
};

struct Options {
    double seconds = 3.0;
    std::vector<uint32_t> clients{1, 10};
    std::vector<uint32_t> demods{1, 6};
    bool text = true;
    double rate = 0.0;  // > 0: the demodulators' RATE instead of the test stream
    double settle = 0.5;
    double stall = 0.0;
    int busy = 0;
    bool sets = false;
    uint32_t idle = 0;
    uint32_t readers = 0;
    bool keep = false;
};

std::vector<uint32_t> numberList(const char* text, uint32_t low, uint32_t high) {
    std::vector<uint32_t> numbers;
    for (const char* p = text; *p;) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(p, &end, 10);
        if (end == p) break;
        numbers.push_back(uint32_t(std::min<unsigned long>(high, std::max<unsigned long>(low, n))));
        p = *end == ',' ? end + 1 : end;
    }
    return numbers;
}

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        if (name == "--seconds")
            options.seconds = std::min(600.0, std::max(0.5, std::atof(value)));
        else if (name == "--clients")
            options.clients = numberList(value, 0, 64);
        else if (name == "--demods")
            options.demods = numberList(value, 1, test::DemodTestStreamLayout::kMaxDemods);
        else if (name == "--text")
            options.text = std::atoi(value) != 0;
        else if (name == "--rate")
            options.rate = std::atof(value);
        else if (name == "--settle")
            options.settle = std::min(60.0, std::max(0.0, std::atof(value)));
        else if (name == "--stall")
            options.stall = std::min(10.0, std::max(0.0, std::atof(value)));
        else if (name == "--busy")
            options.busy = std::min(256, std::max(0, std::atoi(value)));
        else if (name == "--sets")
            options.sets = std::atoi(value) != 0;
        else if (name == "--idle")
            options.idle = uint32_t(std::min(8, std::max(0, std::atoi(value))));
        else if (name == "--readers")
            options.readers = uint32_t(std::min(64, std::max(0, std::atoi(value))));
        else if (name == "--keep")
            options.keep = std::atoi(value) != 0;
        else
            return false;
    }
    return !options.clients.empty() && !options.demods.empty();
}

struct Totals {
    double seconds = 0;
    double serverCpu = 0;
    int64_t messages = 0;
    std::vector<StreamClient::Counts> clients;
    uint64_t readerAnswers = 0;
};

Totals snapshot(const ServerUnderTest& server, const std::vector<std::unique_ptr<StreamClient>>& clients,
                const std::vector<std::unique_ptr<Flooder>>& readers) {
    Totals t;
    t.seconds = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    t.serverCpu = runSeconds(server.pid());
    for (const auto& c : clients) t.clients.push_back(c->counts());
    t.messages = t.clients.front().message;
    for (const auto& r : readers) t.readerAnswers += r->answers();
    return t;
}

// The stream paths of the scenario's demodulators ("/DEV1000/DEMODS/0/SAMPLE").
std::vector<std::string> streamPaths(uint32_t demods) {
    std::vector<std::string> paths;
    for (uint32_t d = 0; d < demods; ++d)
        paths.push_back("/DEV" + std::to_string(kSerial) + "/DEMODS/" + std::to_string(d) + "/SAMPLE");
    return paths;
}

// One client's figures beside what the server told of it: "" when they add
// up exactly, else why not (or why they cannot be checked exactly).
std::string judgeClient(const StreamClient::Counts& counts, const std::string& address,
                        const test::ServerLossReports& reports, const std::vector<std::string>& streams) {
    std::string why;
    const auto add = [&](const std::string& what) { why += (why.empty() ? "" : "; ") + what; };
    const auto dropped = reports.dropped.find(address);
    for (const std::string& stream : streams) {
        const auto gaps = counts.lostByNode.find(stream);
        if (gaps == counts.lostByNode.end()) {
            add(stream + ": nothing received");
            continue;
        }
        const uint64_t instrument = reports.instrumentLoss(stream);
        const uint64_t session = reports.droppedFor(address, stream);
        if (gaps->second != instrument + session)
            add(stream + ": gaps " + std::to_string(gaps->second) + ", told " + std::to_string(instrument) +
                " lost by the instrument + " + std::to_string(session) + " dropped by its session" +
                (gaps->second < instrument + session ? " (more told than missing)" : ""));
    }
    if (dropped != reports.dropped.end())
        for (const auto& s : dropped->second)
            if (std::find(streams.begin(), streams.end(), s.first) == streams.end())
                add("dropped " + std::to_string(s.second) + " samples of " + s.first + ", which it did not subscribe to");
    return why;
}

bool run(const Options& options, const Scenario& scenario, const std::string& directory) {
    const bool text = scenario.protocol == StreamClient::Protocol::text;
    const uint32_t payload = 128 * scenario.demods;
    char label[96];
    std::snprintf(label, sizeof label, "%u demod%s, %2u %s client%s", scenario.demods,
                  scenario.demods == 1 ? " " : "s", scenario.clients, text ? "text  " : "binary",
                  scenario.clients == 1 ? " " : "s");
    ServerUnderTest server(directory, "qvstreambench");
    // Whatever else went wrong, the instruments the server dropped are told.
    const auto dropsTold = [&] {
        return InstrumentDrops::of(server, directory + "/server.out").report(label);
    };
    const auto failed = [&](const std::string& why) {
        std::printf("%s: failed (%s)\n", label, why.c_str());
        dropsTold();
        return false;
    };

    const bool paced = options.rate > 0;
    std::vector<std::string> simulatorOptions;
    if (!paced)
        simulatorOptions = {"--stream-address", std::to_string(test::DemodTestStreamLayout::kSampleBlock),
                            "--stream-bytes", std::to_string(payload)};
    const std::unique_ptr<ChildProcess> simulator = server.plug(kSerial, simulatorOptions);
    if (!simulator) return failed("server or instrument did not come up");
    std::vector<std::unique_ptr<ChildProcess>> idle;
    for (uint32_t i = 1; i <= options.idle; ++i)
        if (!(idle.emplace_back(server.plug(kSerial + i)))) return failed("an idle instrument did not come up");
    const uint16_t port = server.port();
    // The node the readers get and the sets set: the streaming instrument's.
    const Asked frequency = oscillatorFrequency(kSerial);
    // The readers, forked before this scenario starts a thread.
    FloodOptions readerFlood;
    readerFlood.processes = true;
    std::vector<std::unique_ptr<Flooder>> readers;
    for (uint32_t i = 0; i < options.readers; ++i) {
        readers.push_back(std::make_unique<Flooder>(port, readerFlood, frequency));
        if (!readers.back()->connected())
            return failed("reader " + std::to_string(i) + " did not start: " + readers.back()->error());
    }
    const double stepTicks = 114.0 * DemodDividerOfRate(options.rate);

    const std::string path = "/dev" + std::to_string(kSerial) + "/demods/" +
                             (scenario.demods == 1 ? std::string("0") : std::string("*")) + "/sample";
    std::vector<std::unique_ptr<StreamClient>> clients;
    for (uint32_t i = 0; i < scenario.clients; ++i) {
        clients.push_back(paced ? std::make_unique<StreamClient>(uint64_t(stepTicks), scenario.protocol)
                                : std::make_unique<StreamClient>(scenario.protocol, payload));
        std::string why;
        if (!clients.back()->start(port, path, why)) return failed("client: " + why);
    }
    // With a set rate the demodulators start once every client listens, so
    // that whatever is lost lies between two samples each client got.
    const auto setRates = [&](double rate) {
        TextClient control(port);
        for (uint32_t d = 0; d < scenario.demods; ++d) {
            const std::string node = "/dev" + std::to_string(kSerial) + "/demods/" + std::to_string(d) + "/rate";
            control.clear();
            if (!control.send(node + " " + std::to_string(rate) + "\n") || !control.waitFor("/RATE: ", 5s))
                return false;
        }
        return true;
    };
    // Bounded beyond the scenario's longest course: the clock, the settle,
    // the stall and every wait for the streams.
    std::unique_ptr<BusyLoops> busy;
    if (options.busy > 0)
        busy = std::make_unique<BusyLoops>(
            options.busy, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                              options.seconds + options.settle + options.stall + 300)));
    if (paced && !setRates(options.rate)) return failed("rate not set");
    // Every client receives before the clock starts; the settle time more
    // lets the streams settle.
    const auto firstData = Clock::now() + 20s;
    for (const auto& c : clients)
        while (c->counts().received == 0)
            if (Clock::now() > firstData) return failed("no samples arrived");
            else std::this_thread::sleep_for(5ms);
    for (std::size_t i = 0; i < readers.size(); ++i)
        while (readers[i]->answers() == 0)
            if (!readers[i]->error().empty()) return failed("reader " + std::to_string(i) + ": " + readers[i]->error());
            else if (Clock::now() > firstData) return failed("reader " + std::to_string(i) + " got no answer");
            else std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(std::chrono::duration<double>(options.settle));

    std::unique_ptr<RequestLoop> requests;
    if (options.sets)
        requests = std::make_unique<RequestLoop>(port, frequency.path, std::vector<double>{1000.0, 2000.0});
    const Totals before = snapshot(server, clients, readers);
    if (options.stall > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds / 2));
        ::kill(server.pid(), SIGSTOP);
        std::this_thread::sleep_for(std::chrono::duration<double>(options.stall));
        ::kill(server.pid(), SIGCONT);
        std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds / 2));
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    }
    const Totals after = snapshot(server, clients, readers);
    RequestLoop::Counts asked;
    if (requests) {
        requests->stop();
        asked = requests->counts();
    }
    // The readers end with the clock; what failed until then fails the scenario.
    std::vector<std::string> readerFailures;
    for (std::size_t i = 0; i < readers.size(); ++i)
        if (!readers[i]->error().empty())
            readerFailures.push_back("reader " + std::to_string(i) + ": " + readers[i]->error());
    readers.clear();

    // The streams stop (with a set rate the demodulators, else the instrument
    // stands still for a moment), each client takes what is left, and only
    // then leaves: what its session dropped lies between samples it got.
    if (paced ? !setRates(0) : ::kill(simulator->pid(), SIGSTOP) != 0) return failed("the streams did not stop");
    const auto quietBy = Clock::now() + 10s;
    for (std::vector<uint64_t> last(clients.size(), ~uint64_t(0)); Clock::now() < quietBy;) {
        std::this_thread::sleep_for(300ms);  // quiet for this long: everything left has arrived
        bool quiet = true;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const uint64_t received = clients[i]->counts().received;
            quiet = quiet && received == last[i];
            last[i] = received;
        }
        if (quiet) break;
    }
    std::vector<StreamClient::Counts> final;
    std::vector<std::string> addresses;
    for (const auto& c : clients) {
        addresses.push_back(c->localAddress());
        c->disconnect();
        final.push_back(c->counts());
    }
    if (!paced) ::kill(simulator->pid(), SIGCONT);
    busy.reset();
    // A session tells its last drops as it ends; the instrument's loss comes
    // at most a second after it was counted.
    std::this_thread::sleep_for(1500ms);  // the report window, and then some

    const double seconds = after.seconds - before.seconds;
    const test::DemodTestStreamLayout layout(payload);
    // With a set rate: the rate the demodulators made samples at, measured
    // from client 0's sample times (samples made over the instrument time).
    double measuredRate = 0;
    if (paced && after.clients[0].span > before.clients[0].span)
        measuredRate = double(after.clients[0].made - before.clients[0].made) /
                       (double(after.clients[0].span - before.clients[0].span) / 210e6);
    const double produced =
        paced ? measuredRate * scenario.demods * seconds : double(after.messages - before.messages) * layout.slots();
    double delivered = 0, slowest = 0, lost = 0, unexpected = 0;
    uint64_t broken = 0;
    std::string fault;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const double got = double(after.clients[i].received - before.clients[i].received);
        delivered += got;
        slowest = i == 0 ? got : std::min(slowest, got);
        lost += double(after.clients[i].lost - before.clients[i].lost);
        unexpected += double(after.clients[i].unexpected - before.clients[i].unexpected);
        // Broken since the client began: a fault while the streams settled counts too.
        broken += final[i].broken;
        if (fault.empty() && final[i].broken) fault = "client " + std::to_string(i) + ": " + final[i].fault;
    }
    const double cpu = after.serverCpu - before.serverCpu;
    std::printf("%s: delivered %6.3f M/s per client (slowest %6.3f), lost %10.0f (%6.3f %%), broken %llu, "
                "%s %6.3f M/s, server %5.2f cores, %6.3f cpu-s per M samples%s\n",
                label, delivered / clients.size() / seconds / 1e6, slowest / seconds / 1e6, lost,
                lost + delivered > 0 ? 100.0 * lost / (lost + delivered) : 0.0, (unsigned long long)broken,
                paced ? "made" : "read", produced / seconds / 1e6, cpu / seconds,
                produced > 0 ? cpu / (produced / 1e6) : 0.0,
                unexpected > 0 ? (" UNEXPECTED " + std::to_string(uint64_t(unexpected))).c_str() : "");
    if (paced)
        std::printf("%s: measured rate %.1f samples/s per demodulator (from client 0's sample times)\n", label,
                    measuredRate);
    if (options.readers > 0) {
        std::printf("%s: %u readers of %s beside the streams: %.0f answers/s over the clock (all together)\n", label,
                    unsigned(options.readers), frequency.path.c_str(),
                    double(after.readerAnswers - before.readerAnswers) / seconds);
        for (const std::string& failure : readerFailures) std::printf("%s: FAILED %s\n", label, failure.c_str());
    }

    // Each client alone, over its whole run: its gaps beside what the server told.
    std::ifstream logFile(directory + "/server.out");
    const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    const test::ServerLossReports reports = test::ServerLossReports::parse(log);
    const std::vector<std::string> streams = streamPaths(scenario.demods);
    bool agree = !reports.uncounted;
    uint64_t unreported = 0;
    if (reports.uncounted) std::printf("%s: the server reported a loss it could not count: DISAGREE\n", label);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (!paced) {
            // The test stream's tally infers whole lost messages of a stream
            // from demodulator 0's count (also where a stream began later),
            // and reads text times a few thousand ticks off: beside what the
            // server told it is not exact. Nothing told and nothing missing
            // over the clock is.
            const bool told = !reports.dropped.empty() || !reports.instrument.empty();
            const bool quiet = !told && after.clients[i].lost == before.clients[i].lost;
            agree = agree && quiet;
            std::printf("%s: client %zu (%s): %s\n", label, i, addresses[i].c_str(),
                        quiet ? "nothing missing over the clock, nothing told: agree"
                              : "losses the test stream cannot set beside the server's reports exactly; run with "
                                "--rate: NOT CHECKED");
            continue;
        }
        uint64_t gaps = 0, instrument = 0, dropped = 0;
        for (const std::string& stream : streams) {
            const auto g = final[i].lostByNode.find(stream);
            gaps += g == final[i].lostByNode.end() ? 0 : g->second;
            instrument += reports.instrumentLoss(stream);
            dropped += reports.droppedFor(addresses[i], stream);
        }
        const std::string why = judgeClient(final[i], addresses[i], reports, streams);
        agree = agree && why.empty();
        unreported += gaps > instrument + dropped ? gaps - (instrument + dropped) : 0;
        std::printf("%s: client %zu (%s): gaps %llu, told %llu lost by the instrument + %llu dropped by its session: "
                    "%s%s\n",
                    label, i, addresses[i].c_str(), (unsigned long long)gaps, (unsigned long long)instrument,
                    (unsigned long long)dropped, why.empty() ? "agree" : "DISAGREE: ", why.c_str());
    }
    for (const auto& told : reports.dropped)
        if (std::find(addresses.begin(), addresses.end(), told.first) == addresses.end()) {
            agree = false;
            std::printf("%s: the server dropped samples of %s, no client of this run: DISAGREE\n", label,
                        told.first.c_str());
        }
    if (broken) std::printf("%s: BROKEN, first: %s\n", label, fault.c_str());
    const bool stayed = dropsTold();
    if (requests) {
        std::printf("%s: %llu requests asked beside the streams, %llu failed; the slowest answered set %.1f ms, "
                    "get %.1f ms\n",
                    label, (unsigned long long)asked.asked, (unsigned long long)asked.failed, asked.slowestSetMs,
                    asked.slowestGetMs);
        for (const std::string& failure : asked.firstFailures)
            std::printf("%s:   failed at %s\n", label, failure.c_str());
    }
    if (paced)
        std::printf("%s: %llu samples lost that the server did not report\n", label, (unsigned long long)unreported);
    std::fflush(stdout);
    return broken == 0 && agree && stayed && asked.failed == 0 && readerFailures.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: stream_bench [--seconds S] [--clients N[,N...]] [--demods D[,D...]] [--text 0|1] "
                     "[--rate HZ] [--settle S] [--stall S] [--busy N] [--sets 0|1] [--idle N] [--readers N] "
                     "[--keep 0|1]\n");
        return 2;
    }
    std::vector<Scenario> scenarios;
    for (uint32_t d : options.demods)
        for (uint32_t n : options.clients)
            if (n != 0) scenarios.push_back({d, n, StreamClient::Protocol::binary});
    if (options.text)
        scenarios.push_back({*std::max_element(options.demods.begin(), options.demods.end()), 1,
                             StreamClient::Protocol::text});
    if (options.rate > 0)
        std::printf("%.1f s per scenario; lq3sim demodulators set to RATE %.1f\n", options.seconds, options.rate);
    else
        std::printf("%.1f s per scenario; lq3sim test stream, 2 samples per demodulator and message\n",
                    options.seconds);
    std::printf("programs of %s; %d busy loops, %s, %u idle instruments, %u readers; load average %s\n",
                buildDirectory().c_str(), options.busy, options.sets ? "sets beside the streams" : "no sets",
                unsigned(options.idle), unsigned(options.readers), loadAverage().c_str());
    bool ok = true;
    for (const Scenario& scenario : scenarios) {
        if (options.keep) {
            const std::string folder = test::makeScratchFolder("qvstreambench");
            ok = !folder.empty() && run(options, scenario, folder) && ok;
            std::printf("the programs' output is kept in %s\n", folder.c_str());
            continue;
        }
        ok = inScratchFolder("qvstreambench", [&](const std::string& folder) {
                 return run(options, scenario, folder) ? 0 : 1;
             }) == 0 && ok;
    }
    std::printf("load average %s\n%s\n", loadAverage().c_str(), ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
