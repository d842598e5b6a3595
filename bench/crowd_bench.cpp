// A crowd of subscribers on one instrument beside a request about another,
// through the real programs: qvServer with two simulated instruments (FPGA
// running), DEV1000 with demodulators 0 and 1 streaming at --rate HZ (default
// 1800; the instrument streams at the power-of-two rate nearest to it), and N
// clients subscribed to /DEV1000/DEMODS/*/SAMPLE. Half of the crowd stops
// reading once its first message has come and keeps its socket open, unread;
// the other half reads and checks every message (text: a path line of
// demodulator 0 or 1, or a whole sample line of it whole steps after its
// stream's last one; binary: whole messages of those streams, their samples
// whole steps apart). The crowd is --threads T threads with epoll (default 4),
// not a thread per client.
//
// --case steady (the default): a crowd of text clients. Once every client has
// its first message, one more text client gets /DEV1001/DEMODS/0/RATE every
// 20 ms for --seconds S (default 10) and checks each answer. For each N
// (--subscribers, default 250,500,2000; a server of its own each) it reports:
//  - the p50, p99 and max of that get in milliseconds,
//  - per second of stream, the CPU seconds of the server's thread named
//    "Dispatcher" and of the whole server (their schedstat), and the context
//    switches of the dispatcher thread and of all threads named "Session"
//    together,
//  - the samples each reader received per second (two streams: twice the
//    rate) and those missing from all readers' streams over that time,
//  - the machine's load average before the crowd came,
// and, at 500 and 2000 subscribers, a PASS or FAIL line against the goal: that
// get's p99 below 50 ms at 500 and below 100 ms at 2000 subscribers.
//
// --case leave: a crowd of binary clients that all close their connections at
// once. Two more text clients ask every 20 ms from the moment the crowd
// streams: one gets /DEV1001/DEMODS/0/RATE, the other /QV/ABOUT/REVISION.
// After --seconds S of streaming (default 2) the crowd closes; the server's
// sessions of the crowd must have ended within 60 s. For each N (default
// 1000,2000) it reports the time until they had, with the CPU time and the
// context switches of the dispatcher thread meanwhile, the p50, p99 and max
// of each get asked from 1 s before the close until 1 s after the crowd had
// left, and a PASS or FAIL line against the goal: the instrument get's max
// below 50 ms at 1000 and below 100 ms at 2000 subscribers. Over the same
// span a new text client connects every 20 ms and is timed from its connect to
// the last byte of its greeting, which must be the one a client received before
// the crowd left, byte for byte, and nothing more (then it closes): the p50,
// p99 and max of those, and a PASS or FAIL line against their goal, a max
// below 200 ms.
//
// A message a reader cannot take, a connection the server refuses or ends, a
// crowd not streaming within 30 s (and 1 s per 50 clients), a get not
// answered right within 60 s, or a greeting not whole within 10 s fails the
// run. The benchmark raises its open-file limit to the hard limit, which the
// server inherits, and leaves out (failing) a crowd that limit cannot hold.
//
//   crowd_bench [--case steady|leave] [--subscribers N,N...] [--rate HZ] [--seconds S] [--threads T]
//
// QV_BUILD_DIR in the environment measures the programs of another build tree.
#include "ProcessSupport.h"
#include "RequestClients.h"
#include "groups/DemodsRate.h"
#include "support/StreamCheck.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/epoll.h>
#include <thread>
#include <vector>

namespace {

using namespace tarnix;
using namespace tarnix::bench;
using namespace std::chrono_literals;

constexpr uint32_t kStreaming = 1000, kAsked = 1001;
const std::string kCrowdPath = "/dev1000/demods/*/sample";
const std::vector<std::string> kStreams{"/DEV1000/DEMODS/0/SAMPLE", "/DEV1000/DEMODS/1/SAMPLE"};
const std::string kAskedPath = "/dev1001/demods/0/rate";
const std::string kServerPath = "/qv/about/revision";
constexpr auto kAskEvery = 20ms;
// How long a get waits for its answer: a slow answer is what is measured,
// none within this time a fault.
constexpr auto kAnswerWithin = 60s;
// How long a leaving crowd's sessions may take to end, and the time around
// the close whose gets are measured.
constexpr auto kLeaveWithin = 60s;
constexpr auto kAroundLeave = 1s;
// How long a new client may wait for its greeting (a slow one is what is
// measured, none within this time a fault), and the most that wait at once.
constexpr auto kGreetWithin = 10s;
constexpr long kGreetersAtMost = long(kGreetWithin / kAskEvery) + 1;
// Descriptors a process may need beside its connections (and the greeters').
constexpr long kSpareFiles = 64 + kGreetersAtMost;
// The goal of the greeting's max while a crowd leaves, in ms.
constexpr double kGreetingGoalMs = 200;

enum class Case { steady, leave };

struct Options {
    Case measured = Case::steady;
    std::vector<long> subscribers;
    double rate = 1800;
    double seconds = 0;
    int threads = 4;
};

// The get's goal in ms at a crowd size: its p99 beside a steady crowd, its
// max while the crowd leaves.
double goalMs(Case measured, long subscribers) {
    if (measured == Case::leave) return subscribers == 1000 ? 50 : subscribers == 2000 ? 100 : 0;
    return subscribers == 500 ? 50 : subscribers == 2000 ? 100 : 0;
}

// One client of the crowd: it reads the greeting (binary: switches protocol
// and reads the hello), subscribes, and checks what comes; one that does not
// read stops after its first message.
struct Member {
    Member(uint16_t port, uint64_t step, bool binary)
        : connection(port), binary(binary), steps(step, binary ? 0 : 2) {}  // text times may be a tick or two off
    Connection connection;
    const bool binary;
    bool reads = true;
    bool greeted = false;
    bool helloed = false;
    bool started = false;
    std::string pending;
    test::SampleStepCheck steps;
    test::TextStreamCheck text{&steps};
    test::BinaryStreamCheck messages{&steps};
};

// N subscribers of the stream, served by a few epoll threads.
class Crowd {
public:
    Crowd(uint16_t port, long size, uint64_t step, int threads, bool binary) {
        for (int t = 0; t < threads; ++t) epolls_.push_back(::epoll_create1(EPOLL_CLOEXEC));
        for (int epoll : epolls_) threads_.emplace_back([this, epoll] { serve(epoll); });
        for (long i = 0; i < size && ok(); ++i) {
            members_.push_back(std::make_unique<Member>(port, step, binary));
            Member& m = *members_.back();
            m.reads = i % 2 == 0;
            epoll_event event{EPOLLIN, {&m}};
            if (!m.connection.connected() || ::fcntl(m.connection.fd(), F_SETFL, O_NONBLOCK) != 0 ||
                ::epoll_ctl(epolls_[size_t(i) % epolls_.size()], EPOLL_CTL_ADD, m.connection.fd(), &event) != 0)
                fault("client " + std::to_string(i) + " did not connect: " + std::strerror(errno));
        }
    }
    ~Crowd() { stopServing(); }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    bool ok() const { return !failed_.load(); }
    std::string fault() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return fault_;
    }
    // Waits (at most `timeout`) until every client has its first message.
    bool waitForAll(Clock::duration timeout) {
        for (const auto end = Clock::now() + timeout; ok() && started_.load() < members_.size();)
            if (Clock::now() > end) return false;
            else std::this_thread::sleep_for(10ms);
        return ok();
    }
    // Samples the readers received and the ones missing from their streams.
    uint64_t received() const { return received_.load(); }
    uint64_t lost() const { return lost_.load(); }
    // Every client closes its connection, one right after the other.
    void leave() {
        stopServing();
        members_.clear();
    }

private:
    void stopServing() {
        stopping_ = true;
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        for (int epoll : epolls_) ::close(epoll);
        epolls_.clear();
    }

    void fault(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fault_.empty()) fault_ = what;
        failed_ = true;
    }

    void serve(int epoll) {
        epoll_event events[64];
        std::vector<char> chunk(1 << 16);
        while (!stopping_ && ok()) {
            const int n = ::epoll_wait(epoll, events, 64, 50);
            for (int i = 0; i < n; ++i) {
                Member& m = *static_cast<Member*>(events[i].data.ptr);
                if (!take(m, chunk)) ::epoll_ctl(epoll, EPOLL_CTL_DEL, m.connection.fd(), nullptr);
            }
        }
    }

    // The request that subscribes a client to the crowd's streams.
    static std::string subscription(bool binary) {
        return binary ? binaryPathRequest(wire::MSG_SUBSCRIBE, kCrowdPath, 1) : "subs " + kCrowdPath + "\n";
    }

    // Up to the subscription: false when a step failed.
    bool greet(Member& m) {
        if (!m.greeted) {
            const size_t end = m.pending.find("\r\n");
            if (end == std::string::npos) return true;
            m.greeted = true;
            if (end + 2 != m.pending.size() || !m.connection.send(m.binary ? "proto bin\n" : subscription(false))) {
                fault("greeting \"" + printable(m.pending) + "\" or the " +
                      (m.binary ? "protocol switch" : "subscription") + " failed");
                return false;
            }
            m.pending.clear();
            m.helloed = !m.binary;
            return true;
        }
        if (m.pending.size() < wire::kHelloSize) return true;
        const wire::BinaryMessageHeader hello = wire::decodeHeader(reinterpret_cast<const uint8_t*>(m.pending.data()));
        if (hello.type != wire::MSG_HELLO || hello.totalLength != wire::kHelloSize ||
            !m.connection.send(subscription(true))) {
            fault("binary hello \"" + printable(m.pending) + "\" or the subscription failed");
            return false;
        }
        m.pending.erase(0, wire::kHelloSize);
        m.helloed = true;
        return true;
    }

    // Checks the whole messages of one client that came: false on a fault.
    bool check(Member& m, bool& samples) {
        if (m.binary) {
            m.pending.erase(0, m.messages.feed(reinterpret_cast<const uint8_t*>(m.pending.data()), m.pending.size(),
                                               [&](const test::BinaryStreamCheck::Samples& s) {
                                                   samples = true;
                                                   if (std::find(kStreams.begin(), kStreams.end(), s.path) ==
                                                       kStreams.end())
                                                       fault("a stream beside demodulators 0 and 1: " + s.path);
                                               }));
            if (m.messages.faults().count == 0) return true;
            fault("a broken message: " + m.messages.faults().first);
            return false;
        }
        m.pending.erase(0, m.text.feed(m.pending.data(), m.pending.size(), [&](const char*, size_t, bool isPath) {
            samples = true;
            if (isPath && std::find(kStreams.begin(), kStreams.end(), m.text.node()) == kStreams.end())
                fault("a stream beside demodulators 0 and 1: " + m.text.node());
        }));
        if (m.text.faults().count == 0) return true;
        fault("a broken line: " + m.text.faults().first);
        return false;
    }

    // Reads what came for one client and checks it: false when it reads no more.
    bool take(Member& m, std::vector<char>& chunk) {
        const ssize_t n = ::recv(m.connection.fd(), chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EAGAIN) return true;
        if (n <= 0) {
            fault("the server ended a subscriber's connection (" + std::string(n ? std::strerror(errno) : "closed") +
                  ")");
            return false;
        }
        m.pending.append(chunk.data(), size_t(n));
        if (!m.helloed) {
            if (!greet(m)) return false;
            if (!m.helloed || m.pending.empty()) return true;
        }
        const uint64_t received = m.steps.received(), lost = m.steps.lost();
        bool samples = false;
        if (!check(m, samples)) return false;
        received_ += m.steps.received() - received;
        lost_ += m.steps.lost() - lost;
        if (samples && !m.started) {
            m.started = true;
            ++started_;
        }
        return m.reads || !m.started;
    }

    std::vector<int> epolls_;
    std::vector<std::unique_ptr<Member>> members_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false}, failed_{false};
    std::atomic<size_t> started_{0};
    std::atomic<uint64_t> received_{0}, lost_{0};
    mutable std::mutex mutex_;
    std::string fault_;
};

// What the server and the readers had spent and got at one moment.
struct Snapshot {
    explicit Snapshot(pid_t server, const Crowd& crowd)
        : when(Clock::now()),
          serverCpu(runSeconds(server)),
          dispatcherCpu(runSeconds(server, "Dispatcher")),
          dispatcherSwitches(contextSwitchCounts(server, "Dispatcher").total()),
          sessionSwitches(contextSwitchCounts(server, "Session").total()),
          received(crowd.received()),
          lost(crowd.lost()) {}
    Clock::time_point when;
    double serverCpu, dispatcherCpu;
    uint64_t dispatcherSwitches, sessionSwitches, received, lost;
};

// The descriptors the server will hold with a crowd of `size`: what it holds
// now and, per session, what a few greeted clients cost it.
long descriptorsFor(const ServerUnderTest& server, long size) {
    const long before = descriptorCount(server.pid());
    std::vector<std::unique_ptr<TextClient>> probes;
    for (int i = 0; i < 4; ++i) probes.push_back(std::make_unique<TextClient>(server.port()));
    const long perSession = (descriptorCount(server.pid()) - before + 3) / 4;
    return before + perSession * size + kSpareFiles;
}

// A text client that gets one path every 20 ms on a thread of its own, until
// it is stopped, and keeps when it asked and how long each answer took. An
// answer must be a number: `expected` when that is given, else the same as
// the first one.
class Asker {
public:
    struct Answer {
        Clock::time_point asked;
        double ms;
    };

    Asker(uint16_t port, std::string path, std::optional<double> expected)
        : client_(port), path_(std::move(path)), expected_(expected) {
        if (client_.connected()) thread_ = std::thread([this] { run(); });
    }
    ~Asker() { stop(); }
    Asker(const Asker&) = delete;
    Asker& operator=(const Asker&) = delete;

    bool connected() const { return client_.connected(); }
    bool ok() const { return !failed_.load(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // After stop: the fault, and the answers' times in ms of the gets asked
    // within [from, to], sorted.
    const std::string& fault() const { return fault_; }
    std::vector<double> millis(Clock::time_point from, Clock::time_point to) const {
        std::vector<double> ms;
        for (const Answer& a : answers_)
            if (a.asked >= from && a.asked <= to) ms.push_back(a.ms);
        std::sort(ms.begin(), ms.end());
        return ms;
    }

private:
    void run() {
        const std::string request = path_ + " ?\n", prefix = upper(path_) + ": ";
        try {
            for (auto next = Clock::now(); !stopping_; next = std::max(next + kAskEvery, Clock::now())) {
                std::this_thread::sleep_until(next);
                const auto asked = Clock::now();
                double value = -1;
                if (!client_.send(request) ||
                    !client_.receive([&](const std::string& b) { return textAnswer(b, prefix, value); },
                                     kAnswerWithin)) {
                    fail("no answer to the get of " + path_ + " within 60 s, after " +
                         std::to_string(answers_.size()) + " answered");
                    return;
                }
                if (!expected_) expected_ = value;
                if (value != *expected_)
                    throw BadAnswer(path_ + " answered " + std::to_string(value) + " instead of " +
                                    std::to_string(*expected_));
                answers_.push_back(Answer{asked, std::chrono::duration<double, std::milli>(Clock::now() - asked).count()});
            }
        } catch (const BadAnswer& bad) {
            fail(bad.what());
        }
    }
    void fail(const std::string& what) {
        fault_ = what;
        failed_ = true;
    }

    TextClient client_;
    const std::string path_;
    std::optional<double> expected_;
    std::vector<Answer> answers_;
    std::string fault_;
    std::atomic<bool> stopping_{false}, failed_{false};
    std::thread thread_;
};

// The greeting a new text client receives: its bytes up to the line end, which
// must be all that came. Empty when it did not come whole within 5 s.
std::string greetingOf(uint16_t port) {
    Connection client(port);
    std::string greeting;
    const bool whole = client.connected() && client.receive([&](const std::string& bytes) -> size_t {
        const size_t end = bytes.find("\r\n");
        if (end == std::string::npos) return 0;
        greeting = bytes;
        return bytes.size();
    });
    const bool single = whole && greeting.find("\r\n") + 2 == greeting.size() &&
                        std::all_of(greeting.begin(), greeting.end() - 2, [](char c) { return c >= ' ' && c < 127; });
    return single ? greeting : std::string();
}

// New text clients, one every 20 ms on a thread of its own until it is
// stopped, each timed from its connect to the last byte of its greeting; the
// greeting must be `greeting` byte for byte and nothing more, and the client
// closes once it has it. Those still waiting when it is stopped are waited
// for. A greeting that differs, a connection refused or closed, or one not
// greeted within 10 s is a fault.
class Greeter {
public:
    Greeter(uint16_t port, std::string greeting) : port_(port), greeting_(std::move(greeting)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Greeter() { stop(); }
    Greeter(const Greeter&) = delete;
    Greeter& operator=(const Greeter&) = delete;

    bool ok() const { return !failed_.load(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // After stop: the fault, and the greetings' times in ms of the clients
    // that connected within [from, to], sorted.
    const std::string& fault() const { return fault_; }
    std::vector<double> millis(Clock::time_point from, Clock::time_point to) const {
        std::vector<double> ms;
        for (const auto& greeted : greeted_)
            if (greeted.first >= from && greeted.first <= to) ms.push_back(greeted.second);
        std::sort(ms.begin(), ms.end());
        return ms;
    }

private:
    struct Newcomer {
        int fd;
        Clock::time_point connected;
        std::string received;
    };

    void connectOne(std::vector<Newcomer>& waiting) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const auto connected = Clock::now();
        if (fd < 0 || (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                       errno != EINPROGRESS)) {
            if (fd >= 0) ::close(fd);
            return fail(std::string("a new client could not connect: ") + std::strerror(errno));
        }
        waiting.push_back(Newcomer{fd, connected, std::string()});
    }

    // Takes what came for a newcomer: true once it is greeted or failed.
    bool take(Newcomer& newcomer) {
        char bytes[512];
        const ssize_t got = ::recv(newcomer.fd, bytes, sizeof bytes, 0);
        if (got < 0 && errno == EAGAIN) return false;
        if (got <= 0) {
            fail("the server " + std::string(got == 0 ? "closed" : std::strerror(errno)) +
                 " a new client's connection before its greeting (\"" + printable(newcomer.received) + "\" came)");
            return true;
        }
        newcomer.received.append(bytes, size_t(got));
        if (greeting_.compare(0, newcomer.received.size(), newcomer.received) != 0 ||
            newcomer.received.size() > greeting_.size()) {
            fail("a new client was greeted \"" + printable(newcomer.received) + "\" instead of \"" +
                 printable(greeting_) + "\"");
            return true;
        }
        if (newcomer.received.size() < greeting_.size()) return false;
        greeted_.emplace_back(newcomer.connected,
                              std::chrono::duration<double, std::milli>(Clock::now() - newcomer.connected).count());
        return true;
    }

    void run() {
        std::vector<Newcomer> waiting;
        for (auto next = Clock::now(); ok() && !(stopping_ && waiting.empty());) {
            const auto now = Clock::now();
            if (!stopping_ && now >= next) {
                connectOne(waiting);
                next = std::max(next + kAskEvery, now);
            }
            std::vector<pollfd> watched;
            for (const Newcomer& n : waiting) watched.push_back({n.fd, POLLIN, 0});
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            ::poll(watched.data(), watched.size(), int(std::max<long long>(1, std::min<long long>(wait, 10))));
            for (size_t i = watched.size(); i-- > 0;) {
                Newcomer& newcomer = waiting[i];
                bool done = watched[i].revents && take(newcomer);
                if (!done && Clock::now() - newcomer.connected > kGreetWithin) {
                    fail("a new client was not greeted within 10 s");
                    done = true;
                }
                if (!done) continue;
                ::close(newcomer.fd);
                waiting.erase(waiting.begin() + long(i));
            }
        }
        for (const Newcomer& newcomer : waiting) ::close(newcomer.fd);
    }

    void fail(const std::string& what) {
        if (failed_.load()) return;
        fault_ = what;
        failed_ = true;
    }

    const uint16_t port_;
    const std::string greeting_;
    std::vector<std::pair<Clock::time_point, double>> greeted_;  // connected, ms to the greeting
    std::string fault_;
    std::atomic<bool> stopping_{false}, failed_{false};
    std::thread thread_;
};

using Failed = std::function<bool(const std::string&)>;

// The get beside a crowd that streams, for --seconds.
bool measureSteady(const Options& options, ServerUnderTest& server, Crowd& crowd, long size, const std::string& load,
                   const Failed& failed) {
    const pid_t pid = server.pid();
    Asker asker(server.port(), kAskedPath, 0.0);
    if (!asker.connected()) return failed("the asking client did not connect");
    const Snapshot before(pid, crowd);
    for (const auto end = before.when + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(options.seconds));
         Clock::now() < end && crowd.ok() && asker.ok();)
        std::this_thread::sleep_for(10ms);
    asker.stop();
    const Snapshot after(pid, crowd);
    if (!crowd.ok()) return failed(crowd.fault());
    if (!asker.ok()) return failed(asker.fault());
    const std::vector<double> millis = asker.millis(before.when, after.when);
    if (millis.empty()) return failed("no get of " + kAskedPath + " was answered");
    const double seconds = std::chrono::duration<double>(after.when - before.when).count();
    const auto perSecond = [&](double a, double b) { return (b - a) / seconds; };
    const double p99 = percentile(millis, 0.99);
    std::printf("%6ld  %-15s %5zu %7.1f %7.1f %7.1f %9.3f %9.3f %10.0f %10.0f %11.0f %9llu\n", size, load.c_str(),
                millis.size(), percentile(millis, 0.5), p99, millis.back(),
                perSecond(before.dispatcherCpu, after.dispatcherCpu), perSecond(before.serverCpu, after.serverCpu),
                perSecond(double(before.dispatcherSwitches), double(after.dispatcherSwitches)),
                perSecond(double(before.sessionSwitches), double(after.sessionSwitches)),
                perSecond(double(before.received), double(after.received)) / double((size + 1) / 2),
                (unsigned long long)(after.lost - before.lost));
    std::fflush(stdout);
    const double goal = goalMs(Case::steady, size);
    if (goal == 0) return true;
    std::printf("        goal at %ld subscribers: p99 %.1f ms < %.0f ms: %s\n", size, p99, goal,
                p99 < goal ? "PASS" : "FAIL");
    return p99 < goal;
}

// The gets about the other instrument and about the server while the crowd
// closes its connections at once.
bool measureLeave(const Options& options, ServerUnderTest& server, Crowd& crowd, long size, const std::string& load,
                  const Failed& failed) {
    const pid_t pid = server.pid();
    const std::string greeting = greetingOf(server.port());
    if (greeting.empty()) return failed("a new client's greeting was not one whole line within 5 s");
    const size_t sessionsBefore = threadsNamed(pid, "Session").size();
    Asker instrument(server.port(), kAskedPath, 0.0), own(server.port(), kServerPath, std::nullopt);
    if (!instrument.connected() || !own.connected()) return failed("an asking client did not connect");
    Greeter newcomers(server.port(), greeting);
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    const double dispatcherCpu = runSeconds(pid, "Dispatcher");
    const uint64_t dispatcherSwitches = contextSwitchCounts(pid, "Dispatcher").total();
    const auto closed = Clock::now();
    crowd.leave();
    // The crowd's sessions end; the askers' stay.
    bool left = false;
    for (const auto end = closed + kLeaveWithin;
         !left && Clock::now() < end && instrument.ok() && own.ok() && newcomers.ok();
         std::this_thread::sleep_for(5ms))
        left = threadsNamed(pid, "Session").size() <= sessionsBefore + 2 - size_t(size);
    const auto gone = Clock::now();
    const double leaveMs = std::chrono::duration<double, std::milli>(gone - closed).count();
    const double leaveCpuMs = (runSeconds(pid, "Dispatcher") - dispatcherCpu) * 1000;
    const uint64_t leaveSwitches = contextSwitchCounts(pid, "Dispatcher").total() - dispatcherSwitches;
    std::this_thread::sleep_for(kAroundLeave);
    instrument.stop();
    own.stop();
    newcomers.stop();
    if (!instrument.ok()) return failed(instrument.fault());
    if (!own.ok()) return failed(own.fault());
    if (!newcomers.ok()) return failed(newcomers.fault());
    if (!left) return failed("the crowd's sessions had not ended 60 s after the crowd closed its connections");
    const std::vector<double> asked = instrument.millis(closed - kAroundLeave, gone + kAroundLeave),
                              served = own.millis(closed - kAroundLeave, gone + kAroundLeave),
                              greeted = newcomers.millis(closed - kAroundLeave, gone + kAroundLeave);
    if (asked.empty() || served.empty()) return failed("no get was answered around the close");
    if (greeted.empty()) return failed("no new client was greeted around the close");
    std::printf("%6ld  %-15s %8.0f %8.1f %8llu %5zu %7.1f %7.1f %7.1f %5zu %7.1f %7.1f %7.1f %5zu %7.1f %7.1f %7.1f\n",
                size, load.c_str(), leaveMs, leaveCpuMs, (unsigned long long)leaveSwitches, asked.size(),
                percentile(asked, 0.5), percentile(asked, 0.99), asked.back(), served.size(),
                percentile(served, 0.5), percentile(served, 0.99), served.back(), greeted.size(),
                percentile(greeted, 0.5), percentile(greeted, 0.99), greeted.back());
    std::fflush(stdout);
    const bool greetedInTime = greeted.back() < kGreetingGoalMs;
    std::printf("        goal at %ld subscribers leaving: greeting max %.1f ms < %.0f ms: %s\n", size, greeted.back(),
                kGreetingGoalMs, greetedInTime ? "PASS" : "FAIL");
    const double goal = goalMs(Case::leave, size);
    if (goal == 0) return greetedInTime;
    std::printf("        goal at %ld subscribers leaving: max %.1f ms < %.0f ms: %s\n", size, asked.back(), goal,
                asked.back() < goal ? "PASS" : "FAIL");
    return asked.back() < goal && greetedInTime;
}

// One crowd size with a server of its own: true when it ran through and met its goal.
bool runCrowd(const Options& options, long size, const std::string& directory) {
    const Failed failed = [&](const std::string& why) {
        std::printf("%6ld  FAILED: %s\n", size, why.c_str());
        printTail(directory + "/server.out");
        return false;
    };
    ServerUnderTest server(directory, "qvcrowdbench");
    const auto streaming = server.plug(kStreaming), asked = server.plug(kAsked);
    if (!streaming || !asked) return failed("qvServer or a simulated instrument did not come up");
    server.dropTreesClient();
    const pid_t pid = server.pid();
    if (threadsNamed(pid, "Dispatcher").size() != 1) return failed("no single thread named Dispatcher in the server");
    const long serverFiles = openFileLimit(pid);
    if (serverFiles < descriptorsFor(server, size))
        return failed("the server may open " + std::to_string(serverFiles) + " files, too few for " +
                      std::to_string(size) + " subscribers: raise the hard limit (ulimit -Hn)");
    const std::string load = loadAverage();
    const double rate = DemodRateOfDivider(DemodDividerOfRate(options.rate));
    try {
        for (const char* demod : {"0", "1"}) {
            const Ask set = textClient(server.port(), "/dev1000/demods/" + std::string(demod) + "/rate", {rate});
            if (!set || !set()) return failed("the demodulators' rate was not set");
        }
        Crowd crowd(server.port(), size, uint64_t(114.0 * DemodDividerOfRate(rate)), options.threads,
                    options.measured == Case::leave);
        if (!crowd.waitForAll(std::chrono::seconds(30 + size / 50)))
            return failed(crowd.ok() ? "not every subscriber got its first message within its time" : crowd.fault());
        std::this_thread::sleep_for(1s);  // the crowd's sessions settle
        return options.measured == Case::leave ? measureLeave(options, server, crowd, size, load, failed)
                                               : measureSteady(options, server, crowd, size, load, failed);
    } catch (const BadAnswer& bad) {
        return failed(bad.what());
    }
}

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--case") {
            if (value != "steady" && value != "leave") return false;
            options.measured = value == "leave" ? Case::leave : Case::steady;
        } else if (name == "--subscribers") {
            options.subscribers.clear();
            for (const std::string& n : commaList(value)) options.subscribers.push_back(std::atol(n.c_str()));
            if (std::any_of(options.subscribers.begin(), options.subscribers.end(),
                            [](long n) { return n < 2 || n > 100000; }))
                return false;
        } else if (name == "--rate") {
            options.rate = std::atof(value.c_str());
            if (!(options.rate >= 1 && options.rate <= 100000)) return false;
        } else if (name == "--seconds") {
            options.seconds = std::max(1.0, std::min(600.0, std::atof(value.c_str())));
        } else if (name == "--threads") {
            options.threads = std::max(1, std::min(32, std::atoi(value.c_str())));
        } else {
            return false;
        }
    }
    const bool leave = options.measured == Case::leave;
    if (options.subscribers.empty())
        options.subscribers = leave ? std::vector<long>{1000, 2000} : std::vector<long>{250, 500, 2000};
    if (options.seconds == 0) options.seconds = leave ? 2 : 10;
    return argc % 2 == 1;
}

void printHeading(const Options& options, rlim_t files) {
    const double rate = DemodRateOfDivider(DemodDividerOfRate(options.rate));
    if (options.measured == Case::leave) {
        std::printf("DEV1000 demodulators 0 and 1 at %.1f samples/s each to binary subscribers, half of each crowd "
                    "never reads; the crowd closes at once after %.1f s; gets of %s and %s every %lld ms from 1 s "
                    "before the close until 1 s after the crowd's sessions ended; open-file limit %llu (raised to "
                    "the hard limit, and checked in the server)\n",
                    rate, options.seconds, kAskedPath.c_str(), kServerPath.c_str(),
                    (long long)std::chrono::milliseconds(kAskEvery).count(), (unsigned long long)files);
        std::printf("%6s  %-15s %8s %8s %8s %5s %7s %7s %7s %5s %7s %7s %7s %5s %7s %7s %7s\n", "subs",
                    "load 1/5/15 min", "left ms", "disp ms", "disp sw", "gets", "p50 ms", "p99 ms", "max ms", "QV",
                    "p50 ms", "p99 ms", "max ms", "greet", "p50 ms", "p99 ms", "max ms");
        std::printf("        (left: from the close until the crowd's sessions had ended, and the CPU time and context "
                    "switches of the thread named \"Dispatcher\" meanwhile; then the instrument get, the "
                    "server-tree get, and the greeting of a new client connecting every %lld ms, from its connect)\n",
                    (long long)std::chrono::milliseconds(kAskEvery).count());
        return;
    }
    std::printf("DEV1000 demodulators 0 and 1 at %.1f samples/s each, half of each crowd never reads; a get of %s "
                "every %lld ms for %.1f s per crowd; open-file limit %llu (raised to the hard limit, and checked in "
                "the server)\n",
                rate, kAskedPath.c_str(), (long long)std::chrono::milliseconds(kAskEvery).count(), options.seconds,
                (unsigned long long)files);
    std::printf("%6s  %-15s %5s %7s %7s %7s %9s %9s %10s %10s %11s %9s\n", "subs", "load 1/5/15 min", "gets", "p50 ms",
                "p99 ms", "max ms", "disp cpu", "srv cpu", "disp sw/s", "sess sw/s", "smp/s/rdr", "rdr lost");
    std::printf("        (cpu: CPU seconds per second of stream; sw/s: context switches per second; samples each reader "
                "received per second, and those missing from all readers' streams)\n");
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: crowd_bench [--case steady|leave] [--subscribers N,N...] [--rate HZ] "
                             "[--seconds S] [--threads T]\n");
        return 2;
    }
    const rlim_t files = raiseOpenFileLimit();
    printHeading(options, files);
    bool ok = true;
    for (long size : options.subscribers) {
        if (rlim_t(size) + kSpareFiles > files) {
            std::printf("%6ld  FAILED: the open-file limit %llu is too low for the crowd: raise the hard limit "
                        "(ulimit -Hn)\n",
                        size, (unsigned long long)files);
            ok = false;
            continue;
        }
        ok = inScratchFolder("qvcrowdbench", [&](const std::string& folder) {
                 return runCrowd(options, size, folder) ? 0 : 1;
             }) == 0 && ok;
    }
    return ok ? 0 : 1;
}
