// A crowd of subscribers on one instrument beside a request about another,
// through the real programs: qvServer with two simulated instruments (FPGA
// running), DEV1000 with demodulators 0 and 1 streaming at --rate HZ (default
// 1800; the instrument streams at the power-of-two rate nearest to it), and N
// text clients subscribed to /DEV1000/DEMODS/*/SAMPLE. Half of the crowd stops
// reading once its first line has come and keeps its socket open, unread; the
// other half reads and checks every line (a path line of demodulator 0 or 1, or
// a whole sample line of it whole steps after its stream's last one). The crowd
// is --threads T threads with epoll (default 4), not a thread per client. Once
// every client has its first line, one more text client gets
// /DEV1001/DEMODS/0/RATE every 20 ms for --seconds S (default 10) and checks
// each answer. For each N (--subscribers, default 250,500,2000; a server of its
// own each) it reports:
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
// A line a reader cannot take, a connection the server refuses or ends, a crowd
// not streaming within 30 s (and 1 s per 50 clients), or a get not answered
// right within 60 s fails the run. The benchmark raises its open-file limit to
// the hard limit, which the server inherits, and leaves out (failing) a crowd
// that limit cannot hold.
//
//   crowd_bench [--subscribers N,N...] [--rate HZ] [--seconds S] [--threads T]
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
#include <memory>
#include <mutex>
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
constexpr auto kAskEvery = 20ms;
// How long the get waits for its answer: a slow answer is what is measured,
// none within this time a fault.
constexpr auto kAnswerWithin = 60s;
// Descriptors a process may need beside its connections.
constexpr long kSpareFiles = 64;

struct Options {
    std::vector<long> subscribers{250, 500, 2000};
    double rate = 1800;
    double seconds = 10;
    int threads = 4;
};

// The get's p99 goal in ms at a crowd size.
double goalMs(long subscribers) { return subscribers == 500 ? 50 : subscribers == 2000 ? 100 : 0; }

// One client of the crowd: it reads the greeting, subscribes, and checks what
// comes; one that does not read stops after its first whole line.
struct Member {
    Member(uint16_t port, uint64_t step) : connection(port), steps(step, 2) {}  // text times may be a tick or two off
    Connection connection;
    bool reads = true;
    bool greeted = false;
    bool started = false;
    std::string pending;
    test::SampleStepCheck steps;
    test::TextStreamCheck check{&steps};
};

// N text subscribers of the stream, served by a few epoll threads.
class Crowd {
public:
    Crowd(uint16_t port, long size, uint64_t step, int threads) {
        for (int t = 0; t < threads; ++t) epolls_.push_back(::epoll_create1(EPOLL_CLOEXEC));
        for (int epoll : epolls_) threads_.emplace_back([this, epoll] { serve(epoll); });
        for (long i = 0; i < size && ok(); ++i) {
            members_.push_back(std::make_unique<Member>(port, step));
            Member& m = *members_.back();
            m.reads = i % 2 == 0;
            epoll_event event{EPOLLIN, {&m}};
            if (!m.connection.connected() || ::fcntl(m.connection.fd(), F_SETFL, O_NONBLOCK) != 0 ||
                ::epoll_ctl(epolls_[size_t(i) % epolls_.size()], EPOLL_CTL_ADD, m.connection.fd(), &event) != 0)
                fault("client " + std::to_string(i) + " did not connect: " + std::strerror(errno));
        }
    }
    ~Crowd() {
        stopping_ = true;
        for (std::thread& t : threads_) t.join();
        for (int epoll : epolls_) ::close(epoll);
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    bool ok() const { return !failed_.load(); }
    std::string fault() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return fault_;
    }
    // Waits (at most `timeout`) until every client has its first line.
    bool waitForAll(Clock::duration timeout) {
        for (const auto end = Clock::now() + timeout; ok() && started_.load() < members_.size();)
            if (Clock::now() > end) return false;
            else std::this_thread::sleep_for(10ms);
        return ok();
    }
    // Samples the readers received and the ones missing from their streams.
    uint64_t received() const { return received_.load(); }
    uint64_t lost() const { return lost_.load(); }

private:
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
        if (!m.greeted) {
            const size_t end = m.pending.find("\r\n");
            if (end == std::string::npos) return true;
            m.greeted = true;
            const std::string subscribe = "subs " + kCrowdPath + "\n";
            if (end + 2 != m.pending.size() || !m.connection.send(subscribe)) {
                fault("greeting \"" + printable(m.pending) + "\" or the subscription failed");
                return false;
            }
            m.pending.clear();
            return true;
        }
        const uint64_t received = m.steps.received(), lost = m.steps.lost();
        bool lines = false;
        m.pending.erase(0, m.check.feed(m.pending.data(), m.pending.size(), [&](const char*, size_t, bool isPath) {
            lines = true;
            if (isPath && std::find(kStreams.begin(), kStreams.end(), m.check.node()) == kStreams.end())
                fault("a stream beside demodulators 0 and 1: " + m.check.node());
        }));
        if (m.check.faults().count != 0) {
            fault("a broken line: " + m.check.faults().first);
            return false;
        }
        received_ += m.steps.received() - received;
        lost_ += m.steps.lost() - lost;
        if (lines && !m.started) {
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

// One crowd size with a server of its own: true when it ran through and met its goal.
bool runCrowd(const Options& options, long size, const std::string& directory) {
    const auto failed = [&](const std::string& why) {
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
        Crowd crowd(server.port(), size, uint64_t(114.0 * DemodDividerOfRate(rate)), options.threads);
        if (!crowd.waitForAll(std::chrono::seconds(30 + size / 50)))
            return failed(crowd.ok() ? "not every subscriber got its first line within its time" : crowd.fault());
        std::this_thread::sleep_for(1s);  // the crowd's sessions settle
        TextClient asker(server.port());
        if (!asker.connected()) return failed("the asking client did not connect");
        const std::string request = kAskedPath + " ?\n", answer = upper(kAskedPath) + ": ";
        std::vector<double> millis;
        const Snapshot before(pid, crowd);
        for (auto next = Clock::now(), end = next + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(options.seconds));
             next < end && crowd.ok(); next = std::max(next + kAskEvery, Clock::now())) {
            std::this_thread::sleep_until(next);
            const auto asking = Clock::now();
            double value = -1;
            if (!asker.send(request) ||
                !asker.receive([&](const std::string& b) { return textAnswer(b, answer, value); }, kAnswerWithin))
                return failed("no answer to the get of " + kAskedPath + " within 60 s, after " +
                              std::to_string(millis.size()) + " answered");
            if (value != 0) throw BadAnswer(kAskedPath + " answered " + std::to_string(value) + " instead of 0 (off)");
            millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asking).count());
        }
        const Snapshot after(pid, crowd);
        if (!crowd.ok()) return failed(crowd.fault());
        std::sort(millis.begin(), millis.end());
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
        if (goalMs(size) == 0) return true;
        std::printf("        goal at %ld subscribers: p99 %.1f ms < %.0f ms: %s\n", size, p99, goalMs(size),
                    p99 < goalMs(size) ? "PASS" : "FAIL");
        return p99 < goalMs(size);
    } catch (const BadAnswer& bad) {
        return failed(bad.what());
    }
}

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--subscribers") {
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
    return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: crowd_bench [--subscribers N,N...] [--rate HZ] [--seconds S] [--threads T]\n");
        return 2;
    }
    const rlim_t files = raiseOpenFileLimit();
    std::printf("DEV1000 demodulators 0 and 1 at %.1f samples/s each, half of each crowd never reads; a get of %s "
                "every %lld ms for %.1f s per crowd; open-file limit %llu (raised to the hard limit, and checked in "
                "the server)\n",
                DemodRateOfDivider(DemodDividerOfRate(options.rate)), kAskedPath.c_str(),
                (long long)std::chrono::milliseconds(kAskEvery).count(), options.seconds, (unsigned long long)files);
    std::printf("%6s  %-15s %5s %7s %7s %7s %9s %9s %10s %10s %11s %9s\n", "subs", "load 1/5/15 min", "gets", "p50 ms",
                "p99 ms", "max ms", "disp cpu", "srv cpu", "disp sw/s", "sess sw/s", "smp/s/rdr", "rdr lost");
    std::printf("        (cpu: CPU seconds per second of stream; sw/s: context switches per second; samples each reader "
                "received per second, and those missing from all readers' streams)\n");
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
