// An instrument stopped and let go on again and again while a set to it
// waits, on a busy machine, against the real programs (qvServer, lq3sim):
// the server must keep it as long as its socket stands.
//
// One lq3sim (FPGA running) is plugged into a server of its own; --busy
// threads of the bench keep the CPUs busy from the first stop to the last
// answer (run the bench under taskset to share a few CPUs with the server and
// the simulator). Each cycle stops lq3sim (SIGSTOP, until every thread of it
// has stopped), sends a set of a demodulator's sinc filter from a text
// session, keeps lq3sim stopped until --stopped ms after the stop, lets it go
// on (SIGCONT) and run for --running ms. After the cycles the bench waits for
// the answer of every set (each wait bounded).
//
// Throughout, the socket file must stay the one lq3sim made (its inode,
// looked at after every cycle; whether its change time moved is said too).
// With --chmod each stop also changes the socket file's mode, as a person or
// a cleaner of folders may: the file stays, its change time moves.
//
// The bench prints the server's "The device with S/N 1234 was pulled out"
// lines (each with the cycle it was found in), how often the instrument was
// dropped and listed again (a server may drop an instrument that stays
// stopped too long, and must find it again once it goes on), the sets
// answered with their value and with an error, and the load. It ends with
// PASS when the socket file stood, no line said the instrument was pulled out
// and it is listed at the end; else with FAIL. A wait that runs out, or a
// program that does not do its part, ends the run with FAILED.
//
//   stop_cycle_bench [--cycles N] [--stopped MS] [--running MS] [--busy N] [--chmod]
//
// Defaults: 73 cycles of 300 ms stopped and 100 ms running beside 8 busy
// threads. QV_BUILD_DIR in the environment measures the programs of another
// build tree.
#include "BusyLoops.h"
#include "ProcessSupport.h"
#include "StoppableInstrument.h"
#include "support/ThreadState.h"
#include "support/Wait.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace tarnix;
using namespace tarnix::bench;
using namespace std::chrono_literals;

constexpr uint32_t kSerial = 1234;
const std::string kSetNode = "/dev1234/demods/0/sinc";
const std::string kSetAnswer = "/DEV1234/DEMODS/0/SINC: ";
const std::string kAdded = "/QV/TREES: add DEV1234";
const std::string kPulledOut = "The device with S/N 1234 was pulled out";
// The bounds of the waits: one that runs out fails the run.
constexpr auto kAnswerBound = 30s;
constexpr auto kListedBound = 30s;

struct Fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    int cycles = 73;
    int stoppedMs = 300;
    int runningMs = 100;
    int busy = 8;
    bool chmod = false;  // each stop also changes the socket file's mode
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--chmod") {
            options.chmod = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const int value = std::atoi(argv[++i]);
        if (value < 0) return false;
        if (arg == "--cycles")
            options.cycles = value;
        else if (arg == "--stopped")
            options.stoppedMs = value;
        else if (arg == "--running")
            options.runningMs = value;
        else if (arg == "--busy")
            options.busy = value;
        else
            return false;
    }
    return true;
}

// The socket file at a path: its inode and change time (both zero when no
// socket stands there).
struct FileMark {
    ino_t inode = 0;
    long long changed = 0;
};

FileMark markAt(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return FileMark();
    return FileMark{info.st_ino, info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec};
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of `text` that hold `part`, each without its line end.
std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> lines;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        const std::size_t begin = text.rfind('\n', at);
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(begin == std::string::npos ? 0 : begin + 1,
                                    (end == std::string::npos ? text.size() : end) - (begin + 1)));
    }
    return lines;
}

// The value the set of cycle `n` (0 the first) sends: 1 and 0 in turn.
int setValue(int n) { return (n + 1) % 2; }

// What the setter's session answered: one line per set, in their order.
struct Answers {
    int values = 0;
    int errors = 0;
    int total() const { return values + errors; }
};

// Takes the whole answer lines that have come (waiting at most `timeout`
// for the first); false when none came. A set answered with another value
// than its own, or a line that answers no set, ends the run.
bool takeAnswers(TextClient& setter, Answers& answers, Clock::duration timeout) {
    return setter.receive(
        [&](const std::string& text) -> std::size_t {
            std::size_t consumed = 0;
            for (std::size_t end; (end = text.find('\n', consumed)) != std::string::npos; consumed = end + 1) {
                std::string line = text.substr(consumed, end - consumed);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                const std::string value = kSetAnswer + std::to_string(setValue(answers.total()));
                if (line.compare(0, 6, "ERROR:") == 0)
                    ++answers.errors;
                else if (line == value)
                    ++answers.values;
                else
                    throw Fault("set " + std::to_string(answers.total() + 1) + " was answered \"" + line +
                                "\", not \"" + value + "\"");
            }
            return consumed;
        },
        timeout);
}

struct Outcome {
    std::vector<std::pair<int, std::string>> pulledOut;  // cycle, line
    int removed = 0;
    int added = 0;
    Answers answers;
    bool socketStood = true;
    bool changeTimeMoved = false;
    bool listedAtEnd = false;
};

// Takes the "was pulled out" lines the server has written to `log` since the
// last look, each with the cycle `n` (0 the first) in which it was found.
void takePulledOut(const std::string& log, int n, Outcome& outcome) {
    const std::vector<std::string> pulled = linesWith(fileText(log), kPulledOut);
    for (std::size_t at = outcome.pulledOut.size(); at < pulled.size(); ++at)
        outcome.pulledOut.emplace_back(n, pulled[at]);
}

Outcome cycle(ServerUnderTest& server, const std::string& log, const Options& options) {
    StoppableInstrument instrument(server.plug(kSerial));
    const std::string socket = server.instruments() + "/lq3-" + std::to_string(kSerial) + ".sock";
    const FileMark plugged = markAt(socket);
    if (plugged.inode == 0) throw Fault("no socket at " + socket);
    TextClient setter(server.port());
    if (!setter.connected()) throw Fault("the setter was not greeted");

    Outcome outcome;
    const auto look = [&](const FileMark& now) {
        outcome.socketStood = outcome.socketStood && now.inode == plugged.inode;
        outcome.changeTimeMoved = outcome.changeTimeMoved || now.changed != plugged.changed;
    };
    {
        BusyLoops busy(options.busy, std::chrono::minutes(10));
        for (int n = 0; n < options.cycles; ++n) {
            const auto stopped = Clock::now();
            instrument.stop();
            if (!setter.send(kSetNode + " " + std::to_string(setValue(n)) + "\n")) throw Fault("the set was not sent");
            // As a person or a cleaner of folders may: the file stays, its change time moves.
            if (options.chmod && ::chmod(socket.c_str(), n % 2 ? 0755 : 0775) != 0) throw Fault("chmod failed");
            std::this_thread::sleep_until(stopped + std::chrono::milliseconds(options.stoppedMs));
            instrument.resume();
            std::this_thread::sleep_for(std::chrono::milliseconds(options.runningMs));
            takeAnswers(setter, outcome.answers, 5ms);
            look(markAt(socket));
            takePulledOut(log, n, outcome);
        }
        for (const auto end = Clock::now() + kAnswerBound;
             outcome.answers.total() < options.cycles && Clock::now() < end;)
            takeAnswers(setter, outcome.answers, end - Clock::now());
    }
    if (outcome.answers.total() < options.cycles)
        throw Fault(std::to_string(options.cycles - outcome.answers.total()) + " sets not answered within 30 s");
    for (const std::string& change : server.treeChanges(500ms)) {
        outcome.removed += change == "remove DEV1234";
        outcome.added += change == "add DEV1234";
    }
    // Dropped last: listed again once the server has found it.
    if (outcome.added < outcome.removed && server.trees().waitFor(kAdded, kListedBound)) ++outcome.added;
    outcome.listedAtEnd = outcome.added >= outcome.removed;
    look(markAt(socket));
    takePulledOut(log, options.cycles, outcome);
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: stop_cycle_bench [--cycles N] [--stopped MS] [--running MS] [--busy N] [--chmod]\n");
        return 2;
    }
    std::printf("programs of %s; %d cycles of %d ms stopped and %d ms running, %d busy threads%s\n",
                buildDirectory().c_str(), options.cycles, options.stoppedMs, options.runningMs, options.busy,
                options.chmod ? ", the socket's mode changed at each stop" : "");
    std::fflush(stdout);
    return inScratchFolder("qvstopcycle", [&](const std::string& folder) {
        ServerUnderTest server(folder, "qvstopcycle");
        if (!server.ready()) {
            std::printf("FAILED: qvServer did not start\n");
            printTail(folder + "/server.out");
            return 1;
        }
        try {
            const Outcome outcome = cycle(server, folder + "/server.out", options);
            std::printf("sets answered: %d with their value, %d with an error\n", outcome.answers.values,
                        outcome.answers.errors);
            std::printf("instrument dropped %d times, listed again %d times; socket file stood: %s, its change "
                        "time moved: %s\n",
                        outcome.removed, outcome.added, outcome.socketStood ? "yes" : "no",
                        outcome.changeTimeMoved ? "yes" : "no");
            std::printf("\"%s\" lines: %zu\n", kPulledOut.c_str(), outcome.pulledOut.size());
            for (const auto& line : outcome.pulledOut)
                std::printf("  found in cycle %d: %s\n", line.first + 1, line.second.c_str());
            const bool pass = outcome.socketStood && outcome.pulledOut.empty() && outcome.listedAtEnd;
            std::printf("%s: %s (load %s)\n", pass ? "PASS" : "FAIL",
                        pass ? "kept while its socket stood" : "taken for pulled out, or not listed at the end",
                        loadAverage().c_str());
            server.quit();
            return pass ? 0 : 1;
        } catch (const std::exception& failure) {
            std::printf("FAILED: %s\n", failure.what());
            printTail(folder + "/server.out");
            return 1;
        }
    });
}
