// Simulators and servers beside each other on one machine, end to end: a
// simulator never takes over a socket that another one serves and removes
// only its own; an instrument one server uses is left alone by a second one
// (another instance name, the same instrument folder) until it is free, also
// once its claim file was removed, and so is one that the second cannot
// claim, until it can.
#include "DeviceE2ESupport.h"
#include "groups/DemodsRate.h"
#include "platform/usb/InstrumentClaim.h"
#include "support/StreamClient.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
    // It says `note` (why it leaves the instrument alone) and does not list it.
    bool leavesAlone(uint32_t serial, const std::string& note) {
        if (!test::waitUntil([&] { return serverOutput(server).find(note) != std::string::npos; }, 15s)) return false;
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(lists(serial));
        return true;
    }

    test::ServerProcess server;
    std::unique_ptr<test::TestClient> trees;
    std::unique_ptr<test::TestClient> client;
};

TEST(TwoSimulators, TheSecondAtASocketThatIsServedSaysSoAndEndsAndTheFirstServesOn) {
    WatchedServer host;
    // Its folder is the test program's temporary folder's, as every test's.
    EXPECT_EQ(host.server.workDirectory().rfind(std::string(std::getenv("TMPDIR")) + "/qvtext-e2e-", 0), 0u)
        << host.server.workDirectory();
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

TEST(TwoServers, TheSecondLeavesAnInstrumentTheFirstUsesAloneAndTakesItOnceItIsFree) {
    WatchedServer first;
    test::Simulator instrument(first.server.instrumentDirectory(), first.server.workDirectory(), 8203);
    ASSERT_TRUE(first.trees->waitFor(addLine(8203), 15s)) << first.trees->received();

    // The second one's instrument folder is the first one's, through a link.
    const std::string shared = first.server.instrumentDirectory();
    WatchedServer second([&](const std::string& path) { ASSERT_EQ(::symlink(shared.c_str(), path.c_str()), 0); });
    const std::string inUse = "The device with S/N 8203 is in use by another server (process " +
                              std::to_string(first.server.pid()) + "); this server leaves it alone while it is.";
    ASSERT_TRUE(second.leavesAlone(8203, inUse)) << serverOutput(second.server);
    EXPECT_EQ(test::occurrences(serverOutput(second.server), inUse), 1u) << serverOutput(second.server);

    // The first one drives its instrument undisturbed.
    EXPECT_TRUE(answersAboutItself(*first.client, 8203));
    const std::string leaf = "/DEV8203/OSCS/0/FREQ";
    const std::string written = test::ask(*first.client, leaf + " 1250000\n" + leaf + " ?\n", leaf + ": 1250000.00000\r\n");
    EXPECT_EQ(written.find("ERROR"), std::string::npos) << written;
    const std::string firstOutput = serverOutput(first.server);
    EXPECT_EQ(test::occurrences(firstOutput, "Incorrect packet count"), 0u) << firstOutput;
    EXPECT_EQ(test::occurrences(firstOutput, "[error]"), 0u) << firstOutput;
    EXPECT_EQ(first.trees->received().find(removeLine(8203)), std::string::npos) << first.trees->received();

    // Once the first one has ended, the instrument is free.
    EXPECT_EQ(first.server.stop(), 0) << serverOutput(first.server);
    EXPECT_TRUE(second.trees->waitFor(addLine(8203), 15s)) << second.trees->received();
    EXPECT_TRUE(answersAboutItself(*second.client, 8203));
    EXPECT_EQ(second.server.stop(), 0) << serverOutput(second.server);
}

// A first server whose client streams demodulator 0 of its instrument at
// about 1 kHz, and the claim file of that instrument.
struct StreamingFirst {
    explicit StreamingFirst(uint32_t serial)
        : serial(serial),
          instrument(first.server.instrumentDirectory(), first.server.workDirectory(), serial, {"--running"}),
          reader(114 * uint64_t(DemodDividerOfRate(1000))) {
        EXPECT_TRUE(first.trees->waitFor(addLine(serial), 15s)) << first.trees->received();
        const std::string demod = "/dev" + std::to_string(serial) + "/demods/0/";
        std::string why;
        EXPECT_TRUE(reader.start(first.server.port(), demod + "sample", why)) << why;
        test::ask(*first.client, demod + "rate 1000\n", "/RATE: ");
        EXPECT_TRUE(test::waitUntil([&] { return reader.counts().received > 0; }, 20s));
        char* real = ::realpath(instrument.socketPath().c_str(), nullptr);
        EXPECT_NE(real, nullptr);
        if (real) claimFile = platform::usb::claimFileOf(real);
        std::free(real);
    }

    // A second server whose instrument folder is the first one's, through a link.
    std::unique_ptr<WatchedServer> second() {
        const std::string shared = first.server.instrumentDirectory();
        return std::make_unique<WatchedServer>(
            [&](const std::string& path) { ASSERT_EQ(::symlink(shared.c_str(), path.c_str()), 0); });
    }

    // The first one's stream goes on without a gap for seconds of the
    // instrument's time, and the first one keeps its instrument.
    void expectUndisturbed() {
        const uint64_t from = reader.counts().reachedByAll;
        constexpr uint64_t kTicksPerSecond = 210000000;
        EXPECT_TRUE(test::waitUntil([&] { return reader.counts().reachedByAll >= from + 3 * kTicksPerSecond; }, 30s))
            << reader.counts().reachedByAll << " not past " << from;
        reader.stop();
        const test::StreamClient::Counts counts = reader.counts();
        EXPECT_EQ(counts.lost, 0u) << "of " << counts.made;
        EXPECT_EQ(counts.broken, 0u) << counts.fault;
        EXPECT_EQ(counts.unexpected, 0u);
        EXPECT_TRUE(answersAboutItself(*first.client, serial));
        EXPECT_EQ(test::occurrences(serverOutput(first.server), "[error]"), 0u) << serverOutput(first.server);
        EXPECT_EQ(first.trees->received().find(removeLine(serial)), std::string::npos) << first.trees->received();
    }

    const uint32_t serial;
    WatchedServer first;
    test::Simulator instrument;
    test::StreamClient reader;
    std::string claimFile;
};

TEST(TwoServers, TheSecondLeavesAnInstrumentItCannotClaimAloneSaysWhyOnceAndTakesItOnceItCan) {
    StreamingFirst streaming(8204);
    WatchedServer& first = streaming.first;
    const uint32_t serial = streaming.serial;

    // A folder stands where the claim file belongs, so the second one cannot
    // claim the instrument; the first one holds it all the same.
    const std::string& claimFile = streaming.claimFile;
    ASSERT_EQ(::unlink(claimFile.c_str()), 0);
    ASSERT_EQ(::mkdir(claimFile.c_str(), 0755), 0);

    const std::unique_ptr<WatchedServer> second = streaming.second();
    const std::string note = "The device with S/N 8204 could not be claimed for this server (" + claimFile +
                             ": Is a directory); this server leaves it alone until it can be claimed.";
    ASSERT_TRUE(second->leavesAlone(serial, note)) << serverOutput(second->server);

    streaming.expectUndisturbed();
    EXPECT_EQ(test::occurrences(serverOutput(second->server), note), 1u) << serverOutput(second->server);

    // With the first one ended the folder still keeps the claim from being
    // made; once it is gone, the second one claims the instrument and takes it.
    EXPECT_EQ(first.server.stop(), 0) << serverOutput(first.server);
    EXPECT_FALSE(second->lists(serial));
    ASSERT_EQ(::rmdir(claimFile.c_str()), 0);
    EXPECT_TRUE(second->trees->waitFor(addLine(serial), 15s)) << second->trees->received();
    EXPECT_TRUE(answersAboutItself(*second->client, serial));
    EXPECT_EQ(test::occurrences(serverOutput(second->server), note), 1u) << serverOutput(second->server);
    EXPECT_EQ(second->server.stop(), 0) << serverOutput(second->server);
}

// A cleaner of the temporary folder removes files older than some days: a
// long-running server's claim file among them.
TEST(TwoServers, TheSecondLeavesAnInstrumentAloneWhoseClaimFileWasRemovedAndTheFirstPutsItBack) {
    StreamingFirst streaming(8205);
    WatchedServer& first = streaming.first;
    const uint32_t serial = streaming.serial;
    const std::string pid = std::to_string(first.server.pid());
    ASSERT_EQ(::unlink(streaming.claimFile.c_str()), 0);

    const std::unique_ptr<WatchedServer> second = streaming.second();
    const std::string inUse = "The device with S/N 8205 is in use by another server (process " + pid +
                              "); this server leaves it alone while it is.";
    ASSERT_TRUE(second->leavesAlone(serial, inUse)) << serverOutput(second->server);
    // The first one put the file back, naming itself.
    EXPECT_TRUE(test::waitUntil([&] { return test::fileText(streaming.claimFile) == pid + "\n"; }, 5s))
        << test::fileText(streaming.claimFile);

    streaming.expectUndisturbed();
    EXPECT_EQ(test::occurrences(serverOutput(second->server), "The device with S/N 8205 "), 1u)
        << serverOutput(second->server);

    // Once the first one has ended, the instrument is free.
    EXPECT_EQ(first.server.stop(), 0) << serverOutput(first.server);
    EXPECT_TRUE(second->trees->waitFor(addLine(serial), 15s)) << second->trees->received();
    EXPECT_TRUE(answersAboutItself(*second->client, serial));
    EXPECT_EQ(second->server.stop(), 0) << serverOutput(second->server);
}

}  // namespace
}  // namespace tarnix
