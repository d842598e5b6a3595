// Round trip of qvAPIGetValueD and qvAPISetValueD on the server's own node
// /QV/DEBUG/LEVEL through the client library: median and 99th percentile
// latency and requests per second, with 1 client and with 16 clients in
// parallel. Each phase is bounded in time and in requests.
//
//   client_roundtrip_bench [--port N] [--seconds S]
//
// Without --port the program starts its own qvServer (from the build tree, or
// the one QV_BUILD_DIR names) on a free loopback port and stops it at the
// end. The value written is the level the server already has, so the run
// changes nothing.
#include "ProcessSupport.h"
#include "qvAPI.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The process environment, copied into the spawned qvServer's environment with three variables
// replaced.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char* const kNode = "/qv/debug/level";
// Caps each client's loop, so each ClientResult vector holds at most 200000 timings even when the
// deadline is far off.
constexpr uint32_t kMaxRequestsPerClient = 200000;

// True when a bind succeeds (the port is free) or, with bindInstead false, when a connect succeeds
// (something listens there); the socket is closed either way.
bool loopbackPortOpen(uint16_t port, bool bindInstead) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = bindInstead ? ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                                : ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// qvServer of the build tree, on a free port, with its own instance name and
// temporary directory; stopped by a signal when the object goes.
class OwnServer {
public:
    OwnServer() {
        directory_ = tarnix::test::makeScratchFolder("qvbench");
        if (directory_.empty()) return;
        // Candidates stay in [20000, 31999], starting from the pid and stepping by 97 modulo
        // 12000. For example, pid 12345 gives 20345, then 20442 and 20539. Since 97 and 12000
        // share no factor, the 500 tries are all different ports.
        for (uint16_t candidate = uint16_t(20000 + ::getpid() % 12000), tries = 0; tries < 500;
             ++tries, candidate = uint16_t(20000 + (candidate - 20000 + 97) % 12000)) {
            if (loopbackPortOpen(candidate, true)) {
                port_ = candidate;
                break;
            }
        }
        // With no free port pid_ stays -1, so port() reports 0.
        if (port_ == 0) return;
        std::string program = tarnix::bench::buildDirectory() + "/src/server/qvServer";
        std::string portText = std::to_string(port_);
        // The three replaced variables come first; the loop below leaves out their inherited
        // copies, so each appears once.
        std::vector<std::string> environment{"QV_INSTANCE_NAME=qvbench-" + portText, "TMPDIR=" + directory_,
                                             "QV_INSTRUMENT_DIR=" + directory_ + "/instruments"};
        for (char** e = environ; *e; ++e) {
            if (std::strncmp(*e, "QV_INSTANCE_NAME=", 17) && std::strncmp(*e, "TMPDIR=", 7) &&
                std::strncmp(*e, "QV_INSTRUMENT_DIR=", 18))
                environment.push_back(*e);
        }
        std::vector<char*> envp, argv;
        // envp and argv point into these local strings, which live until posix_spawn has returned.
        for (std::string& e : environment) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::string portOption = "-p", endless = "--endless", yes = "true";
        // The argument list is: qvServer -p PORT --endless true.
        for (std::string* a : {&program, &portOption, &portText, &endless, &yes}) argv.push_back(&(*a)[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The server gets stdin from /dev/null, and its stdout and stderr both go to server.out in
        // the scratch folder.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const std::string log = directory_ + "/server.out";
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // When the spawn fails, pid_ is -1, so port() gives 0 and the destructor sends no signal.
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Waits at most 1000 × 10 ms = 10 s for the port to accept a connection. port() still
        // reports the port after this wait even if none was ever accepted.
        for (int i = 0; i < 1000 && pid_ > 0 && !loopbackPortOpen(port_, false); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~OwnServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            // Gives the server 500 × 10 ms = 5 s to exit on SIGTERM. Then SIGKILL and a blocking
            // waitpid make sure it is gone and reaped.
            for (int i = 0; i < 500 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (!directory_.empty()) std::system(("rm -rf '" + directory_ + "'").c_str());
    }
    OwnServer(const OwnServer&) = delete;
    OwnServer& operator=(const OwnServer&) = delete;

    // 0 means no server was started; main reports that and exits with 1.
    uint16_t port() const { return pid_ > 0 ? port_ : 0; }

private:
    std::string directory_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// One client's timings in microseconds, one get and one set per loop pass, and the status that
// ended its loop.
struct ClientResult {
    std::vector<double> getMicros;
    std::vector<double> setMicros;
    QV_STATUS failure = QV_NO_ERROR;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void runClient(uint16_t port, Clock::time_point end, std::atomic<int>& ready, ClientResult& result) {
    QvHandle* handle = nullptr;
    double level = 0.0;
    QV_STATUS st = qvAPIInit(&handle);
    if (st == QV_NO_ERROR) st = qvAPIConnect(handle, "127.0.0.1", port);
    // This first get is not timed: it learns the current level, so that every set writes the same
    // value back.
    if (st == QV_NO_ERROR) st = qvAPIGetValueD(handle, kNode, &level);
    ready.fetch_add(1);
    // The loop ends on the first error, at the request cap, or at the deadline. The deadline is
    // checked only between passes, so the last pass may finish after it.
    for (uint32_t i = 0; st == QV_NO_ERROR && i < kMaxRequestsPerClient && Clock::now() < end; ++i) {
        const auto t0 = Clock::now();
        st = qvAPIGetValueD(handle, kNode, &level);
        const auto t1 = Clock::now();
        if (st == QV_NO_ERROR) st = qvAPISetValueD(handle, kNode, level);
        const auto t2 = Clock::now();
        result.getMicros.push_back(micros(t1 - t0));
        result.setMicros.push_back(micros(t2 - t1));
    }
    result.failure = st;
    if (handle) qvAPIDestroy(handle);
}

// Nearest-rank percentile at index round(p·(n−1)). For n = 200 and p = 0.99, 0.99·199 + 0.5 =
// 197.51, giving index 197. Taking values by copy lets nth_element reorder it without touching the
// caller's vector.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    const size_t at = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    std::nth_element(values.begin(), values.begin() + long(at), values.end());
    return values[at];
}

bool runPhase(uint16_t port, int clients, double seconds) {
    std::vector<ClientResult> results(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    const auto start = Clock::now();
    // One deadline shared by every client of the phase.
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(runClient, port, end, std::ref(ready), std::ref(results[size_t(i)]));
    for (std::thread& t : threads) t.join();
    // elapsed runs from before the threads start until all are joined, so it includes each
    // client's connect and first get.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> gets, sets;
    bool ok = true;
    for (const ClientResult& r : results) {
        gets.insert(gets.end(), r.getMicros.begin(), r.getMicros.end());
        sets.insert(sets.end(), r.setMicros.begin(), r.setMicros.end());
        if (r.failure != QV_NO_ERROR) {
            const char* text = "";
            qvAPIGetError(r.failure, &text, nullptr);
            std::printf("  a client failed: 0x%04x %s\n", r.failure, text);
            ok = false;
        }
    }
    // Both gets and sets count as requests; with 1 client, requests per second is twice the round
    // trips per second.
    const double requests = double(gets.size() + sets.size());
    std::printf("%2d client%s  GetValueD median %8.1f us  p99 %8.1f us | SetValueD median %8.1f us  p99 %8.1f us | "
                "%9.0f requests/s (%zu requests in %.2f s)\n",
                clients, clients == 1 ? " " : "s", percentile(gets, 0.5), percentile(gets, 0.99),
                percentile(sets, 0.5), percentile(sets, 0.99), requests / elapsed, size_t(requests), elapsed);
    // A phase fails when any client ended with an error or when no get was timed at all.
    return ok && !gets.empty();
}

}  // namespace

int main(int argc, char** argv) {
    uint16_t port = 0;
    double seconds = 3.0;
    // Options come in name-value pairs; unknown names and a trailing unpaired argument are
    // ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) port = uint16_t(std::atoi(argv[i + 1]));
        // The value is clamped to [0.1, 60]: "--seconds 100" gives 60, and a non-number gives
        // atof's 0, hence 0.1.
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::min(60.0, std::max(0.1, std::atof(argv[i + 1])));
    }
    std::unique_ptr<OwnServer> server;
    // A port of 0, whether not given or not a number, means the program starts and owns its
    // server.
    if (port == 0) {
        server = std::make_unique<OwnServer>();
        port = server->port();
        if (port == 0) {
            std::fprintf(stderr, "could not start qvServer from %s\n", tarnix::bench::buildDirectory().c_str());
            return 1;
        }
    }
    std::printf("qvAPIGetValueD / qvAPISetValueD on %s, 127.0.0.1:%u, %.1f s per phase\n", kNode, port, seconds);
    bool ok = runPhase(port, 1, seconds);
    // runPhase is called before `&& ok`, so the 16-client phase runs even when the first phase
    // failed.
    ok = runPhase(port, 16, seconds) && ok;
    return ok ? 0 : 1;
}
