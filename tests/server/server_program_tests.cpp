// The qvServer program itself: command line, exit codes, the single
// instance, the QV tree over TCP in the text protocol, and a load test.
#include "ServerStart.h"
#include "core/component/WorkerPool.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using test::ServerProcess;
using test::TestClient;
using test::waitUntil;
using test::startServer;

const std::string kVersionLine = "qvServer V12.08 revision 17045/Linux\n";
const std::string kStars = "**********************************************";

bool portFree(uint16_t port) {
    platform::Socket probe = platform::createTcpSocket();
    platform::setReuseAddress(probe.get(), true);
    return platform::bindIPv4(probe.get(), port, false);
}

// Standard output without the line about the log directory.
std::string programOutput(const ServerProcess& server) {
    std::string out = server.out();
    if (out.rfind("Will log to directory '", 0) == 0) out.erase(0, out.find('\n') + 1);
    return out;
}

TEST(Program, HelpPrintsTheVersionAndTheTableAndStartsNothing) {
    const uint16_t port = test::freePort();
    ServerProcess server({"-h", "-p", std::to_string(port)});
    // Its folder is the test program's temporary folder's, as every test's.
    EXPECT_EQ(server.directory().rfind(std::string(std::getenv("TMPDIR")) + "/qvserver-test-", 0), 0u)
        << server.directory();
    EXPECT_EQ(server.waitForExit(), 0) << server.err();
    const std::string out = programOutput(server);
    EXPECT_EQ(out.rfind(kVersionLine + "Options:\n", 0), 0u) << out;
    EXPECT_NE(out.find("Produce help message"), std::string::npos);
    // Below the table: the environment, where the logs go, how to stop.
    const size_t below = out.find("\nEnvironment:\n");
    ASSERT_NE(below, std::string::npos) << out;
    EXPECT_GT(below, out.find("Set the debug level")) << out;
    for (const char* told : {"QV_INSTRUMENT_DIR", "TMPDIR", "qvServerLog", "QV_INSTANCE_NAME", "Stop: Ctrl-C"})
        EXPECT_NE(out.find(told, below), std::string::npos) << told;
    EXPECT_NE(server.err().find("[status] Started qvServer V12.08 revision 17045/Linux"), std::string::npos);
    EXPECT_TRUE(portFree(port));
}

TEST(Program, VersionPrintsTheLineTwiceAndAKeyStopsTheServerInOrder) {
    uint16_t port = 0;
    auto server = startServer(port, {"-v"});
    TestClient client(port);
    EXPECT_TRUE(client.waitFor("qvServer V12.08 revision 17045/Linux, "));
    server->pressKey();
    EXPECT_EQ(server->waitForExit(), 0);
    EXPECT_EQ(programOutput(*server), kVersionLine + kVersionLine);
    EXPECT_TRUE(client.waitForClose());
    EXPECT_EQ(server->err().find(kStars), std::string::npos) << server->err();
}

TEST(Program, WhileEndlessAKeyDoesNothing) {
    const uint16_t port = test::freePort();
    ServerProcess server({"-p", std::to_string(port)});
    ASSERT_TRUE(waitUntil([&] { return test::listensOn(server.pid(), port); }, 10s));
    server.pressKey();
    // A bounded window, as nothing shows from outside that the endless main
    // loop has gone past the key: it looks once a second and says nothing.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(server.running());
}

// The line that says where the server listens begins its log file, ahead of
// the records made before it listened.
TEST(Program, ItsLogFileBeginsWithThePortTheProcessAndTheInstrumentFolder) {
    const uint16_t port = test::freePort();
    ServerProcess server({"-p", std::to_string(port), "--endless", "false"});
    ASSERT_TRUE(waitUntil([&] { return test::listensOn(server.pid(), port); }, 10s)) << server.err();
    // The file is written as the line is logged, a moment after the socket opened.
    std::vector<std::string> files;
    ASSERT_TRUE(waitUntil([&] {
        files = test::filesIn(server.directory() + "/qvServerLog", "qvServer_");
        return files.size() == 1 && test::readFile(files[0]).find("Started qvServer") != std::string::npos;
    })) << server.err();
    std::istringstream log(test::readFile(files[0]));
    std::string first, second;
    std::getline(log, first);
    std::getline(log, second);
    const std::string told = "[status] Listening port " + std::to_string(port) + ", process id " +
                             std::to_string(server.pid()) + ", instrument folder " + server.directory() +
                             "/lq3-instruments";
    ASSERT_NE(first.find("[status]"), std::string::npos) << first;
    EXPECT_EQ(first.substr(first.find("[status]")), told) << first;
    EXPECT_NE(second.find("[status] Started qvServer V12.08 revision 17045/Linux"), std::string::npos) << second;
    server.pressKey();
    EXPECT_EQ(server.waitForExit(), 0) << server.err();
}

// Servers of one temporary folder share its log folder: each started at the
// same instant writes only into files it made, the first of which begins
// with its own heading.
TEST(Program, ServersStartedAtOnceInOneTemporaryFolderEachBeginAFileOfTheirOwnWithTheirHeading) {
    constexpr int kServers = 6;
    const std::string shared = test::makeScratchFolder("shared");
    ASSERT_FALSE(shared.empty());
    std::vector<uint16_t> ports;
    std::vector<std::unique_ptr<ServerProcess>> servers;
    for (int i = 0; i < kServers; ++i) ports.push_back(test::freePort());
    test::ServerLaunch launch;
    launch.tempFolder = shared;
    for (int i = 0; i < kServers; ++i)
        servers.push_back(std::make_unique<ServerProcess>(
            std::vector<std::string>{"-p", std::to_string(ports[i]), "--endless", "false"}, std::string(), launch));
    const auto headingOf = [&](int i) {
        return "[status] Listening port " + std::to_string(ports[i]) + ", process id " +
               std::to_string(servers[i]->pid()) + ", instrument folder " + shared + "/lq3-instruments";
    };
    // A server whose port a parallel test took at that moment ends, and is not looked for.
    std::vector<int> serving;
    for (int i = 0; i < kServers; ++i) {
        ASSERT_TRUE(waitUntil([&] { return test::listensOn(servers[i]->pid(), ports[i]) || !servers[i]->running(); },
                              20s));
        if (servers[i]->running()) {
            serving.push_back(i);
            ASSERT_TRUE(waitUntil([&] { return servers[i]->err().find(headingOf(i)) != std::string::npos; }))
                << servers[i]->err();
        } else {
            EXPECT_NE(servers[i]->err().find("bind to 127.0.0.1:" + std::to_string(ports[i]) + " failed"),
                      std::string::npos)
                << servers[i]->err();
        }
    }
    EXPECT_GE(serving.size(), 4u);
    // The file begins with the heading as the line is written, a moment after it is logged.
    std::vector<std::string> firstLines;
    const std::string folder = shared + "/qvServerLog";
    EXPECT_TRUE(waitUntil([&] {
        firstLines.clear();
        for (const std::string& file : test::filesIn(folder, "qvServer_")) {
            std::istringstream log(test::readFile(file));
            std::string first;
            std::getline(log, first);
            firstLines.push_back(first.substr(std::min(first.size(), first.find("[status]"))));
        }
        return firstLines.size() >= serving.size();
    }));
    for (const int i : serving) {
        EXPECT_EQ(std::count(firstLines.begin(), firstLines.end(), headingOf(i)), 1) << headingOf(i);
        servers[i]->pressKey();
        EXPECT_EQ(servers[i]->waitForExit(), 0) << servers[i]->err();
    }
    // No file holds the lines of two servers.
    for (const std::string& file : test::filesIn(folder, "qvServer_")) {
        const std::string log = test::readFile(file);
        EXPECT_EQ(log.find("Listening port"), log.rfind("Listening port")) << file << ":\n" << log;
    }
}

// A folder of the test's temporary folder that the second user reaches.
std::string folderFor(const passwd& user, const std::string& name, mode_t mode) {
    const std::string folder = test::makeScratchFolder(name);
    if (folder.empty() || ::chmod(folder.c_str(), mode) != 0) return std::string();
    if ((mode & 01000) == 0 && ::chown(folder.c_str(), user.pw_uid, user.pw_gid) != 0) return std::string();
    return folder;
}

// Whether `user` can run the server program and make files in `folder`.
bool reaches(const passwd& user, const std::string& folder) {
    const std::string program = test::serverProgram();
    const pid_t child = ::fork();
    if (child == 0) {
        const bool can = ::setgroups(0, nullptr) == 0 && ::setgid(user.pw_gid) == 0 && ::setuid(user.pw_uid) == 0 &&
                         ::access(program.c_str(), X_OK) == 0 && ::access(folder.c_str(), W_OK | X_OK) == 0;
        ::_exit(can ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The first line of each file in `folder` that a server wrote, with its owner.
std::vector<std::pair<std::string, uid_t>> firstLinesIn(const std::string& folder) {
    std::vector<std::pair<std::string, uid_t>> found;
    for (const std::string& file : test::filesIn(folder, "qvServer_")) {
        std::istringstream log(test::readFile(file));
        std::string first;
        std::getline(log, first);
        struct stat info;
        found.emplace_back(first, ::stat(file.c_str(), &info) == 0 ? info.st_uid : uid_t(-1));
    }
    return found;
}

// The shared log folder under the temporary folder: every user's server logs
// there, each into files of its own; one that cannot write there says on
// standard error why and where it logs instead.
TEST(Program, EveryUsersServerLogsInTheSharedLogFolderOrSaysWhereItLogsInstead) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second user's server can be started only by a test that runs as root";
    const passwd* found = ::getpwnam("nobody");
    if (!found) GTEST_SKIP() << "there is no user 'nobody' to start a second user's server as";
    const passwd user = *found;
    // The test's own temporary folder is its user's; the second user passes through it.
    ASSERT_EQ(::chmod(std::getenv("TMPDIR"), 0711), 0);
    const std::string shared = folderFor(user, "users", 01777), work = folderFor(user, "work", 0700);
    ASSERT_FALSE(shared.empty() || work.empty());
    if (!reaches(user, shared)) GTEST_SKIP() << "user nobody cannot run " << test::serverProgram() << " or reach " << shared;

    const auto start = [&](bool second, const std::string& temp, uint16_t& port) {
        port = test::freePort();
        test::ServerLaunch launch;
        launch.tempFolder = temp;
        if (second) {
            launch.uid = user.pw_uid;
            launch.gid = user.pw_gid;
            launch.workingDirectory = work;
        }
        auto server = std::make_unique<ServerProcess>(
            std::vector<std::string>{"-p", std::to_string(port), "--endless", "false"}, std::string(), launch);
        EXPECT_TRUE(waitUntil([&] { return test::listensOn(server->pid(), port); }, 20s)) << server->err();
        return server;
    };
    const auto heading = [](const ServerProcess& server, uint16_t port) {
        return "Listening port " + std::to_string(port) + ", process id " + std::to_string(server.pid()) + ",";
    };
    const auto beginsAFile = [&](const std::string& folder, const ServerProcess& server, uint16_t port, uid_t owner) {
        return waitUntil([&] {
            for (const auto& [line, uid] : firstLinesIn(folder))
                if (line.find(heading(server, port)) != std::string::npos && uid == owner) return true;
            return false;
        });
    };

    // The first user's server makes the folder; the second's logs there too.
    uint16_t firstPort = 0, secondPort = 0;
    const auto first = start(false, shared, firstPort);
    const std::string logs = shared + "/qvServerLog";
    struct stat info;
    ASSERT_EQ(::stat(logs.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 01777u);
    const auto second = start(true, shared, secondPort);
    EXPECT_TRUE(beginsAFile(logs, *second, secondPort, user.pw_uid)) << second->out() << second->err();
    EXPECT_EQ(second->out().rfind("Will log to directory '" + logs + "'\n", 0), 0u) << second->out();
    EXPECT_EQ(second->err().find("Warning:"), std::string::npos) << second->err();
    EXPECT_TRUE(beginsAFile(logs, *first, firstPort, 0));

    // A folder left behind by an earlier server, which only its user may write.
    const std::string older = folderFor(user, "older", 01777);
    ASSERT_EQ(::mkdir((older + "/qvServerLog").c_str(), 0755), 0);
    uint16_t thirdPort = 0;
    const auto third = start(true, older, thirdPort);
    const std::string told = "Warning: Could not access directory '" + older +
                             "/qvServerLog'. Will try to log into the local directory.\nWill log to directory '" +
                             work + "/qvServerLog'\n";
    EXPECT_EQ(third->err().rfind(told, 0), 0u) << third->err();
    EXPECT_TRUE(beginsAFile(work + "/qvServerLog", *third, thirdPort, user.pw_uid)) << third->err();

    for (ServerProcess* server : {first.get(), second.get(), third.get()}) {
        server->pressKey();
        EXPECT_EQ(server->waitForExit(), 0) << server->err();
    }
}

TEST(Program, ASecondInstanceOnlyReportsTheFirst) {
    uint16_t port = 0;
    auto first = startServer(port);
    ServerProcess second({"-h", "-p", "1"}, first->instance());
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_EQ(programOutput(second), kVersionLine);
    EXPECT_NE(second.err().find("[status] There is already an instance of this application running!"),
              std::string::npos);
    EXPECT_TRUE(first->running());
    first->pressKey();
    EXPECT_EQ(first->waitForExit(), 0);
}

TEST(Program, BadCommandLinesEndWithOneLineNamingTheOptionAndExitCodeOne) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"-p", "70000"}, "qvServer: the argument ('70000') for option '--port' is invalid"},
        {{"-p", "0"}, "qvServer: the argument ('0') for option '--port' is invalid"},
        {{"-p", "word"}, "qvServer: the argument ('word') for option '--port' is invalid"},
        {{"--unknown-option"}, "qvServer: unrecognised option '--unknown-option'"},
        {{"--endless", "perhaps"}, "qvServer: the argument ('perhaps') for option '--endless' is invalid"},
        // A word that belongs to no option (the -p forgotten) is not dropped.
        {{"--endless", "false", "-p", std::to_string(test::freePort()), "8100"},
         "qvServer: unexpected argument '8100'"}};
    for (const auto& [args, line] : cases) {
        ServerProcess server(args);
        EXPECT_EQ(server.waitForExit(), 1) << args[0];
        const std::string err = server.err();
        // One line: the option library's text (which may go on, e.g. with the
        // valid choices), then the pointer to the help.
        const size_t at = err.find(line);
        ASSERT_NE(at, std::string::npos) << err;
        const std::string whole = err.substr(at, err.find('\n', at) - at);
        ASSERT_GE(whole.size(), 34u) << whole;
        EXPECT_EQ(whole.substr(whole.size() - 34), "; see qvServer -h for the options.") << whole;
        EXPECT_EQ(err.find(kStars), std::string::npos) << err;
        EXPECT_EQ(err.find("Throw location"), std::string::npos) << err;
        EXPECT_EQ(programOutput(server), kVersionLine);
    }
}

TEST(Program, APortAbove32767IsTaken) {
    const uint16_t port = test::freePort(40000, 20000);
    ServerProcess server({"-p", std::to_string(port), "--endless", "false"});
    EXPECT_TRUE(waitUntil([&] { return TestClient(port).waitFor("\r\n", 5s) || !server.running(); }, 30s));
    EXPECT_TRUE(server.running()) << server.err();
    server.pressKey();
    EXPECT_EQ(server.waitForExit(), 0) << server.err();
}

TEST(Program, APortInUseAtStartEndsTheServerWithExitCodeOne) {
    platform::Socket holder = platform::createTcpSocket();
    const uint16_t port = test::freePort();
    ASSERT_TRUE(platform::bindIPv4(holder.get(), port, false));
    ASSERT_TRUE(platform::listenOn(holder.get(), 1));
    ServerProcess server({"-p", std::to_string(port)});
    EXPECT_EQ(server.waitForExit(), 1);
    EXPECT_NE(server.err().find("QVSocketException: bind to 127.0.0.1:" + std::to_string(port) + " failed"),
              std::string::npos)
        << server.err();
    // It never listened, so it never says it does; its log file holds what it said.
    EXPECT_EQ(server.err().find("Listening port"), std::string::npos) << server.err();
    const std::vector<std::string> files = test::filesIn(server.directory() + "/qvServerLog", "qvServer_");
    ASSERT_EQ(files.size(), 1u);
    const std::string log = test::readFile(files[0]);
    EXPECT_EQ(log.find("Listening port"), std::string::npos) << log;
    EXPECT_NE(log.find("[status] Started qvServer V12.08 revision 17045/Linux"), std::string::npos) << log;
    EXPECT_NE(log.find("bind to 127.0.0.1:" + std::to_string(port) + " failed"), std::string::npos) << log;
}

TEST(Program, ProgAlwaysAndOpenOverrideAreAnnouncedInOrder) {
    uint16_t port = 0;
    auto server = startServer(port, {"--prog-always", "true", "--open-override"});
    EXPECT_TRUE(test::anyAddressHeld(port));
    server->pressKey();
    EXPECT_EQ(server->waitForExit(), 0);
    EXPECT_EQ(programOutput(*server), kVersionLine + "Prog-always option set.\nOpen-override option set.\n");
}

TEST(Program, TheDebugOptionSetsTheLogThreshold) {
    // 9 becomes 6: only "status" records; -1 stays -1: every record.
    for (const char* debug : {"9", "-1"}) {
        uint16_t port = 0;
        auto server = startServer(port, {"--debug", debug});
        TestClient client(port);
        ASSERT_TRUE(client.waitFor("\r\n"));
        client.send("/qv/trees ?\n/qv/debug/level 2\n");
        EXPECT_TRUE(client.waitFor("/QV/DEBUG/LEVEL: 2\r\n"));
        server->pressKey();
        EXPECT_EQ(server->waitForExit(), 0);
        const bool everything = std::string(debug) == "-1";
        const std::string err = server->err();
        EXPECT_EQ(err.find("[warning] DATATYPE_GETVALUE: Unknown node.") != std::string::npos, everything) << debug;
        EXPECT_EQ(err.find("[debug] Changing debug level to 2.") != std::string::npos, everything) << debug;
        EXPECT_NE(err.find("[status] Started "), std::string::npos);
    }
}

// The debug level is the log threshold the option set (above 6: 6), and a
// write of another level changes what is logged: "Changing debug level to
// N." is a debug record, logged while the threshold before lets it pass.
TEST(Program, TheDebugLevelNodeTellsTheLevelTheOptionSetAndAWriteChangesWhatIsLogged) {
    for (const auto& [debug, level] : {std::make_pair("1", "1"), std::make_pair("9", "6")}) {
        uint16_t port = 0;
        auto server = startServer(port, {"--debug", debug});
        TestClient client(port);
        ASSERT_TRUE(client.waitFor("\r\n"));
        client.send("/qv/debug/level ?\n");
        EXPECT_TRUE(client.waitFor("/QV/DEBUG/LEVEL: " + std::string(level) + "\r\n")) << debug << client.received();
        server->pressKey();
        EXPECT_EQ(server->waitForExit(), 0);
    }
    uint16_t port = 0;
    auto server = startServer(port, {"--debug", "1"});
    TestClient client(port);
    ASSERT_TRUE(client.waitFor("\r\n"));
    for (const char* level : {"3", "2", "1"}) {
        client.clear();
        client.send("/qv/debug/level " + std::string(level) + "\n");
        EXPECT_TRUE(client.waitFor("/QV/DEBUG/LEVEL: " + std::string(level) + "\r\n")) << level;
    }
    EXPECT_TRUE(waitUntil([&] { return server->err().find("[debug] Changing debug level to 1.") != std::string::npos; }))
        << server->err();
    const std::string err = server->err();
    EXPECT_NE(err.find("[debug] Changing debug level to 3."), std::string::npos) << err;
    EXPECT_EQ(err.find("Changing debug level to 2."), std::string::npos) << err;
    server->pressKey();
    EXPECT_EQ(server->waitForExit(), 0);
}

class QvTree : public ::testing::Test {
protected:
    void SetUp() override {
        server = startServer(port);
        client = std::make_unique<TestClient>(port);
        ASSERT_TRUE(client->waitFor("\r\n"));
    }
    void TearDown() override {
        server->pressKey();
        EXPECT_EQ(server->waitForExit(), 0);
    }
    void expect(const std::string& command, const std::string& answer) {
        client->clear();
        client->send(command + "\n");
        EXPECT_TRUE(client->waitFor(answer)) << command << " -> " << client->received();
    }
    bool errContains(const std::string& text) const { return server->err().find(text) != std::string::npos; }

    uint16_t port = 0;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<TestClient> client;
};

TEST_F(QvTree, EveryNodeReadsItsValue) {
    expect("ls /qv", "ABOUT\nCONFIG\nTREES\nCLOCKBASE\n");
    expect("/qv/about/version ?", "/QV/ABOUT/VERSION: 12.08\n");
    expect("/qv/about/revision ?", "/QV/ABOUT/REVISION: 17045\r\n");
    expect("/qv/about/fwrevision ?", "/QV/ABOUT/FWREVISION: 14939\r\n");
    expect("/qv/about/copyright ?", "/QV/ABOUT/COPYRIGHT: Copyright (C) The LQ3 host software authors\n");
    expect("/qv/config/port ?", "/QV/CONFIG/PORT: " + std::to_string(port) + "\r\n");
    expect("/qv/config/open ?", "/QV/CONFIG/OPEN: 0\r\n");
    expect("/qv/clockbase ?", "/QV/CLOCKBASE: 10");
    expect("/qv/debug/level ?", "/QV/DEBUG/LEVEL: 3\r\n");
}

TEST_F(QvTree, PortAndOpenMoveTheListeningSocket) {
    const uint16_t moved = test::freePort();
    expect("/qv/config/port " + std::to_string(moved), "/QV/CONFIG/PORT: " + std::to_string(moved) + "\r\n");
    EXPECT_TRUE(TestClient(moved).waitFor("\r\n"));
    EXPECT_FALSE(TestClient(port).connected());
    // Said as at the start: the log files that follow begin with it.
    EXPECT_TRUE(waitUntil([&] {
        return errContains("[status] Listening port " + std::to_string(moved) + ", process id " +
                           std::to_string(server->pid()) + ", instrument folder ");
    })) << server->err();

    expect("/qv/config/open 2", "/QV/CONFIG/OPEN: 1\r\n");
    EXPECT_TRUE(test::anyAddressHeld(moved));
    expect("/qv/config/open 0", "/QV/CONFIG/OPEN: 0\r\n");
    EXPECT_FALSE(test::anyAddressHeld(moved));

    // A port another program holds: the server stays and says where it is.
    platform::Socket holder = platform::createTcpSocket();
    const uint16_t taken = test::freePort();
    ASSERT_TRUE(platform::bindIPv4(holder.get(), taken, false));
    ASSERT_TRUE(platform::listenOn(holder.get(), 1));
    expect("/qv/config/port " + std::to_string(taken), "/QV/CONFIG/PORT: " + std::to_string(moved) + "\r\n");
    // The listener logs this where it keeps its socket instead of failing.
    EXPECT_TRUE(waitUntil([&] { return errContains("Listener could not open 127.0.0.1:" + std::to_string(taken)); }))
        << server->err();
    EXPECT_TRUE(server->running());
    EXPECT_TRUE(TestClient(moved).waitFor("\r\n"));
}

TEST_F(QvTree, LevelSetsTheThresholdAndCarriesControlCodes) {
    expect("/qv/debug/level 9", "/QV/DEBUG/LEVEL: 6\r\n");
    // Each thread logs at its next pass: a second apart for the idle ones,
    // which a busy machine may stretch.
    expect("/qv/debug/level -99", "/QV/DEBUG/LEVEL: 6\r\n");
    EXPECT_TRUE(waitUntil([&] { return errContains("-- Class Log Data Start -----------------------------"); }, 10s));
    EXPECT_TRUE(waitUntil([&] { return errContains("Class name:    Dispatcher"); }, 10s));
    expect("/qv/debug/level -97", "/QV/DEBUG/LEVEL: 6\r\n");
    EXPECT_TRUE(waitUntil([&] { return errContains("Loop statistic of Listener enabled."); }, 10s));
    // The change to 0 is logged while the threshold is still 6, so it stays
    // hidden; the next change is logged at the new threshold.
    expect("/qv/debug/level 0", "/QV/DEBUG/LEVEL: 0\r\n");
    expect("/qv/debug/level 1", "/QV/DEBUG/LEVEL: 1\r\n");
    EXPECT_TRUE(waitUntil([&] { return errContains("[debug] Changing debug level to 1."); }, 10s));
    EXPECT_FALSE(errContains("Changing debug level to 0."));
}

TEST(Load, FiftyClientsAtOnceAndAThousandCyclesLeaveNothingBehind) {
    uint16_t port = 0;
    auto server = startServer(port);
    // The server's own threads and descriptors once the session of the
    // start-up check has gone: its thread has ended and its socket is closed.
    ASSERT_TRUE(waitUntil([&] { return server->threadsNamed("Session") == 0 && test::openConnectionsOnPort(port) == 0; },
                          10s))
        << "the session of the start-up check stays";
    // Threads that served sessions wait a while for the next ones, then end.
    const auto serving = [&] { return server->threads() - server->threadsNamed(WorkerPool::kIdleName); };
    const int threads = serving();
    const int descriptors = server->descriptors();

    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::unique_ptr<TestClient>> clients;
        for (int i = 0; i < 50; ++i) clients.emplace_back(new TestClient(port));
        for (auto& c : clients) ASSERT_TRUE(c->waitFor("\r\n", 5s));
        EXPECT_EQ(server->threadsNamed("Session"), 50);
    }
    for (int i = 0; i < 1000; ++i) {
        TestClient client(port);
        ASSERT_TRUE(client.waitFor("\r\n", 5s)) << i;
    }
    // A cycle that waited out a timer of the server (a session's idle wait,
    // 0.5 s) would make the thousand last over 500 s; the whole test took
    // 2.6 s at a load of 85 on 8 CPUs.
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 250s);
    std::cout << "50 clients and 1000 cycles: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_TRUE(waitUntil([&] { return server->threads() == threads; }, 10s)) << server->threads();
    EXPECT_TRUE(waitUntil([&] { return server->descriptors() == descriptors; }, 10s)) << server->descriptors();

    server->pressKey();
    EXPECT_EQ(server->waitForExit(30s), 0);
    EXPECT_EQ(server->err().find("LeakSanitizer"), std::string::npos) << server->err();
    EXPECT_EQ(server->err().find("AddressSanitizer"), std::string::npos);
    EXPECT_EQ(server->err().find("ThreadSanitizer"), std::string::npos);
}

}  // namespace
}  // namespace tarnix
