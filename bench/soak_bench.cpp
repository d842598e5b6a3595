// Soak: qvServer under clients of both protocols, for a bounded time, while
// the simulated instruments beside two steady ones are killed, stopped and
// restarted, some of them with fault options (an instrument that stops taking
// data, a silent one, failed configurations, a message to an invalid address,
// a flood of messages to its feature list). The run fails loudly on:
//  - a request not answered within 15 s, or an answer a client cannot parse;
//  - an acknowledged write that a later read does not return: each client
//    writes a user register of its own on a random instrument and reads it
//    back; a write is judged when its instrument was neither disturbed nor
//    replaced in the server's tree from before the write to after the read;
//  - a broken stream message (a steady instrument's samples, binary);
//  - the values of one request out of the order of its nodes: each binary
//    client reads its register of the second steady instrument and every
//    register of the first in one request;
//  - the server's descriptors or threads not back to where they were before
//    the clients came, once every instrument is healthy again;
//  - a sanitizer report in the server's output, or a server that does not
//    end in order when asked to.
// It reports the slowest answer about a steady instrument and about the
// server's own tree: what the disturbed instruments cost the others.
// Short connections (closed at once, after the greeting, after one answer, or
// in the middle of a binary header) come and go throughout.
//
//   soak_bench [--seconds S] [--instruments N] [--text N] [--binary N] [--churn N] [--seed N]
//
// QV_BUILD_DIR in the environment soaks the programs of another build tree
// (a sanitizer build, for example).
#include "ProcessSupport.h"
#include "groups/DemodsRate.h"
#include "platform/endian/ByteOrder.h"
#include "server/BinaryTestSupport.h"
#include "support/StreamClient.h"
#include "support/Wait.h"
#include "wire/BinaryWire.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using namespace tarnix;
using namespace tarnix::bench;
using tarnix::test::StreamClient;
using namespace std::chrono_literals;

constexpr auto kAnswerDeadline = 15s;
constexpr uint32_t kFirstSerial = 2001;
constexpr int kSteadyInstruments = 2;
constexpr double kStreamRate = 1798.93;
const char* const kModels[] = {"standard", "multi-cpu", "single-input"};
// What a disturbed instrument may be restarted with, beside nothing at all.
const std::vector<std::vector<std::string>> kFaults = {
    {"--stall-out=5"},
    {"--silent"},
    {"--crc-failures=2"},
    {"--invalid-address"},
    {"--stream-address", "0x08020000", "--stream-bytes", "4096", "--stream-count", "0"},
};

struct Options {
    double seconds = 60;
    int instruments = 6;
    int text = 15;
    int binary = 15;
    int churn = 15;
    unsigned seed = std::random_device{}();
};

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        char* end = nullptr;
        const double number = std::strtod(value, &end);
        if (*end != '\0' || number < 0) return false;
        if (name == "--seconds" && number > 0) options.seconds = number;
        else if (name == "--instruments" && number >= kSteadyInstruments && number <= 32) options.instruments = int(number);
        else if (name == "--text" && number <= 30) options.text = int(number);
        else if (name == "--binary" && number <= 30) options.binary = int(number);
        else if (name == "--churn" && number <= 64) options.churn = int(number);
        else if (name == "--seed") options.seed = unsigned(number);
        else return false;
    }
    return true;
}

// What went wrong in the run: counted, the first few kept in words.
class Faults {
public:
    void add(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        char at[32];
        std::snprintf(at, sizeof at, "at %.3f s: ", std::chrono::duration<double>(Clock::now() - start_).count());
        if (++count_ <= 20) first_.push_back(at + what);
    }
    int count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    void print() const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& f : first_) std::printf("  FAULT: %s\n", f.c_str());
        if (count_ > int(first_.size())) std::printf("  ... and %d more\n", count_ - int(first_.size()));
    }

private:
    mutable std::mutex mutex_;
    const Clock::time_point start_ = Clock::now();
    int count_ = 0;
    std::vector<std::string> first_;
};

// A simulated instrument and what tells a client whether it stayed the same.
struct Instrument {
    uint32_t serial = 0;
    std::string model;
    bool steady = false;
    std::unique_ptr<ChildProcess> process;
    // Changes when a disturbance begins and ends, and with every change of
    // the instrument's tree the server announces.
    std::atomic<uint64_t> generation{0};
    std::atomic<bool> disturbed{false};

    std::string node() const { return "/dev" + std::to_string(serial); }
};

// The counts of the run, from every client.
struct Tally {
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> refused{0};  // answered with an error: the instrument was away or faulty
    std::atomic<uint64_t> acknowledged{0};
    std::atomic<uint64_t> judged{0};
    std::atomic<uint64_t> excused{0};  // read back otherwise, but the instrument was disturbed meanwhile
    std::atomic<uint64_t> lost{0};
    std::atomic<uint64_t> connections{0};
    // The slowest answer (microseconds) about a steady instrument and about
    // the server's own tree: what the disturbed instruments cost the others.
    std::atomic<int64_t> slowestSteady{0};
    std::atomic<int64_t> slowestServer{0};
};

// Times a request and keeps the slowest in `slowest` (none: not kept).
class AnswerTimer {
public:
    explicit AnswerTimer(std::atomic<int64_t>* slowest) : slowest_(slowest), start_(Clock::now()) {}
    ~AnswerTimer() {
        if (!slowest_) return;
        const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
        for (int64_t seen = slowest_->load(); us > seen && !slowest_->compare_exchange_weak(seen, us);) {
        }
    }
    AnswerTimer(const AnswerTimer&) = delete;
    AnswerTimer& operator=(const AnswerTimer&) = delete;

private:
    std::atomic<int64_t>* const slowest_;
    const Clock::time_point start_;
};

struct Shared {
    uint16_t port = 0;
    std::vector<std::unique_ptr<Instrument>> instruments;
    Tally tally;
    Faults faults;
    std::atomic<bool> stop{false};
};

// One line of a text connection, without its end ("\r\n" after a value,
// "\n" after an error); false at the deadline.
bool readLine(Connection& connection, std::string& line, Clock::duration timeout = kAnswerDeadline) {
    return connection.receive(
        [&](const std::string& received) -> size_t {
            const size_t end = received.find('\n');
            if (end == std::string::npos) return 0;
            line = received.substr(0, end > 0 && received[end - 1] == '\r' ? end - 1 : end);
            return end + 1;
        },
        timeout);
}

std::string upper(std::string text) {
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A stored value of an acknowledged write, judged against the value read back.
void judgeWrite(Shared& shared, const Instrument& instrument, uint64_t before, int64_t stored, int64_t read,
                const std::string& who) {
    ++shared.tally.judged;
    if (read == stored) return;
    // A tree change is announced a moment after it happened: wait for it.
    const bool changed = test::waitUntil([&] { return instrument.generation.load() != before; }, 3s);
    if (changed) {
        ++shared.tally.excused;
        return;
    }
    ++shared.tally.lost;
    shared.faults.add(who + ": " + instrument.node() + " acknowledged " + std::to_string(stored) + ", read back " +
                      std::to_string(read));
}

std::string userRegister(const Instrument& instrument, int index) {
    return instrument.node() + "/cpus/0/userregs/" + std::to_string(index);
}

// One round of a client's work: writes the client's own register of a random
// instrument, reads it back when the write was acknowledged, and judges the
// two. `write(path, value, stored)` and `read(path, value)` give 1 with a
// value, 0 for a refusal, -1 for a fault (already counted). False when the
// client cannot go on: a fault, or a refusal by a steady instrument, which
// its disturbed neighbours must not cause.
template <class Write, class Read>
bool writeAndReadBack(Shared& shared, std::mt19937& random, int index, const std::string& who, Write write, Read read) {
    const Instrument& instrument = *shared.instruments[random() % shared.instruments.size()];
    const std::string path = userRegister(instrument, index);
    const uint64_t before = instrument.generation.load();
    const bool undisturbed = !instrument.disturbed.load();
    int64_t stored = 0, readBack = 0;
    const auto timed = [&](auto request) {
        AnswerTimer timer(instrument.steady ? &shared.tally.slowestSteady : nullptr);
        return request();
    };
    const int written = timed([&] { return write(path, int64_t(random()), stored); });
    const int got = written > 0 ? timed([&] { return read(path, readBack); }) : 0;
    if (written < 0 || got < 0) return false;
    if (instrument.steady && (written == 0 || got == 0)) {
        shared.faults.add(who + ": " + instrument.node() + ", a steady instrument, refused " + path);
        return false;
    }
    if (written > 0) ++shared.tally.acknowledged;
    if (got > 0 && undisturbed && !instrument.disturbed.load()) judgeWrite(shared, instrument, before, stored, readBack, who);
    return true;
}

// A client of the text protocol: writes its register and reads it back, asks
// the server's revision, one request at a time.
void textClient(Shared& shared, int index, unsigned seed) {
    const std::string who = "text client " + std::to_string(index);
    std::mt19937 random(seed);
    TextClient client(shared.port);
    ++shared.tally.connections;
    if (!client.connected()) return shared.faults.add(who + ": no greeting");
    // Asks `request`; the answer line must be "<PATH>: <digits>" or an error.
    const auto ask = [&](const std::string& request, const std::string& path, int64_t& value) -> int {
        ++shared.tally.requests;
        std::string line;
        if (!client.send(request + "\n") || !readLine(client, line)) {
            shared.faults.add(who + ": no answer to \"" + request + "\" within 15 s");
            return -1;
        }
        if (line.compare(0, 7, "ERROR: ") == 0) {
            ++shared.tally.refused;
            return 0;
        }
        const std::string prefix = upper(path) + ": ";
        char* end = nullptr;
        if (line.compare(0, prefix.size(), prefix) == 0 && line.size() > prefix.size())
            value = std::strtoll(line.c_str() + prefix.size(), &end, 10);
        if (!end || *end != '\0') {
            shared.faults.add(who + ": \"" + request + "\" answered \"" + line + "\"");
            return -1;
        }
        return 1;
    };
    const auto write = [&](const std::string& path, int64_t value, int64_t& stored) {
        return ask(path + " " + std::to_string(value), path, stored);
    };
    const auto read = [&](const std::string& path, int64_t& value) { return ask(path + " ?", path, value); };
    while (!shared.stop.load()) {
        if (!writeAndReadBack(shared, random, index, who, write, read)) return;
        int64_t revision = 0;
        int asked = 0;
        {
            AnswerTimer timer(&shared.tally.slowestServer);
            asked = ask("/qv/about/revision ?", "/qv/about/revision", revision);
        }
        if (asked == 0) shared.faults.add(who + ": the server's revision was refused");
        if (asked <= 0) return;
    }
}

// What a binary request got: an error reply in place of a count, or a count
// and that many value events and error replies.
struct BinaryAnswer {
    uint16_t error = 0;
    uint32_t count = 0;
    std::vector<int64_t> integers;
    std::vector<std::string> paths;  // of the value events, in the order they came
    uint32_t errors = 0;
};

// A client of the binary protocol, one request at a time.
class BinaryRequester {
public:
    BinaryRequester(uint16_t port, std::string who) : connection_(port), who_(std::move(who)) {
        ok_ = connection_.connected() && switchToBinary(connection_);
    }
    bool ok() const { return ok_; }

    // Sends a request of `type` with `body`; false (with `fault`) when no whole
    // answer came by the deadline or a message is not one it can take.
    bool ask(uint16_t type, const test::Bytes& body, BinaryAnswer& answer, std::string& fault) {
        id_ = uint16_t(id_ % 65535 + 1);
        const test::Bytes request = test::message(type, id_, body);
        if (!connection_.send(std::string(request.begin(), request.end()))) {
            fault = who_ + ": send failed";
            return false;
        }
        bool counted = false;
        const bool whole = connection_.receive(
            [&](const std::string& bytes) -> size_t {
                answer = BinaryAnswer();
                counted = false;
                fault.clear();
                size_t at = 0;
                const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
                while (bytes.size() - at >= wire::kHeaderSize) {
                    const wire::BinaryMessageHeader header = wire::decodeHeader(p + at);
                    if (header.totalLength < wire::kHeaderSize || header.totalLength > 65536) {
                        fault = who_ + ": a message of " + std::to_string(header.totalLength) + " bytes";
                        return bytes.size();
                    }
                    if (bytes.size() - at < header.totalLength) return 0;
                    const uint8_t* m = p + at;
                    at += header.totalLength;
                    if (header.sequenceId != id_) {
                        fault = who_ + ": message type " + std::to_string(header.type) + " of request " +
                                std::to_string(header.sequenceId) + " while " + std::to_string(id_) + " is open";
                        return bytes.size();
                    }
                    if (header.type == wire::MSG_ERROR_REPLY && header.totalLength == wire::kErrorReplySize) {
                        const uint16_t code = le::get16(m + wire::kErrorCodeAt);
                        if (!counted) {
                            answer.error = code;
                            return at;
                        }
                        ++answer.errors;
                    } else if ((header.type == wire::MSG_GET_VALUE_REPLY || header.type == wire::MSG_SET_VALUE_REPLY) &&
                               header.totalLength == wire::kCountReplySize && !counted) {
                        counted = true;
                        answer.count = le::get32(m + wire::kReplyCountAt);
                    } else if (header.type == wire::MSG_VALUE_EVENT && counted) {
                        wire::ValueEventView event;
                        if (!wire::decodeValueEvent(m, header.totalLength, event) ||
                            event.dataType != wire::EVENT_INTEGER || event.dataLength != wire::kNumberSize) {
                            fault = who_ + ": a value event that is no integer";
                            return bytes.size();
                        }
                        answer.integers.push_back(int64_t(le::get64(event.data)));
                        answer.paths.emplace_back(event.path.text, event.path.length);
                    } else {
                        fault = who_ + ": unexpected message type " + std::to_string(header.type);
                        return bytes.size();
                    }
                    if (counted && answer.integers.size() + answer.errors == answer.count) return at;
                }
                return 0;
            },
            kAnswerDeadline);
        if (!whole) fault = who_ + ": no whole answer to request " + std::to_string(id_) + " within 15 s";
        return fault.empty();
    }

private:
    Connection connection_;
    std::string who_;
    bool ok_ = false;
    uint16_t id_ = 0;
};

// The register of a user register path ("/DEV2001/CPUS/0/USERREGS/7": 7), or
// -1 when the path is none of `device`'s.
int registerOf(const std::string& path, const std::string& device) {
    const std::string prefix = upper(device) + "/CPUS/0/USERREGS/";
    if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size()) return -1;
    char* end = nullptr;
    const long index = std::strtol(path.c_str() + prefix.size(), &end, 10);
    return *end == '\0' ? int(index) : -1;
}

// The answer of `/dev<second>/cpus/0/userregs/<index> /dev<first>/cpus/0/userregs/*`
// in the order of its nodes: the one register of the second instrument, then
// every register of the first, ascending. A fault in words, or empty.
std::string nodeOrderFault(const BinaryAnswer& answer, const Instrument& first, const Instrument& second,
                           int index) {
    if (answer.error != 0 || answer.errors != 0 || answer.count < 2 || answer.paths.size() != answer.count)
        return "a read of two steady instruments' registers was refused";
    if (registerOf(answer.paths[0], second.node()) != index)
        return "the first value of a two-instrument read was " + answer.paths[0];
    for (std::size_t i = 1; i < answer.paths.size(); ++i)
        if (registerOf(answer.paths[i], first.node()) != int(i - 1))
            return "value " + std::to_string(i) + " of a two-instrument read was " + answer.paths[i];
    return std::string();
}

// A client of the binary protocol: the same work as the text client's, a
// read of many nodes whose values must come in the order of the nodes, and a
// get of a node that does not exist, which must be answered with a count of 0.
void binaryClient(Shared& shared, int index, unsigned seed) {
    const std::string who = "binary client " + std::to_string(index);
    std::mt19937 random(seed);
    BinaryRequester client(shared.port, who);
    ++shared.tally.connections;
    if (!client.ok()) return shared.faults.add(who + ": no binary hello");
    std::string fault;
    // One value or a refusal; -1 on a fault.
    const auto ask = [&](uint16_t type, const test::Bytes& body, int64_t& value) -> int {
        ++shared.tally.requests;
        BinaryAnswer answer;
        if (!client.ask(type, body, answer, fault)) {
            shared.faults.add(fault);
            return -1;
        }
        if (answer.error != 0 || answer.errors != 0 || answer.count == 0) {
            ++shared.tally.refused;
            return 0;
        }
        if (answer.count != 1) {
            shared.faults.add(who + ": " + std::to_string(answer.count) + " values for one node");
            return -1;
        }
        value = answer.integers[0];
        return 1;
    };
    const auto write = [&](const std::string& path, int64_t value, int64_t& stored) {
        return ask(wire::MSG_SET_INTEGER, test::withU64(test::pathBody(path), uint64_t(value)), stored);
    };
    const auto read = [&](const std::string& path, int64_t& value) {
        return ask(wire::MSG_GET_VALUE, test::pathBody(path), value);
    };
    while (!shared.stop.load()) {
        if (!writeAndReadBack(shared, random, index, who, write, read)) return;
        const Instrument& first = *shared.instruments[0];
        const Instrument& second = *shared.instruments[1];
        BinaryAnswer many;
        ++shared.tally.requests;
        {
            AnswerTimer timer(&shared.tally.slowestSteady);
            if (!client.ask(wire::MSG_GET_VALUE,
                            test::pathBody(userRegister(second, index) + " " + first.node() + "/cpus/0/userregs/*"),
                            many, fault))
                return shared.faults.add(fault);
        }
        const std::string disorder = nodeOrderFault(many, first, second, index);
        if (!disorder.empty()) return shared.faults.add(who + ": " + disorder);
        BinaryAnswer missing;
        ++shared.tally.requests;
        bool answered = false;
        {
            AnswerTimer timer(&shared.tally.slowestServer);
            answered = client.ask(wire::MSG_GET_VALUE, test::pathBody("/qv/no/such/node"), missing, fault);
        }
        if (!answered)
            return shared.faults.add(fault);
        if (missing.error != 0 || missing.count != 0)
            return shared.faults.add(who + ": a node that does not exist was not answered with a count of 0");
    }
}

// Short connections: closed at once, after the greeting, after one text
// answer, or after the binary hello and half a header.
void churnClient(Shared& shared, int index, unsigned seed) {
    const std::string who = "short connection of client " + std::to_string(index);
    std::mt19937 random(seed);
    while (!shared.stop.load()) {
        Connection connection(shared.port);
        ++shared.tally.connections;
        if (!connection.connected()) return shared.faults.add(who + ": connect failed");
        std::string line;
        switch (random() % 4) {
            case 0:
                break;
            case 1:
                if (!readLine(connection, line)) return shared.faults.add(who + ": no greeting");
                break;
            case 2:
                ++shared.tally.requests;
                if (!readLine(connection, line) || !connection.send("/qv/about/revision ?\n") ||
                    !readLine(connection, line))
                    return shared.faults.add(who + ": no answer");
                if (line.compare(0, 20, "/QV/ABOUT/REVISION: ") != 0)
                    return shared.faults.add(who + ": the revision answered \"" + line + "\"");
                break;
            case 3:
                if (!switchToBinary(connection)) return shared.faults.add(who + ": no binary hello");
                connection.send(std::string("\x04\x00\x00\x00", 4));
                break;
        }
    }
}

// Reads the server's announcements of tree changes: each one changes its
// instrument's generation.
void treeWatcher(Shared& shared) {
    TextClient client(shared.port);
    if (!client.connected() || !client.send("subs /qv/trees\n")) return shared.faults.add("tree watcher: no connection");
    while (!shared.stop.load()) {
        std::string line;
        if (!readLine(client, line, 200ms)) continue;
        const std::string prefix = "/QV/TREES: ";
        const size_t dev = line.find(" DEV");
        if (line.compare(0, prefix.size(), prefix) != 0 || dev == std::string::npos)
            return shared.faults.add("tree watcher: \"" + line + "\"");
        const uint32_t serial = uint32_t(std::strtoul(line.c_str() + dev + 4, nullptr, 10));
        for (auto& instrument : shared.instruments)
            if (instrument->serial == serial) ++instrument->generation;
    }
}

std::unique_ptr<ChildProcess> startInstrument(const std::string& directory, const std::string& folder,
                                              const Instrument& instrument, const std::vector<std::string>& fault) {
    std::vector<std::string> arguments{buildDirectory() + "/sim/lq3sim", "--dir", folder, "--serial",
                                       std::to_string(instrument.serial), "--running", "--model", instrument.model};
    arguments.insert(arguments.end(), fault.begin(), fault.end());
    return std::make_unique<ChildProcess>(arguments, std::vector<std::string>{},
                                          directory + "/lq3sim-" + std::to_string(instrument.serial) + ".out");
}

// Kills, stops and restarts the instruments that are not steady, one at a
// time, until the run ends.
class Chaos {
public:
    Chaos(Shared& shared, const std::string& directory, const std::string& folder, unsigned seed)
        : shared_(shared),
          directory_(directory),
          folder_(folder),
          random_(seed),
          journal_(directory + "/chaos.log"),
          start_(Clock::now()),
          thread_([this] { run(); }) {}
    ~Chaos() { end(); }
    void end() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // After end().
    int disturbances() const { return disturbances_; }

private:
    // Pauses unless the run ends first; false when it does.
    bool pause(Clock::duration length) {
        std::unique_lock<std::mutex> lock(mutex_);
        return !wake_.wait_for(lock, length, [this] { return ending_; });
    }
    Clock::duration between(int fromMs, int toMs) { return std::chrono::milliseconds(fromMs + random_() % (toMs - fromMs)); }
    // Notes what happened to an instrument, with the seconds since the start.
    void note(const Instrument& instrument, const std::string& what) {
        char at[32];
        std::snprintf(at, sizeof at, "%8.3f ", std::chrono::duration<double>(Clock::now() - start_).count());
        journal_ << at << "DEV" << instrument.serial << " " << what << std::endl;
    }
    static std::string joined(const std::vector<std::string>& words) {
        std::string text;
        for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
        return text;
    }

    void run() {
        std::vector<Instrument*> targets;
        for (auto& instrument : shared_.instruments)
            if (!instrument->steady) targets.push_back(instrument.get());
        while (!targets.empty() && pause(between(500, 2000))) {
            Instrument& instrument = *targets[random_() % targets.size()];
            instrument.disturbed = true;
            ++instrument.generation;
            ++disturbances_;
            switch (random_() % 3) {
                case 0:  // pulled out and plugged in again
                    note(instrument, "killed and started again");
                    instrument.process->end(SIGKILL);
                    instrument.process = startInstrument(directory_, folder_, instrument, {});
                    break;
                case 1:  // stands still for a while
                    note(instrument, "stopped");
                    ::kill(instrument.process->pid(), SIGSTOP);
                    pause(between(500, 3000));
                    ::kill(instrument.process->pid(), SIGCONT);
                    note(instrument, "continued");
                    break;
                default: {  // a faulty one for a while
                    const std::vector<std::string>& fault = kFaults[random_() % kFaults.size()];
                    note(instrument, "killed and started again with " + joined(fault));
                    instrument.process->end(SIGKILL);
                    instrument.process = startInstrument(directory_, folder_, instrument, fault);
                    pause(between(1000, 4000));
                    note(instrument, "killed and started again without fault");
                    instrument.process->end(SIGKILL);
                    instrument.process = startInstrument(directory_, folder_, instrument, {});
                    break;
                }
            }
            ++instrument.generation;
            instrument.disturbed = false;
        }
    }

    Shared& shared_;
    const std::string directory_;
    const std::string folder_;
    std::mt19937 random_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool ending_ = false;
    int disturbances_ = 0;
    std::ofstream journal_;
    const Clock::time_point start_;
    std::thread thread_;
};

// The server's descriptors and threads once they have stood still for a
// second (at most 10 s).
void steadyResources(pid_t pid, int& descriptors, int& threads) {
    int still = 0;
    for (const auto end = Clock::now() + 10s; still < 5 && Clock::now() < end; std::this_thread::sleep_for(200ms)) {
        const int d = descriptorCount(pid), t = threadCount(pid);
        still = d == descriptors && t == threads ? still + 1 : 0;
        descriptors = d;
        threads = t;
    }
}

// Whether the server lists every instrument of the run under "/".
bool everyInstrumentListed(const Shared& shared) {
    // The listing has no end of its own: the answer of a later get ends it.
    TextClient client(shared.port);
    if (!client.connected() || !client.send("ls /\n/qv/about/revision ?\n")) return false;
    std::string listing;
    const bool listed = client.receive(
        [&](const std::string& received) -> size_t {
            const size_t end = received.find("/QV/ABOUT/REVISION: ");
            if (end == std::string::npos) return 0;
            listing = "\n" + received.substr(0, end);
            return end;
        },
        5s);
    if (!listed) return false;
    for (const auto& instrument : shared.instruments)
        if (listing.find("\nDEV" + std::to_string(instrument->serial) + "\n") == std::string::npos) return false;
    return true;
}

// Lines of a sanitizer's report in the server's output.
int sanitizerReports(const std::string& output) {
    std::ifstream in(output);
    int reports = 0;
    for (std::string line; std::getline(in, line);)
        reports += line.find("ERROR: AddressSanitizer") != std::string::npos ||
                   line.find("ERROR: LeakSanitizer") != std::string::npos ||
                   line.find("WARNING: ThreadSanitizer") != std::string::npos ||
                   line.find("runtime error:") != std::string::npos;
    return reports;
}

bool soak(const Options& options, const std::string& directory) {
    ServerUnderTest server(directory, "qvsoakbench");
    if (!server.ready()) {
        std::printf("the server did not come up\n");
        return false;
    }
    Shared shared;
    shared.port = server.port();
    for (int i = 0; i < options.instruments; ++i) {
        auto instrument = std::make_unique<Instrument>();
        instrument->serial = kFirstSerial + uint32_t(i);
        instrument->model = kModels[i % 3];
        instrument->steady = i < kSteadyInstruments;
        instrument->process = server.plug(instrument->serial, {"--model", instrument->model});
        if (!instrument->process) {
            std::printf("instrument %u did not come up\n", instrument->serial);
            return false;
        }
        shared.instruments.push_back(std::move(instrument));
    }
    server.dropTreesClient();
    const pid_t pid = server.pid();
    // What the server holds without clients, once the tree client's session has ended.
    int startDescriptors = 0, threadsBefore = 0;
    steadyResources(pid, startDescriptors, threadsBefore);

    // A steady instrument's samples, checked message by message.
    const std::string rateNode = shared.instruments[0]->node() + "/demods/0/rate";
    StreamClient stream(uint64_t(114.0 * DemodDividerOfRate(kStreamRate)));
    std::string why;
    if (!stream.start(shared.port, shared.instruments[0]->node() + "/demods/0/sample", why)) {
        std::printf("stream client: %s\n", why.c_str());
        return false;
    }
    {
        TextClient control(shared.port);
        if (!control.send(rateNode + " " + std::to_string(kStreamRate) + "\n") || !control.waitFor("/RATE: ", 5s)) {
            std::printf("the stream's rate was not set\n");
            return false;
        }
    }

    std::printf("soaking %.0f s: %d instruments (%d steady), %d text, %d binary and %d short-connection clients, "
                "seed %u\n",
                options.seconds, options.instruments, kSteadyInstruments, options.text, options.binary, options.churn,
                options.seed);
    std::fflush(stdout);
    std::mt19937 seeds(options.seed);
    const double cpuBefore = cpuSeconds(pid);
    const auto start = Clock::now();
    int disturbances = 0;
    {
        std::vector<std::thread> clients;
        clients.emplace_back([&] { treeWatcher(shared); });
        for (int i = 0; i < options.text; ++i) clients.emplace_back(textClient, std::ref(shared), i, seeds());
        for (int i = 0; i < options.binary; ++i)
            clients.emplace_back(binaryClient, std::ref(shared), options.text + i, seeds());
        for (int i = 0; i < options.churn; ++i) clients.emplace_back(churnClient, std::ref(shared), i, seeds());
        Chaos chaos(shared, directory, server.instruments(), seeds());
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds)));
        chaos.end();
        disturbances = chaos.disturbances();
        shared.stop = true;
        for (std::thread& t : clients) t.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds(pid) - cpuBefore;
    stream.disconnect();
    const StreamClient::Counts samples = stream.counts();
    if (samples.received == 0) shared.faults.add("the steady instrument's stream brought nothing");
    if (samples.broken) shared.faults.add("broken stream messages: " + samples.fault);

    // Every instrument healthy again, then the server's own resources back where they were.
    for (auto& instrument : shared.instruments)
        if (!instrument->steady) {
            instrument->process->end(SIGKILL);
            instrument->process = startInstrument(directory, server.instruments(), *instrument, {});
        }
    {
        TextClient control(shared.port);
        control.send(rateNode + " 0\n");
        control.waitFor("/RATE: ", 5s);
    }
    if (!test::waitUntil([&] { return everyInstrumentListed(shared); }, 60s))
        shared.faults.add("not every instrument came back into the tree within 60 s");
    int descriptors = 0, threads = 0;
    const bool settled = test::waitUntil(
        [&] {
            descriptors = descriptorCount(pid);
            threads = threadCount(pid);
            return descriptors == startDescriptors && threads == threadsBefore;
        },
        30s);
    if (!settled)
        shared.faults.add("descriptors " + std::to_string(startDescriptors) + " -> " + std::to_string(descriptors) +
                          ", threads " + std::to_string(threadsBefore) + " -> " + std::to_string(threads));

    const int status = server.quit();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        shared.faults.add("the server did not end in order (wait status " + std::to_string(status) + ")");
    const int reports = sanitizerReports(directory + "/server.out");
    if (reports) shared.faults.add(std::to_string(reports) + " sanitizer report lines in the server's output");

    const Tally& t = shared.tally;
    std::printf("%.1f s, %d disturbances, %llu connections, %llu requests (%llu refused while an instrument was away "
                "or faulty), server CPU %.1f s\n",
                elapsed, disturbances, (unsigned long long)t.connections, (unsigned long long)t.requests,
                (unsigned long long)t.refused, cpu);
    std::printf("writes: %llu acknowledged, %llu judged by reading back, %llu excused (instrument replaced "
                "meanwhile), %llu lost\n",
                (unsigned long long)t.acknowledged, (unsigned long long)t.judged, (unsigned long long)t.excused,
                (unsigned long long)t.lost);
    std::printf("slowest answer about a steady instrument %.1f ms, about the server %.1f ms\n",
                double(t.slowestSteady.load()) / 1000, double(t.slowestServer.load()) / 1000);
    std::printf("stream: %llu samples, %llu missing, %llu broken; descriptors %d -> %d, threads %d -> %d; "
                "sanitizer reports %d\n",
                (unsigned long long)samples.received, (unsigned long long)samples.lost,
                (unsigned long long)samples.broken, startDescriptors, descriptors, threadsBefore, threads, reports);
    shared.faults.print();
    std::printf("%s\n", shared.faults.count() ? "FAILED" : "PASS");
    return shared.faults.count() == 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: soak_bench [--seconds S] [--instruments N] [--text N] [--binary N] [--churn N] "
                     "[--seed N]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);  // a write to a server that has ended fails instead
    const std::string folder = test::makeScratchFolder("qvsoakbench");
    if (folder.empty()) return 1;
    const bool ok = soak(options, folder);
    if (ok) std::system(("rm -rf '" + folder + "'").c_str());
    else std::printf("the server's output and logs stay in %s\n", folder.c_str());
    return ok ? 0 : 1;
}
