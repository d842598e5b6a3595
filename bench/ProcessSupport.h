#pragma once
// The real programs for benchmarks that start them: a child process with its
// output in a file, a text-protocol client, binary-protocol requests, a free
// loopback port, and what /proc tells of a process (CPU time, context
// switches, threads, the open-file limit) and of the machine's load.
#include "core/component/WorkerPool.h"
#include "support/ScratchFolder.h"
#include "wire/BinaryWire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef QV_BENCH_BUILD_DIR
#define QV_BENCH_BUILD_DIR "."
#endif

namespace tarnix {
namespace bench {

using Clock = std::chrono::steady_clock;

// The build tree whose programs a benchmark starts: QV_BUILD_DIR from the
// environment (to measure another build side by side), else this one.
inline std::string buildDirectory() {
    const char* dir = std::getenv("QV_BUILD_DIR");
    return dir && *dir ? dir : QV_BENCH_BUILD_DIR;
}

// A child program with its output in a file and its standard input a pipe;
// ended by a signal or by what it reads.
class ChildProcess {
public:
    // `descriptorLimit`: the child's limit of open descriptors, soft and hard
    // as `prlimit --nofile` sets it (a server raises its soft limit to the
    // hard one), 0: this process's.
    ChildProcess(std::vector<std::string> arguments, const std::vector<std::string>& environment,
                 const std::string& log, rlim_t descriptorLimit = 0) {
        rlimit limit{};
        const bool limited = descriptorLimit != 0 && ::getrlimit(RLIMIT_NOFILE, &limit) == 0;
        if (limited) limit.rlim_cur = limit.rlim_max = std::min(descriptorLimit, limit.rlim_max);
        std::vector<char*> argv, envp;
        for (std::string& a : arguments) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::vector<std::string> env = environment;
        for (char** e = environ; *e; ++e) env.push_back(*e);  // the first definition of a name wins
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int input[2] = {-1, -1};
        if (::pipe2(input, O_CLOEXEC) != 0) {
            ::close(out);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (limited) ::setrlimit(RLIMIT_NOFILE, &limit);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out);
        ::close(input[0]);
        input_ = input[1];
    }
    ~ChildProcess() {
        end(SIGTERM);
        if (input_ >= 0) ::close(input_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Signals the child and waits up to 5 s for it to end, then kills it.
    void end(int signal) {
        if (pid_ > 0) ::kill(pid_, signal);
        waitForExit(std::chrono::seconds(5));
    }
    // Waits up to `timeout` for the child to end, then kills it: its wait
    // status (-1 when it had ended before).
    int waitForExit(Clock::duration timeout) {
        if (pid_ <= 0) return -1;
        int status = 0;
        pid_t ended = 0;
        for (const auto end = Clock::now() + timeout;
             (ended = ::wait4(pid_, &status, WNOHANG, &usage_)) == 0 && Clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ended <= 0) {
            ::kill(pid_, SIGKILL);
            ::wait4(pid_, &status, 0, &usage_);
        }
        pid_ = -1;
        return status;
    }
    // Writes `bytes` to the child's standard input (a child that has ended
    // raises SIGPIPE: a program that writes ignores it).
    bool input(const std::string& bytes) {
        return input_ >= 0 && ::write(input_, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    }
    // User and system CPU seconds of the whole child, its ended threads
    // included, once it has ended (0 before).
    double cpuSecondsUsed() const {
        return double(usage_.ru_utime.tv_sec + usage_.ru_stime.tv_sec) +
               double(usage_.ru_utime.tv_usec + usage_.ru_stime.tv_usec) / 1e6;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    rusage usage_{};
};

// A blocking loopback TCP connection (no send delay) with a receive buffer.
class Connection {
public:
    // Not inherited by the programs started meanwhile: one of them would keep
    // the connection, and its session in the server, open after it was closed.
    explicit Connection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Receives until `complete(buffer)` gives the length of a whole answer;
    // that much is then consumed. False on a closed connection or at the
    // time-out.
    template <typename Complete>
    bool receive(Complete&& complete, Clock::duration timeout = std::chrono::seconds(5)) {
        const auto end = Clock::now() + timeout;
        for (;;) {
            const size_t whole = complete(buffer_);
            if (whole != 0) {
                buffer_.erase(0, whole);
                return true;
            }
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer_.append(chunk, size_t(n));
        }
    }
    void clear() { buffer_.clear(); }

private:
    int fd_;
    bool connected_ = false;
    std::string buffer_;
};

// A text-protocol connection on the loopback address that has read the
// greeting.
class TextClient : public Connection {
public:
    explicit TextClient(uint16_t port) : Connection(port) {
        greeted_ = Connection::connected() && waitFor("\r\n", std::chrono::seconds(5));
        clear();
    }

    bool connected() const { return greeted_; }
    // Reads until `wanted` has arrived; what came up to its end is consumed.
    bool waitFor(const std::string& wanted, Clock::duration timeout) {
        return waitForAll(std::vector<std::string>{wanted}, timeout);
    }
    // Reads until each of `wanted` has arrived, in any order; what came up to
    // the end of the last one is consumed.
    bool waitForAll(const std::vector<std::string>& wanted, Clock::duration timeout) {
        return receive(
            [&](const std::string& text) -> size_t {
                size_t consumed = 0;
                for (const std::string& w : wanted) {
                    const size_t at = text.find(w);
                    if (at == std::string::npos) return 0;
                    consumed = std::max(consumed, at + w.size());
                }
                return consumed;
            },
            timeout);
    }

private:
    bool greeted_ = false;
};

// On a connection that has not read the greeting yet: reads it, switches to
// the binary protocol and reads the hello. False when a step fails.
inline bool switchToBinary(Connection& connection) {
    return connection.receive([](const std::string& b) {
        const size_t at = b.find("\r\n");
        return at == std::string::npos ? 0 : at + 2;
    }) && connection.send("proto bin\n") &&
           connection.receive([](const std::string& b) { return b.size() >= wire::kHelloSize ? wire::kHelloSize : 0; });
}

// A binary request of `type` whose body is `path` alone (a get, a subscribe).
inline std::string binaryPathRequest(uint16_t type, const std::string& path, uint16_t sequenceId) {
    std::string request(wire::kHeaderSize + wire::pathFieldSize(uint16_t(path.size())), '\0');
    auto* p = reinterpret_cast<uint8_t*>(&request[0]);
    wire::encodeHeader(p, type, uint32_t(request.size()), sequenceId);
    wire::encodePathField(p + wire::kHeaderSize, path.data(), uint16_t(path.size()));
    return request;
}

// A binary get request of `path`.
inline std::string binaryGetRequest(const std::string& path, uint16_t sequenceId) {
    return binaryPathRequest(wire::MSG_GET_VALUE, path, sequenceId);
}

// The items of a comma-separated list ("a,b,c").
inline std::vector<std::string> commaList(const std::string& text) {
    std::vector<std::string> items;
    for (size_t at = 0; at <= text.size();) {
        const size_t comma = std::min(text.find(',', at), text.size());
        items.push_back(text.substr(at, comma - at));
        at = comma + 1;
    }
    return items;
}

// The value at fraction p (0 to 1) of sorted values; 0 when there are none.
inline double percentile(const std::vector<double>& sorted, double p) {
    return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, size_t(p * double(sorted.size())))];
}

// Whether nothing holds the loopback port now.
inline bool portFree(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// A loopback port below the ephemeral range that nothing held a moment ago; 0
// when none was found.
inline uint16_t freeLoopbackPort() {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const uint16_t port = uint16_t(20000 + random() % 12768);
        if (portFree(port)) return port;
    }
    return 0;
}

// User and system CPU seconds of a process, all its threads; -1 when unknown.
inline double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1.0;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // After the name: state (3) ... utime (14), stime (15).
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) user = std::stoull(field);
        if (number == 15) system = std::stoull(field);
    }
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

// The name of a thread (its folder below /proc/<pid>/task).
inline std::string threadName(const std::string& thread) {
    std::ifstream comm(thread + "/comm");
    std::string text;
    std::getline(comm, text);
    return text;
}

// Sums a number of each thread of a process (with a `name`, of the threads so
// named only): `read` gets the path of a thread's folder below /proc/<pid>/task.
template <class Read>
uint64_t sumOverThreads(pid_t pid, Read read, const std::string& name = std::string()) {
    uint64_t total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string thread = tasks + "/" + entry->d_name;
        if (entry->d_name[0] != '.' && (name.empty() || threadName(thread) == name)) total += read(thread);
    }
    ::closedir(dir);
    return total;
}

// Context switches of the process's threads so far (with a `name`, of the
// threads so named): those where a thread waited (voluntary) and those where
// the scheduler took its CPU away.
struct ContextSwitches {
    uint64_t voluntary = 0;
    uint64_t involuntary = 0;
    uint64_t total() const { return voluntary + involuntary; }
};
// Context switches of one thread so far (`thread`: its folder below
// /proc/<pid>/task).
inline ContextSwitches threadSwitchCounts(const std::string& thread) {
    ContextSwitches counts;
    std::ifstream status(thread + "/status");
    for (std::string line; std::getline(status, line);) {
        const auto value = [&] { return std::stoull(line.substr(line.find(':') + 1)); };
        if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) counts.voluntary += value();
        if (line.compare(0, 27, "nonvoluntary_ctxt_switches:") == 0) counts.involuntary += value();
    }
    return counts;
}
inline ContextSwitches contextSwitchCounts(pid_t pid, const std::string& name = std::string()) {
    ContextSwitches counts;
    sumOverThreads(
        pid,
        [&](const std::string& thread) {
            const ContextSwitches own = threadSwitchCounts(thread);
            counts.voluntary += own.voluntary;
            counts.involuntary += own.involuntary;
            return 0;
        },
        name);
    return counts;
}

// All context switches of the process's threads so far (a hint of how often
// its threads wake).
inline uint64_t contextSwitches(pid_t pid) { return contextSwitchCounts(pid).total(); }

// Seconds on a CPU of the process's threads so far (with a `name`, of the
// threads so named), from the scheduler's own count: finer than the clock
// ticks of cpuSeconds.
inline double runSeconds(pid_t pid, const std::string& name = std::string()) {
    return double(sumOverThreads(
               pid,
               [](const std::string& thread) {
                   std::ifstream schedstat(thread + "/schedstat");
                   uint64_t nanos = 0;
                   return (schedstat >> nanos) ? nanos : uint64_t(0);
               },
               name)) /
           1e9;
}

// What the scheduler counted of one thread so far (its schedstat): nanoseconds
// on a CPU, and how often it was put on one: a wake-up after each sleep, and a
// return after each time it was preempted.
struct ThreadRuns {
    std::string name;
    uint64_t nanos = 0;
    uint64_t runs = 0;
};

// The scheduler's counts of each thread of the process now, by thread id.
inline std::map<pid_t, ThreadRuns> threadRuns(pid_t pid) {
    std::map<pid_t, ThreadRuns> threads;
    sumOverThreads(pid, [&](const std::string& thread) {
        ThreadRuns counted;
        uint64_t waited = 0;
        std::ifstream schedstat(thread + "/schedstat");
        if (!(schedstat >> counted.nanos >> waited >> counted.runs)) return 0;
        counted.name = threadName(thread);
        threads[pid_t(std::atol(thread.substr(thread.rfind('/') + 1).c_str()))] = counted;
        return 0;
    });
    return threads;
}

// Threads of the process now, less those that wait idle for the server's
// next session (they end on their own a moment later): what the process
// runs for the work at hand.
inline int threadCount(pid_t pid) {
    return int(sumOverThreads(
        pid, [](const std::string& thread) { return threadName(thread) == WorkerPool::kIdleName ? 0 : 1; }));
}

// Ids of the process's threads with this name.
inline std::vector<pid_t> threadsNamed(pid_t pid, const std::string& name) {
    std::vector<pid_t> found;
    sumOverThreads(
        pid,
        [&](const std::string& thread) {
            found.push_back(pid_t(std::atol(thread.substr(thread.rfind('/') + 1).c_str())));
            return 0;
        },
        name);
    std::sort(found.begin(), found.end());
    return found;
}

// Waits (at most 3 s) until the server runs no more than `sessions` session
// threads: a thread that ends while something is measured takes its CPU time
// and context switches with it.
inline void waitForSessions(pid_t server, size_t sessions) {
    for (const auto end = Clock::now() + std::chrono::seconds(3);
         Clock::now() < end && threadsNamed(server, "Session").size() > sessions;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Open descriptors of the process now.
inline int descriptorCount(pid_t pid) {
    int count = 0;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

// Raises this process's limit of open descriptors to its hard limit (programs
// it starts inherit it): the limit now.
inline rlim_t raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// The limit of open descriptors a process runs with ("Max open files" in
// /proc/<pid>/limits); -1 when it cannot be read.
inline long openFileLimit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);)
        if (line.compare(0, 14, "Max open files") == 0) return std::atol(line.c_str() + 14);
    return -1;
}

// VmRSS of the process in KiB; -1 when it cannot be read.
inline long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The machine's CPU time from /proc/stat, all CPUs: everything, what the
// hypervisor gave to other machines (steal), and what was idle. A virtual
// machine's neighbours take CPUs for milliseconds at a time; a row measured
// meanwhile is slower for it, which its steal share tells. How busy the CPUs
// were tells whether a figure of an idle program was taken on a quiet machine.
class StealShare {
public:
    StealShare() : start_(read()) {}
    // The share of the CPU time since construction that was stolen, in percent;
    // -1 when /proc/stat cannot be read.
    double percent() const {
        const Times now = read();
        if (now.total <= start_.total) return -1.0;
        return 100.0 * double(now.steal - start_.steal) / double(now.total - start_.total);
    }
    // The share of the CPU time since construction that the CPUs were not
    // idle, in percent of all CPUs; -1 when /proc/stat cannot be read.
    double busyPercent() const {
        const Times now = read();
        if (now.total <= start_.total) return -1.0;
        return 100.0 - 100.0 * double(now.idle - start_.idle) / double(now.total - start_.total);
    }

private:
    struct Times {
        unsigned long long total = 0;
        unsigned long long steal = 0;
        unsigned long long idle = 0;
    };
    static Times read() {
        std::ifstream in("/proc/stat");
        std::string label;
        in >> label;
        Times times;
        if (label != "cpu") return times;
        // user nice system idle iowait irq softirq steal (guest time is in user).
        for (int field = 1; field <= 8; ++field) {
            unsigned long long value = 0;
            if (!(in >> value)) return Times();
            times.total += value;
            if (field == 8) times.steal = value;
            if (field == 4 || field == 5) times.idle += value;
        }
        return times;
    }
    Times start_;
};

// The machine's load averages over 1, 5 and 15 minutes.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Whether a program of this name is on the PATH.
inline bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    for (std::string rest = path ? path : ""; !rest.empty();) {
        const size_t colon = std::min(rest.find(':'), rest.size());
        struct stat s {};
        if (::stat((rest.substr(0, colon) + "/" + program).c_str(), &s) == 0) return true;
        rest = colon < rest.size() ? rest.substr(colon + 1) : std::string();
    }
    return false;
}

// Prints the last lines of a program's output file, for a program that failed.
inline void printTail(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::printf("  last lines of %s:\n", file.c_str());
    for (size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i)
        std::printf("    %s\n", lines[i].c_str());
}

// Runs `run(folder)` with a new folder under the temporary folder for the
// programs' files, and removes the folder after: the status `run` returns (1
// when no folder could be made).
template <class Run>
int inScratchFolder(const std::string& name, Run run) {
    const std::string folder = test::makeScratchFolder(name);
    if (folder.empty()) return 1;
    const int status = run(folder);
    std::system(("rm -rf '" + folder + "'").c_str());
    return status;
}

// qvServer of the build tree on a free port, with its instrument folder and
// log files in `directory`, and a text client subscribed to its tree changes.
// It ends at a key on its standard input, or with its ChildProcess.
class ServerUnderTest {
public:
    // `descriptorLimit`: the server's limit of open descriptors (0: this process's).
    ServerUnderTest(const std::string& directory, const std::string& name, rlim_t descriptorLimit = 0)
        : directory_(directory), instruments_(directory + "/instruments"), port_(freeLoopbackPort()) {
        ::mkdir(instruments_.c_str(), 0700);
        server_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{buildDirectory() + "/src/server/qvServer", "-p", std::to_string(port_),
                                     "--endless", "false"},
            std::vector<std::string>{"QV_INSTANCE_NAME=" + name + "-" + std::to_string(port_), "TMPDIR=" + directory,
                                     "QV_INSTRUMENT_DIR=" + instruments_},
            directory + "/server.out", descriptorLimit);
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end && !ready()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            trees_ = std::make_unique<TextClient>(port_);
        }
        // An instrument plugged in before the subscription holds would be
        // announced to nobody; the server's own tree may not be made yet when
        // its port takes the first connection.
        bool subscribed = false;
        while (ready() && !(subscribed = subscribeToTrees()) && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!subscribed) trees_.reset();
    }

    bool ready() const { return trees_ && trees_->connected(); }
    uint16_t port() const { return port_; }
    pid_t pid() const { return server_->pid(); }
    const std::string& instruments() const { return instruments_; }
    TextClient& trees() { return *trees_; }
    // Ends the client that waited for the tree changes.
    void dropTreesClient() { trees_.reset(); }
    // The tree changes told to that client since the plug-ins it waited for
    // and the last call ("add DEV1000", "remove DEV1001"), taking what comes
    // until nothing has come for `quiet`; none once the client was dropped.
    std::vector<std::string> treeChanges(Clock::duration quiet) {
        std::vector<std::string> changes;
        const std::string head = "/QV/TREES: ";
        while (ready() && trees_->receive(
                              [&](const std::string& text) -> size_t {
                                  const size_t end = text.find('\n');
                                  if (end == std::string::npos) return 0;
                                  std::string line = text.substr(0, end);
                                  if (!line.empty() && line.back() == '\r') line.pop_back();
                                  changes.push_back(line.compare(0, head.size(), head) == 0 ? line.substr(head.size())
                                                                                            : line);
                                  return end + 1;
                              },
                              quiet)) {
        }
        return changes;
    }
    // Ends the server the way its user does, with a key: its wait status
    // (killed when it has not ended within 20 s).
    int quit() {
        server_->input("q");
        return server_->waitForExit(std::chrono::seconds(20));
    }
    // The server's CPU seconds, once it has ended.
    double cpuSecondsUsed() const { return server_->cpuSecondsUsed(); }

    // Plugs in a simulated instrument (FPGA running) and waits until the
    // server announces it; null when it does not within 30 s.
    std::unique_ptr<ChildProcess> plug(uint32_t serial, const std::vector<std::string>& options = {}) {
        std::vector<std::string> arguments{buildDirectory() + "/sim/lq3sim", "--dir", instruments_, "--serial",
                                           std::to_string(serial), "--running"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        auto simulator = std::make_unique<ChildProcess>(arguments, std::vector<std::string>{},
                                                        directory_ + "/lq3sim-" + std::to_string(serial) + ".out");
        if (!ready() || !trees_->waitFor("/QV/TREES: add DEV" + std::to_string(serial), std::chrono::seconds(30)))
            return nullptr;
        return simulator;
    }

private:
    // Asks for the tree changes; true once the subscription holds, which the
    // answer of a pwd behind it tells: the empty line of the root alone, with
    // no error line before it.
    bool subscribeToTrees() {
        bool refused = false;
        const bool answered =
            trees_->send("subs /qv/trees\npwd\n") && trees_->receive([&](const std::string& text) -> size_t {
                if (text.compare(0, 1, "\n") == 0) return 1;
                const size_t end = text.find("\n\n");
                refused = end != std::string::npos;
                return refused ? end + 2 : 0;
            });
        return answered && !refused;
    }

    std::string directory_;
    std::string instruments_;
    uint16_t port_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<TextClient> trees_;
};

}  // namespace bench
}  // namespace tarnix
