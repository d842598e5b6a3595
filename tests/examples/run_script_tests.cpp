// run.sh as its users meet it: it runs qvServer with a simulated instrument,
// ends both on Ctrl-C, Ctrl-\, SIGTERM and SIGHUP, names them to end when it
// was killed and is started again, and starts no simulator for a server that
// does not serve (its help, a bad command line). The script runs
// from a folder of its own: a link to it, stand-ins for the steps that
// install packages and build (this build's programs are there already), and
// this build's qvServer and lq3sim behind wrappers that note their process ids.
#include "server/TextServerProcess.h"
#include "support/ScratchFolder.h"
#include "support/ThreadState.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tarnix {
namespace {

using namespace std::chrono_literals;

// A start on a loaded machine may take a while; an end is a matter of signals.
constexpr auto kStartDeadline = 60s;
constexpr auto kEndDeadline = 10s;

void writeScript(const std::string& path, const std::string& text) {
    std::ofstream(path) << "#!/bin/sh\n" << text;
    ::chmod(path.c_str(), 0755);
}

// A process that has not ended (a zombie has).
bool alive(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
    std::string pidField, name, state;
    return status >> pidField >> name >> state && state != "Z";
}

class RunScript : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = test::makeScratchFolder("run-script");
        ASSERT_FALSE(folder_.empty());
        for (const char* sub : {"/scripts", "/build", "/build/src", "/build/src/server", "/build/sim", "/tmp"})
            ASSERT_EQ(::mkdir((folder_ + sub).c_str(), 0755), 0) << sub;
        ASSERT_EQ(::symlink(QV_SOURCE_DIR "/run.sh", (folder_ + "/run.sh").c_str()), 0);
        writeScript(folder_ + "/scripts/install-deps.sh", "exit 0\n");
        writeScript(folder_ + "/scripts/build.sh", "exit 0\n");
        for (const std::string program : {"src/server/qvServer", "sim/lq3sim"}) {
            const std::string name = program.substr(program.rfind('/') + 1);
            writeScript(folder_ + "/build/" + program,
                        "echo $$ > '" + folder_ + "/" + name + ".pid'\nexec '" + test::buildDirectory() + "/" + program + "' \"$@\"\n");
        }
    }

    void TearDown() override {
        endScript();
        std::system(("rm -rf '" + folder_ + "'").c_str());
    }

    // Ends the script and whatever it started: a script that a signal ended
    // at once leaves its programs behind, still in its process group.
    void endScript() {
        if (script_ > 0) {
            ::kill(-script_, SIGKILL);
            ::waitpid(script_, nullptr, 0);
        }
        for (const char* program : {"qvServer", "lq3sim"}) {
            const pid_t pid = pidOf(program);
            if (pid > 0 && group_ > 0 && ::getpgid(pid) == group_) ::kill(pid, SIGKILL);
        }
        script_ = -1;
    }

    // Starts ./run.sh in a process group of its own, as a terminal starts a
    // command, with a temporary folder and an instance name of its own.
    // Unless `beside`, whatever the last one started is ended first.
    void start(const std::vector<std::string>& arguments, bool beside = false) {
        if (!beside) endScript();
        for (const char* program : {"qvServer", "lq3sim"}) ::unlink((folder_ + "/" + program + ".pid").c_str());
        std::vector<std::string> words{folder_ + "/run.sh"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environment{"TMPDIR=" + folder_ + "/tmp",
                                             "QV_INSTANCE_NAME=run-script-" + std::to_string(::getpid()) + "-" +
                                                 folder_.substr(folder_.rfind('-') + 1)};
        for (char** entry = environ; *entry; ++entry) {
            const std::string text(*entry);
            if (text.rfind("TMPDIR=", 0) != 0 && text.rfind("QV_INSTANCE_NAME=", 0) != 0) environment.push_back(text);
        }
        std::vector<char*> argv, envp;
        for (std::string& word : words) argv.push_back(&word[0]);
        argv.push_back(nullptr);
        for (std::string& entry : environment) envp.push_back(&entry[0]);
        envp.push_back(nullptr);

        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, (folder_ + "/output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
        const int failed = ::posix_spawn(&script_, argv[0], &files, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attributes);
        if (failed != 0) {
            script_ = -1;
            FAIL() << "cannot start run.sh";
        }
        group_ = script_;
    }

    // The script's exit code (128 + n after signal n), -1 while it runs on.
    int waitForScript(std::chrono::milliseconds deadline) {
        int status = 0;
        if (!test::waitUntil([&] { return ::waitpid(script_, &status, WNOHANG) == script_; }, deadline)) return -1;
        script_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The process id the wrapper of `program` noted, 0 while it has not run.
    pid_t pidOf(const std::string& program) const {
        std::ifstream file(folder_ + "/" + program + ".pid");
        pid_t pid = 0;
        return file >> pid ? pid : 0;
    }

    std::string output() const {
        std::ifstream file(folder_ + "/output");
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    std::string simulatorSocket() const { return folder_ + "/tmp/lq3-instruments/lq3-1234.sock"; }

    // Starts ./run.sh on a free port and waits until its server listens, its
    // simulator is plugged in and the script waits for the server; their
    // process ids. Until it waits, the script may not have noted the
    // simulator it started (a busy machine can hold it up between the two),
    // and a signal then would leave the simulator running.
    void startServing(pid_t& server, pid_t& simulator) {
        const uint16_t port = test::freePort();
        start({"-p", std::to_string(port)});
        ASSERT_TRUE(test::waitUntil(
            [&] {
                return pidOf("qvServer") && test::listensOn(pidOf("qvServer"), port) && exists(simulatorSocket()) &&
                       scriptWaits();
            },
            kStartDeadline))
            << output();
        server = pidOf("qvServer");
        simulator = pidOf("lq3sim");
        ASSERT_NE(simulator, 0) << output();
    }
    bool exists(const std::string& path) const { return ::access(path.c_str(), F_OK) == 0; }
    // Whether the script sleeps in a wait for a child (the shell's wait
    // builtin waits for a signal, that of a foreground command in wait4).
    bool scriptWaits() const {
        const long call = test::sleepingCall("/proc/" + std::to_string(script_));
        return call == SYS_wait4 || call == SYS_rt_sigsuspend;
    }

    std::string folder_;
    pid_t script_ = -1;
    pid_t group_ = -1;
};

struct Ending {
    const char* name;
    int signal;
    bool toTheGroup;  // as a terminal's Ctrl-C, to every process of the group
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class RunScriptEnding : public RunScript, public ::testing::WithParamInterface<Ending> {};

TEST_P(RunScriptEnding, EndsTheServerAndItsSimulator) {
    const Ending& ending = GetParam();
    pid_t server = 0, simulator = 0;
    ASSERT_NO_FATAL_FAILURE(startServing(server, simulator));

    ASSERT_EQ(::kill(ending.toTheGroup ? -script_ : script_, ending.signal), 0);
    EXPECT_EQ(waitForScript(kEndDeadline), 128 + ending.signal) << output();
    EXPECT_TRUE(test::waitUntil([&] { return !alive(server) && !alive(simulator); }, kEndDeadline))
        << "qvServer " << (alive(server) ? "runs" : "ended") << ", lq3sim " << (alive(simulator) ? "runs" : "ended");
    EXPECT_FALSE(exists(simulatorSocket()));
}

INSTANTIATE_TEST_SUITE_P(Signals, RunScriptEnding,
                         ::testing::Values(Ending{"CtrlC", SIGINT, true}, Ending{"CtrlBackslash", SIGQUIT, true},
                                           Ending{"SIGTERM", SIGTERM, false}, Ending{"SIGHUP", SIGHUP, false}),
                         [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

// kill -9 ends the script alone: its server and simulator run on, and the
// next run.sh starts nothing and names them to end.
TEST_F(RunScript, OneThatWasKilledLeavesItsProgramsWhichTheNextOneNamesToEnd) {
    pid_t server = 0, simulator = 0;
    ASSERT_NO_FATAL_FAILURE(startServing(server, simulator));
    // Whatever happens below, they do not outlive the test.
    const std::shared_ptr<void> ended(nullptr, [&](void*) {
        for (const pid_t pid : {server, simulator}) ::kill(pid, SIGKILL);
    });
    ASSERT_EQ(::kill(script_, SIGKILL), 0);
    EXPECT_EQ(waitForScript(kEndDeadline), 128 + SIGKILL);
    EXPECT_TRUE(alive(server) && alive(simulator));

    start({"-p", std::to_string(test::freePort())}, true);
    EXPECT_EQ(waitForScript(kStartDeadline), 1) << output();
    const std::string told = output();
    for (const pid_t pid : {server, simulator}) {
        EXPECT_NE(told.find("process id " + std::to_string(pid) + ")"), std::string::npos) << told;
        EXPECT_NE(told.find("kill " + std::to_string(pid) + " "), std::string::npos) << told;
    }
    EXPECT_NE(told.find("Nothing was started."), std::string::npos) << told;
    EXPECT_EQ(pidOf("qvServer"), 0) << "a second server was started";
    EXPECT_EQ(pidOf("lq3sim"), 0) << "a second simulator was started";

    // As named: kill ends each.
    for (const pid_t pid : {server, simulator}) ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(test::waitUntil([&] { return !alive(server) && !alive(simulator); }, kEndDeadline));
}

TEST_F(RunScript, AServerThatDoesNotServeRunsWithoutASimulator) {
    const struct {
        std::vector<std::string> arguments;
        int exitCode;
        const char* told;
    } cases[] = {{{"-h"}, 0, "Produce help message"},
                 {{"--help"}, 0, "Produce help message"},
                 {{"--unknown-option"}, 1, "qvServer: unrecognised option '--unknown-option'"}};
    for (const auto& c : cases) {
        start(c.arguments);
        EXPECT_EQ(waitForScript(kStartDeadline), c.exitCode) << c.arguments[0] << "\n" << output();
        EXPECT_NE(output().find(c.told), std::string::npos) << c.arguments[0] << "\n" << output();
        EXPECT_NE(pidOf("qvServer"), 0) << c.arguments[0];
        EXPECT_EQ(pidOf("lq3sim"), 0) << c.arguments[0] << ": a simulator was started";
        EXPECT_FALSE(exists(simulatorSocket())) << c.arguments[0];
    }
}

}  // namespace
}  // namespace tarnix
