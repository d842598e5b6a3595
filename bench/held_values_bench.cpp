// What readers and subscribers see of a set while its instrument is stopped,
// measured from outside against the real programs (qvServer, lq3sim).
//
// Each case is a set whose handler changes another node with it (the table in
// cases()). Per round, case and stop the bench sets the case's scene,
// subscribes a text and a binary client to every node the set changes, stops
// the simulated instrument (SIGSTOP, until each of its threads has stopped)
// and sends the set from a text session (the setter) with a get of each
// changed node behind it. Meanwhile another text session, a binary one, one
// of the client library (qvAPIDLL) and a binary one subscribed to the nodes
// ("bin-sub") each read every changed node again and again, each read
// waiting for its answer, until the stop ends: after
// --stops ms, or ("drop") once the server has dropped the instrument, which
// its "/QV/TREES: remove" line tells. The instrument goes on once no read is on
// its way any more, at most 100 ms later. The server drops an instrument that
// stays stopped for long (about 0.7 s): the write fails, its set is answered
// with an error. Once it goes on, the instrument reads the write still in its
// socket and is found again holding it; the subscriptions end with the
// dropped instrument, so a failed write's pushes are counted until then.
//
// Per case, stop and protocol it prints:
//  - the writes taken and failed;
//  - reads during the stop: answered with the value before, with the new value
//    ("unconf": the instrument had not taken the write, or it failed), with an
//    error, or only after the instrument went on ("late"); their median and
//    longest time in ms, and how many took more than 100 ms (each of those is
//    also listed as it happens: when it was asked and answered, and how long
//    its reader's own thread waited for a CPU meanwhile);
//  - pushes a subscriber got before the instrument went on ("early"), and
//    those that carried a failed write's value ("failed");
//  - the setter's answers, its set's and its queued gets': "unconf" counts
//    those that carried the new value before the instrument went on, or at
//    all when the write failed;
//  - after a write that was taken: the changes each subscriber got exactly
//    once ("once"), and the reads that see the new value ("new after": one of
//    each node by each other session, and the setter's answers).
// It ends with a PASS line when no read or push carried an unconfirmed or
// failed value, no read during a stop took more than 100 ms, and every change
// of a taken write was pushed once to each subscriber and read back; else
// with FAIL. Every wait is bounded; an answer it cannot parse, or a value that
// is neither the one before nor the new one, ends the run with FAILED.
//
//   held_values_bench [--rounds N] [--busy N] [--stops 200,2000,drop] [--cases oscselect,sinc,auxout,modmode]
//
// --rounds: default 3; --busy N keeps N threads spinning for the whole run.
// QV_BUILD_DIR in the environment measures the programs of another build tree.
#include "BusyLoops.h"
#include "ProcessSupport.h"
#include "StoppableInstrument.h"
#include "RequestClients.h"
#include "qvAPI.h"
#include "support/ThreadState.h"
#include "support/Wait.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace tarnix;
using namespace tarnix::bench;
using namespace std::chrono_literals;

constexpr uint32_t kSerial = 1234;
const std::string kRemoved = "/QV/TREES: remove DEV1234\r\n";
const std::string kAdded = "/QV/TREES: add DEV1234\r\n";
// A read during a stop is answered within this, not after the stop.
constexpr auto kPromptly = 100ms;
// The bounds of every other wait: one that runs out fails the run.
constexpr auto kAnswerBound = 10s;
constexpr auto kDropBound = 30s;
// How long a subscriber is still watched for a second push of a change.
constexpr auto kQuietAfterPush = 150ms;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string fixed(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// A wait that ran out, or a program that did not do its part.
struct Fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A node a set changes: its path, and its value before and after the set as
// the text protocol shows it.
struct ChangedNode {
    std::string path;
    std::string before;
    std::string after;
};

// A set whose handler changes another node with it: the lines that set the
// scene, the set, and the nodes it changes (its own first).
struct Case {
    std::string name;
    std::vector<std::string> scene;
    std::string set;
    std::vector<ChangedNode> nodes;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        // A demodulator whose sinc filter is on moves the oscillator it
        // selects to a frequency the filter follows.
        {"oscselect",
         {"/dev1234/demods/0/sinc 1", "/dev1234/demods/0/oscselect 0", "/dev1234/oscs/1/freq 100000"},
         "/dev1234/demods/0/oscselect 1",
         {{"/dev1234/demods/0/oscselect", "0", "1"}, {"/dev1234/oscs/1/freq", "100000.00000", "92105.26316"}}},
        {"sinc",
         {"/dev1234/demods/1/sinc 0", "/dev1234/demods/1/oscselect 0", "/dev1234/oscs/0/freq 100000"},
         "/dev1234/demods/1/sinc 1",
         {{"/dev1234/demods/1/sinc", "0", "1"}, {"/dev1234/oscs/0/freq", "100000.00000", "92105.26316"}}},
        // An aux output set to its manual level starts it at 0 V.
        {"auxout",
         {"/dev1234/auxouts/0/outputselect 0", "/dev1234/auxouts/0/offset 2.5"},
         "/dev1234/auxouts/0/outputselect -1",
         {{"/dev1234/auxouts/0/outputselect", "0", "-1"}, {"/dev1234/auxouts/0/offset", "2.500", "0.000"}}},
        // A modulation mode without sidebands clears the sideband.
        {"modmode",
         {"/dev1234/mods/0/mode 2", "/dev1234/mods/0/sideband 1"},
         "/dev1234/mods/0/mode 0",
         {{"/dev1234/mods/0/mode", "2", "0"}, {"/dev1234/mods/0/sideband", "1", "0"}}},
    };
    return all;
}

// How long the instrument stays stopped: `ms`, or (0) until the server drops it.
struct Stop {
    std::string label;
    int ms = 0;
};

struct Options {
    int rounds = 3;
    int busy = 0;
    std::vector<Stop> stops{{"200", 200}, {"2000", 2000}, {"drop", 0}};
    std::vector<Case> cases = ::cases();
};

// ------------------------------------------------------------ what is seen

enum class Seen { before, after, error };

// Whether `value` is what the text protocol shows as `text` (rounded to its
// last digit).
bool shows(double value, const std::string& text) {
    const size_t point = text.find('.');
    const int decimals = point == std::string::npos ? 0 : int(text.size() - point - 1);
    return std::fabs(value - std::stod(text)) <= 0.5 * std::pow(10.0, -decimals);
}

Seen seenOf(double value, const ChangedNode& node) {
    if (shows(value, node.before)) return Seen::before;
    if (shows(value, node.after)) return Seen::after;
    throw BadAnswer(node.path + " is " + std::to_string(value) + ", neither " + node.before + " nor " + node.after);
}

bool isErrorLine(const std::string& line) { return line.compare(0, 6, "ERROR:") == 0; }

// A read of the scene before a set must show the value before: says who read
// what instead.
void requireBefore(Seen seen, const ChangedNode& node, const char* reader) {
    if (seen == Seen::before) return;
    throw BadAnswer(node.path + " was not set to its value before: the " + reader + "'s get showed " +
                    (seen == Seen::after ? "the new value " + node.after : std::string("an error")));
}

// What a text line (without its "\n") shows of `node`: none when it is no
// value line "PATH: value\r" of it.
std::optional<Seen> textValueOf(const std::string& line, const ChangedNode& node) {
    const std::string prefix = upper(node.path) + ": ";
    if (line.size() <= prefix.size() + 1 || line.compare(0, prefix.size(), prefix) != 0 || line.back() != '\r')
        return std::nullopt;
    const std::string number = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size()) return std::nullopt;
    return seenOf(value, node);
}

// What a text answer line to a get of `node` shows.
Seen textAnswerOf(const std::string& line, const ChangedNode& node) {
    if (isErrorLine(line)) return Seen::error;
    if (const auto seen = textValueOf(line, node)) return *seen;
    throw BadAnswer("a get of " + node.path + " answered \"" + printable(line) + "\"");
}

// The length of the whole binary message at the front of `bytes`; 0 while it
// is not whole.
size_t wholeMessage(const std::string& bytes) {
    if (bytes.size() < wire::kHeaderSize) return 0;
    const wire::BinaryMessageHeader header = wire::decodeHeader(reinterpret_cast<const uint8_t*>(bytes.data()));
    if (header.totalLength < wire::kHeaderSize || header.totalLength > 4096)
        throw BadAnswer("a binary message of " + std::to_string(header.totalLength) + " bytes");
    return bytes.size() >= header.totalLength ? header.totalLength : 0;
}

// What a whole binary message shows of `node`: none when it is no value event
// of it with one number.
std::optional<Seen> binaryValueOf(const std::string& message, const ChangedNode& node) {
    wire::ValueEventView event;
    if (!wire::decodeValueEvent(reinterpret_cast<const uint8_t*>(message.data()), uint32_t(message.size()), event) ||
        std::string(event.path.text, event.path.length) != upper(node.path) || event.count != 1 ||
        event.dataLength != wire::kNumberSize ||
        (event.dataType != wire::EVENT_DOUBLE && event.dataType != wire::EVENT_INTEGER))
        return std::nullopt;
    return seenOf(event.dataType == wire::EVENT_DOUBLE ? le::getDouble(event.data)
                                                       : double(int64_t(le::get64(event.data))),
                  node);
}

std::string messageType(const std::string& message) {
    return std::to_string(wire::decodeHeader(reinterpret_cast<const uint8_t*>(message.data())).type);
}

// ---------------------------------------------------------------- sessions

// A text line and when it was taken.
struct Line {
    std::string text;  // without its "\n"
    Clock::time_point at;
};

// Keeps the whole lines at the front of what a connection received, for
// Connection::receive: the length it took (0 while no line is whole).
std::function<size_t(const std::string&)> lineTaker(std::vector<Line>& into) {
    return [&into](const std::string& bytes) -> size_t {
        const size_t end = bytes.rfind('\n');
        if (end == std::string::npos) return 0;
        const auto at = Clock::now();
        for (size_t from = 0; from <= end;) {
            const size_t next = bytes.find('\n', from);
            into.push_back({bytes.substr(from, next - from), at});
            from = next + 1;
        }
        return end + 1;
    };
}

// Takes the whole lines that have come, and those that come while the
// connection is not quiet for `quiet`.
void takeLines(Connection& client, Clock::duration quiet, std::vector<Line>& into) {
    while (client.receive(lineTaker(into), quiet)) {
    }
}

// Takes lines until there are `count` (false when they do not come within
// `bound`).
bool takeLines(Connection& client, size_t count, Clock::duration bound, std::vector<Line>& into) {
    const auto end = Clock::now() + bound;
    while (into.size() < count)
        if (!client.receive(lineTaker(into), end - Clock::now())) return false;
    return true;
}

// A get of `node` over the text protocol, waiting for its answer.
Seen textGet(TextClient& client, const ChangedNode& node) {
    std::vector<Line> answer;
    if (!client.send(node.path + " ?\n") || !takeLines(client, 1, kAnswerBound, answer))
        throw Fault("no text answer to a get of " + node.path);
    if (answer.size() != 1) throw BadAnswer("a get of " + node.path + " answered more than one line");
    return textAnswerOf(answer.front().text, node);
}

// A binary-protocol session whose requests each wait for their answer.
class BinarySession {
public:
    explicit BinarySession(uint16_t port) : connection_(port) {
        if (!connection_.connected() || !switchToBinary(connection_))
            throw Fault("no binary session on port " + std::to_string(port));
    }
    Connection& connection() { return connection_; }

    // Pushes of these paths may come between the answers of a get: taken
    // (each must be a value event of one of them) and passed over.
    void takesPushesOf(std::vector<std::string> paths) { pushedPaths_ = std::move(paths); }

    Seen get(const ChangedNode& node) {
        const uint16_t id = nextId();
        std::optional<Seen> seen;
        bool counted = false;
        if (!connection_.send(binaryGetRequest(node.path, id))) throw Fault("a binary get could not be sent");
        while (!seen) {
            if (!connection_.receive(
                    [&](const std::string& bytes) -> size_t {
                        const size_t length = wholeMessage(bytes);
                        if (length == 0) return 0;
                        const std::string message = bytes.substr(0, length);
                        const auto* p = reinterpret_cast<const uint8_t*>(message.data());
                        const uint16_t type = wire::decodeHeader(p).type;
                        if (isPushOfSubscribedPath(message)) return length;
                        if (wire::decodeHeader(p).sequenceId != id) {
                            throw BadAnswer("binary message type " + messageType(message) + " with id " +
                                            std::to_string(wire::decodeHeader(p).sequenceId) + " instead of " +
                                            std::to_string(id));
                        } else if (type == wire::MSG_ERROR_REPLY && length == wire::kErrorReplySize) {
                            seen = Seen::error;
                        } else if (type == wire::MSG_GET_VALUE_REPLY && length == wire::kCountReplySize && !counted) {
                            const uint32_t count = le::get32(p + wire::kReplyCountAt);
                            if (count > 1) throw BadAnswer("a binary get of one node counted " + std::to_string(count));
                            if (count == 0) seen = Seen::error;
                            counted = true;
                        } else if (counted && binaryValueOf(message, node)) {
                            seen = binaryValueOf(message, node);
                        } else {
                            throw BadAnswer("binary message type " + messageType(message) + " to a get of " +
                                            node.path);
                        }
                        return length;
                    },
                    kAnswerBound))
                throw Fault("no binary answer to a get of " + node.path);
        }
        return *seen;
    }

    void subscribe(const ChangedNode& node) {
        const uint16_t id = nextId();
        if (!connection_.send(binaryPathRequest(wire::MSG_SUBSCRIBE, node.path, id)))
            throw Fault("a binary subscription could not be sent");
        for (bool replied = false; !replied;) {
            if (!connection_.receive(
                    [&](const std::string& bytes) -> size_t {
                        const size_t length = wholeMessage(bytes);
                        if (length == 0) return 0;
                        const wire::BinaryMessageHeader header =
                            wire::decodeHeader(reinterpret_cast<const uint8_t*>(bytes.data()));
                        if (isPushOfSubscribedPath(bytes.substr(0, length))) return length;
                        if (header.type != wire::MSG_SUBSCRIBE_REPLY || length != wire::kEmptyReplySize ||
                            header.sequenceId != id)
                            throw BadAnswer("binary message type " + std::to_string(header.type) +
                                            " to a subscription of " + node.path);
                        replied = true;
                        return length;
                    },
                    kAnswerBound))
                throw Fault("no answer to a binary subscription of " + node.path);
        }
    }

private:
    uint16_t nextId() { return id_ = uint16_t(id_ % 65535 + 1); }
    bool isPushOfSubscribedPath(const std::string& message) const {
        wire::ValueEventView event;
        return !pushedPaths_.empty() &&
               wire::decodeHeader(reinterpret_cast<const uint8_t*>(message.data())).sequenceId == wire::kUnsolicitedId &&
               wire::decodeValueEvent(reinterpret_cast<const uint8_t*>(message.data()), uint32_t(message.size()),
                                      event) &&
               std::find(pushedPaths_.begin(), pushedPaths_.end(), std::string(event.path.text, event.path.length)) !=
                   pushedPaths_.end();
    }

    Connection connection_;
    uint16_t id_ = 0;
    std::vector<std::string> pushedPaths_;
};

// ----------------------------------------------------------------- readers

// One read of a node by another session, waiting for its answer.
using Read = std::function<Seen(const ChangedNode&)>;

Read textReader(uint16_t port) {
    auto client = std::make_shared<TextClient>(port);
    if (!client->connected()) throw Fault("no text session on port " + std::to_string(port));
    return [client](const ChangedNode& node) { return textGet(*client, node); };
}

Read binaryReader(uint16_t port) {
    auto session = std::make_shared<BinarySession>(port);
    return [session](const ChangedNode& node) { return session->get(node); };
}

// A binary session that reads as binaryReader does while it subscribes to
// the nodes it reads (subscribe() before each stop: the subscriptions end
// with a dropped instrument): its answers must not pass the pushes queued for
// it, and are still given at once.
class SubscribedReader {
public:
    explicit SubscribedReader(uint16_t port) : session_(std::make_shared<BinarySession>(port)) {}
    void subscribe(const std::vector<ChangedNode>& nodes) {
        std::vector<std::string> paths;
        for (const ChangedNode& node : nodes) {
            session_->subscribe(node);
            paths.push_back(upper(node.path));
        }
        session_->takesPushesOf(std::move(paths));
    }
    Read reader() const {
        return [session = session_](const ChangedNode& node) { return session->get(node); };
    }

private:
    std::shared_ptr<BinarySession> session_;
};

Read libraryReader(uint16_t port) {
    QvHandle* raw = nullptr;
    if (qvAPIInit(&raw) != QV_NO_ERROR) throw Fault("qvAPIInit failed");
    const std::shared_ptr<QvHandle> handle(raw, qvAPIDestroy);
    if (const QV_STATUS st = qvAPIConnect(handle.get(), "127.0.0.1", port); st != QV_NO_ERROR)
        throw Fault("qvAPIConnect failed: " + std::to_string(st));
    return [handle](const ChangedNode& node) {
        double value = 0;
        const QV_STATUS st = qvAPIGetValueD(handle.get(), node.path.c_str(), &value);
        if (st == QV_NO_ERROR) return seenOf(value, node);
        if (st == QV_VALUE_NOT_FOUND || st == QV_COMMAND_SERVER_FAILED) return Seen::error;
        throw BadAnswer("qvAPIGetValueD of " + node.path + " returned status " + std::to_string(st));
    };
}

// One read during a stop.
struct Reading {
    size_t node;
    Seen seen;
    Clock::time_point asked;
    Clock::time_point answered;
    Clock::duration waitedForCpu;  // the reader's own thread, meanwhile
};

// How long the calling thread has waited for a CPU so far (the scheduler's
// count in its schedstat): the part of a slow read that its own client spent
// runnable but not running. Zero where the count cannot be read.
class CpuWaitOfThisThread {
public:
    CpuWaitOfThisThread() : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
    ~CpuWaitOfThisThread() {
        if (fd_ >= 0) ::close(fd_);
    }
    CpuWaitOfThisThread(const CpuWaitOfThisThread&) = delete;
    CpuWaitOfThisThread& operator=(const CpuWaitOfThisThread&) = delete;

    Clock::duration soFar() const {
        char text[128];
        const ssize_t length = fd_ < 0 ? -1 : ::pread(fd_, text, sizeof text - 1, 0);
        unsigned long long running = 0, waiting = 0;
        if (length <= 0) return {};
        text[length] = '\0';
        if (std::sscanf(text, "%llu %llu", &running, &waiting) != 2) return {};
        return std::chrono::nanoseconds(waiting);
    }

private:
    int fd_;
};

// Reads every node again and again, a thread for each reader, each read
// waiting for its answer, until told to stop.
class ReadsDuringStop {
public:
    ReadsDuringStop(const std::vector<Read>& readers, const std::vector<ChangedNode>& nodes)
        : readings_(readers.size()), failures_(readers.size()) {
        for (size_t r = 0; r < readers.size(); ++r)
            threads_.emplace_back([this, &read = readers[r], &nodes, r] { run(read, nodes, r); });
    }
    ~ReadsDuringStop() {
        stop();
        join();
    }
    ReadsDuringStop(const ReadsDuringStop&) = delete;
    ReadsDuringStop& operator=(const ReadsDuringStop&) = delete;

    // No read starts after this.
    void stop() { stopping_ = true; }
    // Waits until no read is on its way any more, at most `bound`.
    void waitUntilDone(Clock::duration bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait_for(lock, bound, [&] { return finished_ == threads_.size(); });
    }
    // The readings of each reader, once every read has been answered; what a
    // reader threw is thrown here.
    std::vector<std::vector<Reading>> finish() {
        join();
        for (const std::exception_ptr& failure : failures_)
            if (failure) std::rethrow_exception(failure);
        return std::move(readings_);
    }

private:
    void run(const Read& read, const std::vector<ChangedNode>& nodes, size_t reader) {
        try {
            const CpuWaitOfThisThread cpuWait;
            while (!stopping_)
                for (size_t n = 0; n < nodes.size() && !stopping_; ++n) {
                    const auto waitedBefore = cpuWait.soFar();
                    const auto asked = Clock::now();
                    const Seen seen = read(nodes[n]);
                    const auto answered = Clock::now();
                    readings_[reader].push_back({n, seen, asked, answered, cpuWait.soFar() - waitedBefore});
                }
        } catch (...) {
            failures_[reader] = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++finished_;
        }
        done_.notify_all();
    }
    void join() {
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
    }

    std::vector<std::vector<Reading>> readings_;
    std::vector<std::exception_ptr> failures_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable done_;
    size_t finished_ = 0;
    std::vector<std::thread> threads_;
};

// ------------------------------------------------------------- subscribers

// A change a subscriber got.
struct Push {
    size_t node;
    Seen seen;
    Clock::time_point at;
};

// A subscriber of every node a set changes, over one protocol.
class Subscriber {
public:
    virtual ~Subscriber() = default;
    // Takes the pushes that have come, and those that come while the
    // connection is not quiet for `quiet`.
    virtual void take(Clock::duration quiet) = 0;
    const std::vector<Push>& pushes() const { return pushes_; }

protected:
    std::vector<Push> pushes_;
};

// Subscribed, and the subscriptions in place: a get of each node behind them
// answers the value before.
class TextSubscriber : public Subscriber {
public:
    TextSubscriber(uint16_t port, const std::vector<ChangedNode>& nodes) : client_(port), nodes_(nodes) {
        if (!client_.connected()) throw Fault("no text subscriber");
        for (const ChangedNode& node : nodes)
            if (!client_.send("subs " + node.path + "\n")) throw Fault("a text subscription could not be sent");
        settle();
    }
    void take(Clock::duration quiet) override {
        std::vector<Line> lines;
        takeLines(client_, quiet, lines);
        for (const Line& line : lines) pushes_.push_back(pushOf(line));
    }

private:
    // The push of the scene's set may reach a session that subscribed just
    // after it was answered: ahead of a get's answer, or behind an answer
    // of the value before it (a subscriber's answer passes no push). Text
    // pushes and answers look alike: each node must show the scene's value
    // last, once the lines are quiet, and nothing but its two values.
    void settle() {
        for (const ChangedNode& node : nodes_)
            if (!client_.send(node.path + " ?\n")) throw Fault("a text get could not be sent");
        std::vector<std::optional<Seen>> last(nodes_.size());
        std::vector<Line> lines;
        const auto end = Clock::now() + kAnswerBound;
        const auto settled = [&] {
            return std::all_of(last.begin(), last.end(), [](const auto& seen) { return seen == Seen::before; });
        };
        for (;;) {
            if (settled()) {
                if (!client_.receive(lineTaker(lines), kQuietAfterPush)) return;
            } else if (!client_.receive(lineTaker(lines), end - Clock::now())) {
                throw Fault("the text subscriber's gets did not show the scene's values");
            }
            for (const Line& line : lines) {
                const Push push = pushOf(line);
                if (push.seen == Seen::error) throw BadAnswer("the text subscriber's get of " +
                                                              nodes_[push.node].path + " showed an error");
                last[push.node] = push.seen;
            }
            lines.clear();
            if (Clock::now() >= end) throw Fault("the text subscriber's lines did not end");
        }
    }

    Push pushOf(const Line& line) const {
        for (size_t n = 0; n < nodes_.size(); ++n)
            if (const auto seen = textValueOf(line.text, nodes_[n])) return {n, *seen, line.at};
        throw BadAnswer("a text subscriber got \"" + printable(line.text) + "\"");
    }

    TextClient client_;
    const std::vector<ChangedNode>& nodes_;
};

class BinarySubscriber : public Subscriber {
public:
    // The push of the scene's set may come around the gets (see
    // TextSubscriber::settle): passed over ahead of an answer, awaited behind
    // an answer of the value before it.
    BinarySubscriber(uint16_t port, const std::vector<ChangedNode>& nodes) : session_(port), nodes_(nodes) {
        std::vector<std::string> paths;
        for (const ChangedNode& node : nodes) paths.push_back(upper(node.path));
        session_.takesPushesOf(std::move(paths));
        for (const ChangedNode& node : nodes) session_.subscribe(node);
        for (const ChangedNode& node : nodes) {
            Seen seen = session_.get(node);
            if (seen == Seen::after) seen = pushedValueOf(node);
            requireBefore(seen, node, "binary subscriber");
        }
    }
    void take(Clock::duration quiet) override {
        while (session_.connection().receive(
            [&](const std::string& bytes) -> size_t {
                const size_t length = wholeMessage(bytes);
                if (length != 0) pushes_.push_back(pushOf(bytes.substr(0, length)));
                return length;
            },
            quiet)) {
        }
    }

private:
    // The next push of `node`; other nodes' pushes must show the scene's value.
    Seen pushedValueOf(const ChangedNode& node) {
        std::optional<Seen> seen;
        while (!seen)
            if (!session_.connection().receive(
                    [&](const std::string& bytes) -> size_t {
                        const size_t length = wholeMessage(bytes);
                        if (length == 0) return 0;
                        const Push push = pushOf(bytes.substr(0, length));
                        if (&nodes_[push.node] == &node)
                            seen = push.seen;
                        else
                            requireBefore(push.seen, nodes_[push.node], "binary subscriber");
                        return length;
                    },
                    kAnswerBound))
                throw Fault("no push of " + node.path + " behind the value before the scene's set");
        return *seen;
    }

    Push pushOf(const std::string& message) const {
        const uint16_t id = wire::decodeHeader(reinterpret_cast<const uint8_t*>(message.data())).sequenceId;
        for (size_t n = 0; n < nodes_.size() && id == wire::kUnsolicitedId; ++n)
            if (const auto seen = binaryValueOf(message, nodes_[n])) return {n, *seen, Clock::now()};
        throw BadAnswer("a binary subscriber got message type " + messageType(message));
    }

    BinarySession session_;
    const std::vector<ChangedNode>& nodes_;
};

// ----------------------------------------------------------------- tallies

enum Protocol { kText, kBinary, kLibrary, kSubscribed, kSetter, kProtocols };
const char* const kProtocolNames[kProtocols] = {"text", "binary", "library", "bin-sub", "setter"};

// What one protocol saw of the writes of one case and stop, over the rounds.
struct Tally {
    int reads = 0, before = 0, unconfirmed = 0, errors = 0, late = 0, slow = 0;
    std::vector<double> ms;
    int earlyPushes = 0, failedPushes = 0, pushedOnce = 0, changesTaken = 0;
    int readsAfter = 0, newAfter = 0;

    void count(Seen seen) {
        ++reads;
        (seen == Seen::before ? before : seen == Seen::after ? unconfirmed : errors) += 1;
    }
    bool passed() const {
        return unconfirmed == 0 && late == 0 && slow == 0 && earlyPushes == 0 && failedPushes == 0 &&
               pushedOnce == changesTaken && newAfter == readsAfter;
    }
};

struct Row {
    int taken = 0, failed = 0;
    std::array<Tally, kProtocols> protocols;
};

// Reads of another session during the stop: those answered only after the
// instrument went on are late, whatever they show.
void countReadings(const std::vector<Reading>& readings, Clock::time_point resumed, Tally& tally) {
    for (const Reading& reading : readings) {
        const double ms = millis(reading.answered - reading.asked);
        tally.ms.push_back(ms);
        tally.slow += ms > millis(kPromptly);
        if (reading.answered > resumed) {
            ++tally.reads;
            ++tally.late;
        } else {
            tally.count(reading.seen);
        }
    }
}

// The setter's answers: its set's (of the first node) and its queued gets'.
// The new value is unconfirmed before the instrument went on, and after a
// failed write at any time.
void countSetter(const std::vector<Line>& answers, const std::vector<ChangedNode>& nodes, bool taken,
                 Clock::time_point resumed, Tally& tally) {
    for (size_t a = 0; a < answers.size(); ++a) {
        const ChangedNode& node = nodes[a == 0 ? 0 : a - 1];
        const Seen seen = textAnswerOf(answers[a].text, node);
        if (taken && answers[a].at > resumed) {
            ++tally.readsAfter;
            tally.newAfter += seen == Seen::after;
        } else {
            tally.count(seen);
        }
    }
}

// A subscriber's pushes: none may come before the instrument goes on, none
// may carry a failed write's value, and a taken write's changes come once
// each.
void countPushes(const std::vector<Push>& pushes, size_t nodes, bool taken, Clock::time_point resumed, Tally& tally) {
    std::vector<int> after(nodes), all(nodes);
    for (const Push& push : pushes) {
        tally.earlyPushes += push.at <= resumed;
        tally.failedPushes += !taken && push.seen == Seen::after;
        if (push.at > resumed) {
            ++all[push.node];
            after[push.node] += push.seen == Seen::after;
        }
    }
    if (!taken) return;
    tally.changesTaken += int(nodes);
    for (size_t n = 0; n < nodes; ++n) tally.pushedOnce += all[n] == 1 && after[n] == 1;
}

// ------------------------------------------------------------------- bench

// Lets the instrument go on when a stop is left through a failure: the
// readers then get their answers and end.
struct ResumeOnExit {
    StoppableInstrument& instrument;
    ~ResumeOnExit() { instrument.resume(); }
};

struct Bench {
    ServerUnderTest& server;
    StoppableInstrument& instrument;
    SubscribedReader subscribed;
    std::vector<Read> readers;  // text, binary, library, subscribed binary
    TextClient setter;
};

void setScene(TextClient& setter, const Case& measured) {
    for (const std::string& line : measured.scene) {
        std::vector<Line> answer;
        if (!setter.send(line + "\n") || !takeLines(setter, 1, kAnswerBound, answer))
            throw Fault("no answer to \"" + line + "\"");
        if (isErrorLine(answer.front().text) || answer.front().text.find(": ") == std::string::npos)
            throw BadAnswer("\"" + line + "\" answered \"" + printable(answer.front().text) + "\"");
    }
    for (const ChangedNode& node : measured.nodes)
        requireBefore(textGet(setter, node), node, "setter");
}

// What came while the instrument was stopped with the set waiting for it.
struct DuringStop {
    std::vector<std::vector<Reading>> readings;  // of each reader
    std::vector<Line> setterAnswers;
    Clock::time_point sent;                      // the set
    std::optional<Clock::time_point> dropped;    // the server's remove line
    Clock::time_point resumed;
};

// Stops the instrument, sends the set with the setter's gets behind it, reads
// until the stop ends and lets the instrument go on.
DuringStop stopWhileTheSetWaits(Bench& bench, const Case& measured, const Stop& stop,
                                const std::array<Subscriber*, 2>& subscribers) {
    DuringStop seen;
    TextClient& trees = bench.server.trees();
    bench.instrument.stop();
    std::string request = measured.set + "\n";
    for (const ChangedNode& node : measured.nodes) request += node.path + " ?\n";
    if (!bench.setter.send(request)) throw Fault("the set could not be sent");
    seen.sent = Clock::now();
    ReadsDuringStop reads(bench.readers, measured.nodes);
    const ResumeOnExit resumeOnExit{bench.instrument};
    const auto end = seen.sent + std::chrono::milliseconds(stop.ms);
    if (trees.waitFor(kRemoved, stop.ms > 0 ? end - Clock::now() : kDropBound)) seen.dropped = Clock::now();
    else if (stop.ms == 0) throw Fault("the server did not drop the stopped instrument within 30 s");
    std::this_thread::sleep_until(end);
    reads.stop();
    reads.waitUntilDone(kPromptly);
    takeLines(bench.setter, 1ms, seen.setterAnswers);
    for (Subscriber* subscriber : subscribers) subscriber->take(1ms);
    seen.resumed = Clock::now();
    bench.instrument.resume();
    seen.readings = reads.finish();
    return seen;
}

// Takes a subscriber's pushes until each node's change has come after the
// instrument went on, and then for a while more (a second push of it).
void takeChanges(Subscriber& subscriber, const std::vector<ChangedNode>& nodes, Clock::time_point resumed) {
    const auto changed = [&] {
        std::vector<bool> seen(nodes.size());
        for (const Push& push : subscriber.pushes())
            if (push.at > resumed && push.seen == Seen::after) seen[push.node] = true;
        return std::count(seen.begin(), seen.end(), true) == long(nodes.size());
    };
    for (const auto end = Clock::now() + kAnswerBound; !changed() && Clock::now() < end;) subscriber.take(5ms);
    subscriber.take(kQuietAfterPush);
}

// Tells each read during the stop that took more than 100 ms: when it was
// asked and answered, counted from the set, beside the drop and the resume.
void noteSlowReads(const DuringStop& seen, const Case& measured, const Stop& stop) {
    const auto since = [&](Clock::time_point at) { return fixed(millis(at - seen.sent)); };
    const char* const shownAs[] = {"the value before", "the new value", "an error"};
    for (size_t r = 0; r < seen.readings.size(); ++r)
        for (const Reading& reading : seen.readings[r])
            if (reading.answered - reading.asked > kPromptly)
                std::printf("  slow read: %s %s, %s get of %s: asked +%s ms, answered with %s +%s ms, its "
                            "reader waited %s ms for a CPU (from the set; dropped +%s, resumed +%s)\n",
                            measured.name.c_str(), stop.label.c_str(), kProtocolNames[r],
                            measured.nodes[reading.node].path.c_str(), since(reading.asked).c_str(),
                            shownAs[int(reading.seen)], since(reading.answered).c_str(),
                            fixed(millis(reading.waitedForCpu)).c_str(),
                            seen.dropped ? since(*seen.dropped).c_str() : "-", since(seen.resumed).c_str());
}

// One stop of the instrument while the case's set waits, counted into `row`.
void measureStop(Bench& bench, const Case& measured, const Stop& stop, Row& row) {
    setScene(bench.setter, measured);
    const std::vector<ChangedNode>& nodes = measured.nodes;
    TextSubscriber textSubscriber(bench.server.port(), nodes);
    BinarySubscriber binarySubscriber(bench.server.port(), nodes);
    bench.subscribed.subscribe(nodes);
    const std::array<Subscriber*, 2> subscribers{&textSubscriber, &binarySubscriber};
    DuringStop seen = stopWhileTheSetWaits(bench, measured, stop, subscribers);

    if (!takeLines(bench.setter, nodes.size() + 1, kAnswerBound, seen.setterAnswers))
        throw Fault("the setter's answers did not come");
    if (seen.setterAnswers.size() != nodes.size() + 1) throw BadAnswer("the setter got more answers than it asked");
    const Seen set = textAnswerOf(seen.setterAnswers.front().text, nodes.front());
    if (set == Seen::before) throw BadAnswer("the set was answered with the value before");
    const bool taken = set == Seen::after;
    if (taken) {
        ++row.taken;
        for (Subscriber* subscriber : subscribers) takeChanges(*subscriber, nodes, seen.resumed);
    } else {
        ++row.failed;
        // Dropped, and found again once it went on; its subscriptions ended with it.
        TextClient& trees = bench.server.trees();
        if (!seen.dropped && !trees.waitFor(kRemoved, kDropBound))
            throw Fault("a write failed, and its instrument was not dropped");
        if (!trees.waitFor(kAdded, kDropBound)) throw Fault("the instrument was not found again within 30 s");
        for (Subscriber* subscriber : subscribers) subscriber->take(kQuietAfterPush);
    }

    noteSlowReads(seen, measured, stop);
    for (size_t r = 0; r < seen.readings.size(); ++r) countReadings(seen.readings[r], seen.resumed, row.protocols[r]);
    countSetter(seen.setterAnswers, nodes, taken, seen.resumed, row.protocols[kSetter]);
    countPushes(textSubscriber.pushes(), nodes.size(), taken, seen.resumed, row.protocols[kText]);
    countPushes(binarySubscriber.pushes(), nodes.size(), taken, seen.resumed, row.protocols[kBinary]);
    if (!taken) return;
    for (size_t r = 0; r < bench.readers.size(); ++r)
        for (const ChangedNode& node : nodes) {
            ++row.protocols[r].readsAfter;
            row.protocols[r].newAfter += bench.readers[r](node) == Seen::after;
        }
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + long(values.size() / 2), values.end());
    return values[values.size() / 2];
}

std::string ratio(int part, int whole) { return std::to_string(part) + "/" + std::to_string(whole); }

// Prints the rows: true when every one passed.
bool printRows(const Options& options, const std::map<std::pair<size_t, size_t>, Row>& rows) {
    const char* const format = "%-9s %-5s %-10s %-7s %6s %6s %6s %5s %4s %7s %8s %6s %5s %6s %6s %9s\n";
    std::printf(format, "case", "stop", "taken/fail", "proto", "reads", "before", "unconf", "error", "late", "p50 ms",
                "max ms", ">100ms", "early", "failed", "once", "new after");
    bool passed = true;
    for (const auto& [key, row] : rows) {
        for (int p = 0; p < kProtocols; ++p) {
            const Tally& t = row.protocols[size_t(p)];
            const bool reader = p != kSetter, subscriber = p == kText || p == kBinary;
            const auto shown = [](bool applies, const std::string& text) { return applies ? text : "-"; };
            const std::string first = p == 0 ? options.cases[key.first].name : "";
            const std::string stop = p == 0 ? options.stops[key.second].label : "";
            const std::string writes = p == 0 ? ratio(row.taken, row.failed) : "";
            const std::string slowest = t.ms.empty() ? "-" : fixed(*std::max_element(t.ms.begin(), t.ms.end()));
            std::printf(format, first.c_str(), stop.c_str(), writes.c_str(), kProtocolNames[p],
                        std::to_string(t.reads).c_str(), std::to_string(t.before).c_str(),
                        std::to_string(t.unconfirmed).c_str(), std::to_string(t.errors).c_str(),
                        shown(reader, std::to_string(t.late)).c_str(), shown(reader, fixed(median(t.ms))).c_str(),
                        shown(reader, slowest).c_str(), shown(reader, std::to_string(t.slow)).c_str(),
                        shown(subscriber, std::to_string(t.earlyPushes)).c_str(),
                        shown(subscriber, std::to_string(t.failedPushes)).c_str(),
                        shown(subscriber, ratio(t.pushedOnce, t.changesTaken)).c_str(),
                        ratio(t.newAfter, t.readsAfter).c_str());
            passed = passed && t.passed();
        }
    }
    return passed;
}

bool run(const Options& options, const std::string& folder) {
    ServerUnderTest server(folder, "qvheldbench");
    if (!server.ready()) throw Fault("qvServer did not come up");
    StoppableInstrument instrument(server.plug(kSerial));
    SubscribedReader subscribed(server.port());
    Bench bench{server, instrument, subscribed,
                {textReader(server.port()), binaryReader(server.port()), libraryReader(server.port()),
                 subscribed.reader()},
                TextClient(server.port())};
    if (!bench.setter.connected()) throw Fault("no setter session");
    std::map<std::pair<size_t, size_t>, Row> rows;
    for (int round = 0; round < options.rounds; ++round)
        for (size_t c = 0; c < options.cases.size(); ++c)
            for (size_t s = 0; s < options.stops.size(); ++s)
                measureStop(bench, options.cases[c], options.stops[s], rows[{c, s}]);
    const bool passed = printRows(options, rows);
    if (server.quit() != 0) throw Fault("qvServer did not end in order");
    return passed;
}

// ------------------------------------------------------------------ options

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--rounds") {
            options.rounds = std::atoi(value.c_str());
            if (options.rounds < 1 || options.rounds > 100) return false;
        } else if (name == "--busy") {
            options.busy = std::atoi(value.c_str());
            if (options.busy < 0 || options.busy > 256 || value.find_first_not_of("0123456789") != std::string::npos)
                return false;
        } else if (name == "--stops") {
            options.stops.clear();
            for (const std::string& item : commaList(value)) {
                const int ms = item == "drop" ? 0 : std::atoi(item.c_str());
                if (item != "drop" && (ms < 1 || ms > 60000)) return false;
                options.stops.push_back({item, ms});
            }
        } else if (name == "--cases") {
            options.cases.clear();
            for (const std::string& item : commaList(value)) {
                const auto known = std::find_if(cases().begin(), cases().end(),
                                                [&](const Case& c) { return c.name == item; });
                if (known == cases().end()) return false;
                options.cases.push_back(*known);
            }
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
        std::fprintf(stderr, "usage: held_values_bench [--rounds N] [--busy N] [--stops 200,2000,drop] "
                             "[--cases oscselect,sinc,auxout,modmode]\n");
        return 2;
    }
    const auto began = Clock::now();
    const std::string load = loadAverage();
    std::printf("what reads and pushes show of a set while its instrument is stopped; programs of %s; %d rounds, "
                "%d busy threads, load %s\n",
                buildDirectory().c_str(), options.rounds, options.busy, load.c_str());
    std::fflush(stdout);
    bool passed = false;
    const int status = inScratchFolder("qvheldbench", [&](const std::string& folder) {
        const BusyLoops busy(options.busy);
        try {
            passed = run(options, folder);
            return 0;
        } catch (const std::exception& failure) {
            std::printf("FAILED: %s\n", failure.what());
            printTail(folder + "/server.out");
            return 1;
        }
    });
    std::printf("%s (%.0f s, load %s)\n",
                status == 0 && passed ? "PASS: no read or push carried an unconfirmed or failed value, no read "
                                        "waited > 100 ms, every taken change was pushed once and read back"
                                      : "FAIL",
                std::chrono::duration<double>(Clock::now() - began).count(), loadAverage().c_str());
    return status == 0 && passed ? 0 : 1;
}
