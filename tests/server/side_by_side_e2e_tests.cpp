// Simulators beside each other on one machine, end to end: a simulator never
// takes over a socket that another one serves and removes only its own.
#include "DeviceE2ESupport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using test::addLine;
using test::removeLine;
using test::serverOutput;

bool socketThere(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// A frequency read is answered by the instrument itself.
bool answersAboutItself(test::TestClient& client, uint32_t serial) {
    const std::string leaf = "/DEV" + std::to_string(serial) + "/OSCS/0/FREQ";
    return test::ask(client, leaf + " ?\n", leaf + ": ").find(leaf + ": ") != std::string::npos;
}

// A server with a client subscribed to its tree changes.
struct WatchedServer {
    explicit WatchedServer(const test::ServerProcess::PrepareDirectory& prepare = nullptr) : server(prepare) {
        EXPECT_TRUE(server.running()) << serverOutput(server);
        trees = test::greetedClient(server.port());
        EXPECT_EQ(test::ask(*trees, "subs /qv/trees\npwd\n", "\n"), "\n");
        trees->clear();
        client = test::greetedClient(server.port());
    }
    bool lists(uint32_t serial) {
        return test::carryOut(*client, "update\n") &&
               test::ask(*client, "ls /\n", "QV\n").find("DEV" + std::to_string(serial) + "\n") != std::string::npos;
    }

    test::ServerProcess server;
    std::unique_ptr<test::TestClient> trees;
    std::unique_ptr<test::TestClient> client;
};

TEST(TwoSimulators, TheSecondAtASocketThatIsServedSaysSoAndEndsAndTheFirstServesOn) {
    WatchedServer host;
    test::Simulator first(host.server.instrumentDirectory(), host.server.workDirectory(), 8201);
    ASSERT_TRUE(host.trees->waitFor(addLine(8201), 15s)) << host.trees->received();

    test::ChildProcess second;
    const std::string said = host.server.workDirectory() + "/second.out";
    ASSERT_TRUE(second.start({test::buildDirectory() + "/sim/lq3sim", "--dir", host.server.instrumentDirectory(),
                              "--serial", "8201"},
                             {}, said));
    const int status = second.stop(false);  // it ends by itself
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_EQ(test::fileText(said), "lq3sim: another simulator already serves " + first.socketPath() +
                                        "; this one (serial 8201) is not plugged in.\n");

    EXPECT_TRUE(socketThere(first.socketPath()));
    EXPECT_TRUE(host.lists(8201));
    EXPECT_TRUE(answersAboutItself(*host.client, 8201));
    EXPECT_EQ(host.trees->received().find(removeLine(8201)), std::string::npos) << host.trees->received();
    first.unplug();
    EXPECT_TRUE(host.trees->waitFor(removeLine(8201), 10s)) << host.trees->received();
    EXPECT_EQ(host.server.stop(), 0) << serverOutput(host.server);
}

TEST(TwoSimulators, AStaleSocketIsReplacedAndASimulatorRemovesOnlyItsOwn) {
    WatchedServer host;
    const std::string& folder = host.server.instrumentDirectory();
    {
        // Ended without removing its socket: nobody listens there any more.
        test::ChildProcess killed;
        ASSERT_TRUE(killed.start({test::buildDirectory() + "/sim/lq3sim", "--dir", folder, "--serial", "8202"}, {},
                                 host.server.workDirectory() + "/killed.out"));
        ASSERT_TRUE(test::waitUntil([&] { return socketThere(folder + "/lq3-8202.sock"); }, 10s));
        killed.stop(false, SIGKILL);
    }
    test::Simulator replacing(folder, host.server.workDirectory(), 8202);
    ASSERT_TRUE(replacing.plugged());
    ASSERT_TRUE(host.trees->waitFor(addLine(8202), 15s)) << host.trees->received();

    // Its socket removed from under it: pulled out while it runs on. The one
    // started at its place stays plugged in when the first one ends.
    ASSERT_EQ(::unlink(replacing.socketPath().c_str()), 0);
    ASSERT_TRUE(host.trees->waitFor(removeLine(8202), 10s)) << host.trees->received();
    host.trees->clear();
    test::Simulator next(folder, host.server.workDirectory(), 8202);
    ASSERT_TRUE(next.plugged());
    ASSERT_TRUE(host.trees->waitFor(addLine(8202), 15s)) << host.trees->received();
    replacing.unplug();
    EXPECT_TRUE(socketThere(next.socketPath()));
    EXPECT_TRUE(host.lists(8202));
    EXPECT_TRUE(answersAboutItself(*host.client, 8202));
    EXPECT_EQ(host.trees->received().find(removeLine(8202)), std::string::npos) << host.trees->received();
    EXPECT_EQ(host.server.stop(), 0) << serverOutput(host.server);
}

}  // namespace
}  // namespace tarnix
