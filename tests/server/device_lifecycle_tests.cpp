// The edges of an instrument's life, end to end: the qvServer program with
// lq3sim processes, an instrument folder in every state, and what clients
// keep while instruments come and go.
#include "DeviceE2ESupport.h"
#include "link/ProbeSchedule.h"
#include "support/FolderSocket.h"
#include "support/Sanitizers.h"
#include "support/SlowBootRelay.h"
#include "platform/usb/SocketDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using test::addLine;
using test::removeLine;
using test::serverOutput;

// --- the instrument folder ---------------------------------------------------

void leaveMissing(const std::string&) {}
void makeFolder(const std::string& path) { ::mkdir(path.c_str(), 0700); }
void putFile(const std::string& path) { std::ofstream(path) << "not a folder\n"; }
void linkToItself(const std::string& path) { EXPECT_EQ(::symlink(path.c_str(), path.c_str()), 0); }
void replaceByFolder(const std::string& path) {
    ::unlink(path.c_str());
    makeFolder(path);
}
void makeUnreadable(const std::string& path) {
    makeFolder(path);
    ::chmod(path.c_str(), 0);
}
void makeReadable(const std::string& path) { ::chmod(path.c_str(), 0700); }

struct FolderState {
    const char* name;
    void (*spoil)(const std::string& path);
    void (*mend)(const std::string& path);
    bool reported;          // the server says once that it cannot read it
    bool needsPermissions;  // the superuser reads any folder
    const char* warning;    // what the server says once after the folder's name, if anything
};

const FolderState kFolderStates[] = {
    {"Missing", leaveMissing, makeFolder, false, false, "does not exist; instruments are found there once it does."},
    {"AFileInItsPlace", putFile, replaceByFolder, false, false,
     "is no folder; instruments are found there once it is one."},
    {"ALinkToItself", linkToItself, replaceByFolder, true, false, nullptr},
    {"NotReadable", makeUnreadable, makeReadable, true, true, nullptr},
};

void PrintTo(const FolderState& state, std::ostream* out) { *out << state.name; }

class InstrumentFolder : public ::testing::TestWithParam<FolderState> {};

TEST_P(InstrumentFolder, TheServerServesWithoutItAndFindsItsInstrumentsOnceItCanBeRead) {
    const FolderState& state = GetParam();
    if (state.needsPermissions && ::geteuid() == 0)
        GTEST_SKIP() << "run as root: permissions do not keep the server from reading the folder";
    test::ServerProcess server(state.spoil);
    ASSERT_TRUE(server.running()) << "qvServer did not start:\n" << serverOutput(server);
    auto client = test::greetedClient(server.port());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(test::carryOut(*client, "update\n")) << client->received();
    EXPECT_EQ(test::ask(*client, "ls /\n", "QV\n"), "QV\n");
    std::string output = serverOutput(server);
    EXPECT_EQ(test::occurrences(output, "Cannot read the instrument folder " + server.instrumentDirectory() +
                                            "; no instrument is found there until it can be read."),
              state.reported ? 1u : 0u)
        << output;
    // At the default log level: the start names the folder, and what is wrong
    // with it is said once.
    EXPECT_EQ(test::occurrences(output, "[status] Listening port " + std::to_string(server.port()) +
                                            ", process id " + std::to_string(server.pid()) +
                                            ", instrument folder " + server.instrumentDirectory() + "\n"),
              1u)
        << output;
    EXPECT_EQ(test::occurrences(output, "[warning] The instrument folder "), state.warning ? 1u : 0u) << output;
    if (state.warning) {
        EXPECT_EQ(test::occurrences(output, "[warning] The instrument folder " + server.instrumentDirectory() + " " +
                                                state.warning),
                  1u)
            << output;
    }
    EXPECT_EQ(test::occurrences(output, "Error: "), 0u) << output;

    state.mend(server.instrumentDirectory());
    auto trees = test::greetedClient(server.port());
    ASSERT_EQ(test::ask(*trees, "subs /qv/trees\npwd\n", "\n"), "\n");
    trees->clear();
    {
        test::Simulator instrument(server.instrumentDirectory(), server.workDirectory(), 8101);
        ASSERT_TRUE(instrument.plugged());
        EXPECT_TRUE(trees->waitFor(addLine(8101), 15s)) << trees->received();
    }
    EXPECT_TRUE(trees->waitFor(removeLine(8101), 10s)) << trees->received();
    EXPECT_EQ(server.stop(), 0) << serverOutput(server);
}

INSTANTIATE_TEST_SUITE_P(States, InstrumentFolder, ::testing::ValuesIn(kFolderStates),
                         [](const ::testing::TestParamInfo<FolderState>& info) { return info.param.name; });

TEST(InstrumentFolderLater, AFolderThatCannotBeReadAnyMoreIsReportedOnceAndKeepsTheRunningInstrument) {
    test::ServerProcess server;
    ASSERT_TRUE(server.running());
    auto trees = test::greetedClient(server.port());
    ASSERT_EQ(test::ask(*trees, "subs /qv/trees\npwd\n", "\n"), "\n");
    trees->clear();
    test::Simulator instrument(server.instrumentDirectory(), server.workDirectory(), 8102);
    ASSERT_TRUE(trees->waitFor(addLine(8102), 15s)) << trees->received();

    // A link to itself takes the folder's place in one step (a folder that is
    // gone, even for a moment, has pulled its instruments out).
    const std::string folder = server.instrumentDirectory();
    const std::string away = folder + ".away";
    ASSERT_EQ(::symlink(folder.c_str(), away.c_str()), 0);
    ASSERT_EQ(::renameat2(AT_FDCWD, away.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE), 0);
    auto client = test::greetedClient(server.port());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(test::carryOut(*client, "update\n")) << client->received();
    EXPECT_EQ(test::ask(*client, "ls /\n", "DEV8102\n"), "QV\nDEV8102\n");
    const std::string output = serverOutput(server);
    EXPECT_EQ(test::occurrences(output, "Cannot read the instrument folder"), 1u) << output;
    EXPECT_EQ(test::occurrences(output, "Error: "), 0u) << output;

    ASSERT_EQ(::renameat2(AT_FDCWD, away.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE), 0);
    ::unlink(away.c_str());
    ASSERT_TRUE(test::carryOut(*client, "update\n"));
    EXPECT_EQ(test::ask(*client, "ls /\n", "DEV8102\n"), "QV\nDEV8102\n");
    instrument.unplug();
    EXPECT_TRUE(trees->waitFor(removeLine(8102), 10s)) << trees->received();
    EXPECT_EQ(server.stop(), 0) << serverOutput(server);
}

// A socket in the instrument folder that is no instrument: it answers every
// read with a line of text.
class Stranger : public test::FolderSocket {
public:
    explicit Stranger(const std::string& path) : FolderSocket(path, Kind::accepting, "garbage\n") {}
};

// --- what clients keep while instruments come and go ------------------------

class InstrumentLife : public test::DeviceServerFixture {};

TEST_F(InstrumentLife, ATextSessionWhoseWorkingNodeWentAwayKeepsItsPathAndIsToldOnce) {
    auto instrument = plug(8300);
    ASSERT_TRUE(trees_->waitFor(addLine(8300), 15s)) << trees_->received();
    auto session = test::greetedClient(server_->port());
    auto other = test::greetedClient(server_->port());
    EXPECT_EQ(test::ask(*session, "cd /DEV8300/DEMODS\n", "\n"), "/DEV8300/DEMODS\n");
    EXPECT_EQ(test::ask(*other, "cd /dev8300/demods/0\n", "\n"), "/DEV8300/DEMODS/0\n");
    instrument->unplug();
    ASSERT_TRUE(trees_->waitFor(removeLine(8300), 10s)) << trees_->received();

    const std::string notice =
        "The working node /DEV8300/DEMODS went away; relative paths name no node until it is back\n";
    const std::string level = test::ask(*session, "/qv/debug/level ?\n", "/QV/DEBUG/LEVEL: ");
    EXPECT_EQ(level.substr(0, notice.size()), notice) << level;
    EXPECT_EQ(test::occurrences(level, "\n"), 2u) << level;
    EXPECT_EQ(test::ask(*session, "ls /\n", "QV\n"), "QV\n");
    EXPECT_EQ(test::ask(*session, "cd /\n", "/\n"), "/\n");
    EXPECT_EQ(test::ask(*session, "pwd\n", "/\n"), "/\n");

    EXPECT_EQ(test::ask(*other, "pwd\n", "/DEV8300/DEMODS/0\n"),
              "The working node /DEV8300/DEMODS/0 went away; relative paths name no node until it is back\n"
              "/DEV8300/DEMODS/0\n");
    EXPECT_EQ(test::ask(*other, "cd ..\n", "ERROR: Internal\n"), "ERROR: Internal\n");
    EXPECT_EQ(test::ask(*other, "ls\n", "ERROR: Invalid Path\n"), "ERROR: Invalid Path\n");
}

TEST_F(InstrumentLife, AWriteAcceptedAsSoonAsANewInstrumentsNodeExistsIsKept) {
    // The node exists once the instrument's groups are built; its start-up
    // values arrive a moment later. Writes sent as fast as a client can meet
    // that moment on every plug-in.
    for (uint32_t serial : {8201u, 8202u, 8203u}) {
        SCOPED_TRACE(serial);
        const std::string device = "/DEV" + std::to_string(serial);
        const std::string rate = device + "/DEMODS/0/RATE";
        auto writer = test::greetedClient(server_->port());
        auto instrument = plug(serial);
        std::string reply;
        ASSERT_TRUE(test::waitUntil(
            [&] {
                // Each write is answered, by an error while the node is not
                // there yet: the next is sent once the answer is in.
                writer->clear();
                if (!writer->send(rate + " 1000\n") || !writer->waitFor("\n", 10s)) return false;
                reply = writer->received();
                return reply.rfind(rate + ": ", 0) == 0;
            },
            30s))
            << writer->received();
        EXPECT_EQ(reply, rate + ": 899.465461\r\n");
        ASSERT_TRUE(trees_->waitFor(addLine(serial), 15s)) << trees_->received();
        EXPECT_EQ(test::ask(*writer, rate + " ?\n", "\r\n"), reply);
        const std::string samples = device + "/DEMODS/0/SAMPLE:\r\nTS=";
        EXPECT_TRUE(writer->send("subs " + device + "/demods/0/sample\n") && writer->waitFor(samples, 5s))
            << writer->received().substr(0, 500);
        instrument->unplug();
        ASSERT_TRUE(trees_->waitFor(removeLine(serial), 10s)) << trees_->received();
    }
}

TEST_F(InstrumentLife, AStrangerSocketAndALinkToAnInstrumentKeepNoUpdateWaitingLong) {
    auto instrument = plug(8400);
    ASSERT_TRUE(trees_->waitFor(addLine(8400), 15s)) << trees_->received();
    Stranger stranger(server_->instrumentDirectory() + "/stranger.sock");
    ASSERT_TRUE(stranger.listening());
    const std::string link = server_->instrumentDirectory() + "/link.sock";
    ASSERT_EQ(::symlink(instrument->socketPath().c_str(), link.c_str()), 0);

    // The stranger is asked when it appears and again after a pause (its
    // answer is none an instrument gives): an update waits at most a control
    // request's time-out for it, and the server thread's own update may come
    // first.
    using platform::usb::SocketDevice;
    const auto limit =
        std::chrono::milliseconds(2 * (SocketDevice::kControlTimeoutMs + SocketDevice::kCancelGraceMs) + 500);
    for (int i = 0; i < 3; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(test::carryOut(*probe_, "update\n")) << probe_->received();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, limit);
    }
    EXPECT_TRUE(test::waitUntil([&] { return stranger.connections() >= 2; })) << "asked again after a pause";
    EXPECT_EQ(roots(), "QV\nDEV8400\n");
    const std::string output = outputOfTest();
    EXPECT_EQ(test::occurrences(output, "Serious fail"), 0u) << output;
    EXPECT_LE(test::occurrences(output, "Could not access control pipe of the device."), 1u) << output;

    ::unlink(link.c_str());
    instrument->unplug();
    EXPECT_TRUE(trees_->waitFor(removeLine(8400), 10s)) << trees_->received();
}

TEST_F(InstrumentLife, AnInstrumentStoppedBeforeItWasFoundIsListedAsSoonAsItGoesOn) {
    // However long it was silent before (a slow start), an instrument's
    // answer is seen at the next look (a tick), its second knock's at the
    // look after that (kLookAfter, then a tick), and it is set up as soon as
    // one plugged in beside nothing; one left to a pause that doubled while
    // it was silent would wait some 15 s more. Under a sanitizer its tree is
    // built at a fraction of the speed.
    using detail::ProbeSchedule;
    const auto soon = test::listedWithin(
        test::timeToAnnounce(*server_, *trees_, 8601),
        std::chrono::duration_cast<std::chrono::milliseconds>(2 * ProbeSchedule::kLookEvery + ProbeSchedule::kLookAfter),
        test::kSanitizerBuild ? 4000ms : 1500ms);
    trees_->clear();
    // Stopped before the server can see it: started in a folder of its own,
    // and linked into the instrument folder once stopped.
    const std::string elsewhere = server_->workDirectory() + "/elsewhere-8600";
    ::mkdir(elsewhere.c_str(), 0700);
    test::Simulator instrument(elsewhere, server_->workDirectory(), 8600, {"--running"});
    ASSERT_TRUE(instrument.plugged());
    ASSERT_TRUE(instrument.pause());
    const std::string inFolder = server_->instrumentDirectory() + "/lq3-8600.sock";
    ASSERT_EQ(::link(instrument.socketPath().c_str(), inFolder.c_str()), 0) << std::strerror(errno);
    // Stopped long enough for tries of its identity to have given up several
    // times, and to wait for the next one a while.
    std::this_thread::sleep_for(16s);
    ASSERT_EQ(trees_->received().find(addLine(8600)), std::string::npos) << "listed while it was stopped";
    const auto resumed = std::chrono::steady_clock::now();
    ASSERT_TRUE(instrument.resume());
    ASSERT_TRUE(trees_->waitFor(addLine(8600), 30s)) << trees_->received() << outputOfTest();
    const auto took = std::chrono::steady_clock::now() - resumed;
    EXPECT_LT(took, soon) << "listed " << std::chrono::duration<double>(took).count() << " s after it went on, bound "
                          << soon.count() << " ms";
    ::unlink(inFolder.c_str());
    instrument.unplug();
    EXPECT_TRUE(trees_->waitFor(removeLine(8600), 10s)) << trees_->received();
}

TEST_F(InstrumentLife, AnInstrumentThatReadItsQuestionsWithoutAnsweringWhileItStartedIsListedSoonAfterItAnswers) {
    // The part of it that takes connections while it starts reads the
    // questions and drops them, answers them with text, or drops them and
    // serves the connections it held once it has started; from then on it
    // answers every new connection. It starts for longer than a pause that
    // doubled from a second would leave it unasked: it is listed once a knock
    // made at a look after it started is answered (the look, and the look at
    // its second knock: kLookAfter and two ticks at most), and its tree built
    // as soon as that of one plugged in beside nothing (under a sanitizer at a
    // fraction of the speed).
    using detail::ProbeSchedule;
    using Boot = test::SlowBootRelay::Boot;
    const auto ticks =
        std::chrono::duration_cast<std::chrono::milliseconds>(2 * ProbeSchedule::kLookEvery + ProbeSchedule::kLookAfter);
    const auto soon = test::listedWithin(test::timeToAnnounce(*server_, *trees_, 8703), ticks,
                                         ticks + (test::kSanitizerBuild ? 4000ms : 1500ms));
    trees_->clear();
    constexpr auto kStarting = 11s;
    const struct {
        const char* what;
        Boot boot;
        uint32_t serial;
    } kinds[] = {
        {"drops its questions", Boot::dropsQuestions, 8700},
        {"answers them with text", Boot::answersGarbage, 8701},
        {"drops them, then serves every connection", Boot::dropsQuestionsThenServesAll, 8702},
    };
    std::vector<std::unique_ptr<test::Simulator>> instruments;
    std::vector<std::unique_ptr<test::SlowBootRelay>> starting;
    for (const auto& kind : kinds) {
        const std::string elsewhere = server_->workDirectory() + "/elsewhere-" + std::to_string(kind.serial);
        ::mkdir(elsewhere.c_str(), 0700);
        instruments.push_back(
            std::make_unique<test::Simulator>(elsewhere, server_->workDirectory(), kind.serial,
                                             std::vector<std::string>{"--running"}));
        ASSERT_TRUE(instruments.back()->plugged()) << kind.what;
        starting.push_back(std::make_unique<test::SlowBootRelay>(
            server_->instrumentDirectory() + "/lq3-" + std::to_string(kind.serial) + ".sock",
            instruments.back()->socketPath(), kind.boot));
        ASSERT_TRUE(starting.back()->listening()) << kind.what;
    }
    for (std::size_t i = 0; i < starting.size(); ++i)
        ASSERT_TRUE(test::waitUntil([&] { return starting[i]->dropped() > 0; }, 10s)) << kinds[i].what << ": no question";
    const auto started = std::chrono::steady_clock::now() + kStarting;
    for (const auto& kind : kinds)
        ASSERT_FALSE(trees_->waitFor(addLine(kind.serial), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               started - std::chrono::steady_clock::now())))
            << kind.what << ": listed before it answered";
    const auto answering = std::chrono::steady_clock::now();
    for (const auto& relay : starting) relay->answer();
    for (std::size_t i = 0; i < starting.size(); ++i) {
        SCOPED_TRACE(kinds[i].what);
        ASSERT_TRUE(trees_->waitFor(addLine(kinds[i].serial), 20s)) << trees_->received() << outputOfTest();
        const auto took = std::chrono::steady_clock::now() - answering;
        EXPECT_LT(took, soon) << "listed " << std::chrono::duration<double>(took).count() << " s after it answered, bound "
                              << soon.count() << " ms";
        EXPECT_FALSE(starting[i]->failed());
    }
    starting.clear();
    for (const auto& kind : kinds) EXPECT_TRUE(trees_->waitFor(removeLine(kind.serial), 10s)) << trees_->received();
}

TEST_F(InstrumentLife, ARefusedInstrumentIsReportedOncePerPlugInHoweverOftenClientsAskForUpdates) {
    const std::string refusal = "Illegal hardware driver version 7436.";
    for (int plugIn = 1; plugIn <= 2; ++plugIn) {
        auto refused = plug(8500, {"--old-driver"});
        ASSERT_TRUE(test::waitUntil(
            [&] { return test::occurrences(outputOfTest(), refusal) >= std::size_t(plugIn); }, 10s))
            << outputOfTest();
        std::string updates;
        for (int i = 0; i < 200; ++i) updates += "update\n";
        ASSERT_TRUE(test::carryOut(*probe_, updates)) << probe_->received();
        EXPECT_EQ(roots(), "QV\n");
        EXPECT_EQ(test::occurrences(outputOfTest(), refusal), std::size_t(plugIn)) << outputOfTest();
        refused->unplug();
        ASSERT_TRUE(test::carryOut(*probe_, "update\n"));
    }
}

// --- the log folder ------------------------------------------------------------

// The server's log files, oldest first.
std::vector<std::string> logFilesIn(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().filename().string().rfind("qvServer_", 0) == 0) files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// A cleaner of the temporary folder removes the log folder while the server
// runs: the lines of the instrument plugged in next go into a new file with
// the next number, in the folder made again as at start, and the file begins
// with the line that tells whose it is; the console says once what happened.
TEST(LogFolder, RemovedWhileTheServerRunsItIsMadeAgainForTheLinesOfTheNextPlugIn) {
    test::ServerProcess server;
    ASSERT_TRUE(server.running());
    const std::string folder = server.workDirectory() + "/qvServerLog";
    const std::string heading = "[status] Listening port " + std::to_string(server.port()) + ", process id " +
                                std::to_string(server.pid()) + ", instrument folder " + server.instrumentDirectory();
    std::vector<std::string> files;
    ASSERT_TRUE(test::waitUntil([&] {
        files = logFilesIn(folder);
        return files.size() == 1 && test::fileText(files[0]).find(heading) != std::string::npos;
    })) << serverOutput(server);
    const std::string removed = files[0];
    std::filesystem::remove_all(folder);

    test::Simulator instrument(server.instrumentDirectory(), server.workDirectory(), 8700);
    ASSERT_TRUE(instrument.plugged());
    const std::string plugIn = "[status] DEV8700: Got QVSerial: 8700";
    EXPECT_TRUE(test::waitUntil(
        [&] {
            files = logFilesIn(folder);
            return files.size() == 1 && test::fileText(files[0]).find(plugIn) != std::string::npos;
        },
        10s))
        << "no log file holds \"" << plugIn << "\":\n" << serverOutput(server);
    if (!files.empty()) {
        const std::string log = test::fileText(files[0]);
        EXPECT_EQ(files[0].substr(files[0].size() - 10), "_00001.log") << files[0];
        const std::string first = log.substr(0, log.find('\n'));
        EXPECT_EQ(first.substr(std::min(first.size(), first.find("[status]"))), heading) << log;
        const std::string told = "Warning: The log directory '" + folder + "' was removed with the log file '" +
                                 removed + "'. Created it again; will log to '" + files[0] + "'.\n";
        const std::string output = serverOutput(server);
        EXPECT_NE(output.find(told), std::string::npos) << output;
        EXPECT_EQ(test::occurrences(output, "was removed"), 1u) << output;
        struct stat info;
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 01777u);
    }
    instrument.unplug();
    EXPECT_EQ(server.stop(), 0) << serverOutput(server);
}

}  // namespace
// An instrument dropped while it hangs, and the server ended as soon as a
// client has seen it go: the lines that tell why (its serial first) are in
// the log file, since its device thread logs them before it ends, and the
// tree goes only after that.
TEST(LogFolder, TheLinesOfADropAreInTheLogFileWhenTheServerEndsRightAfterIt) {
    test::ServerProcess server;
    ASSERT_TRUE(server.running());
    auto trees = test::greetedClient(server.port());
    EXPECT_EQ(test::ask(*trees, "subs /qv/trees\npwd\n", "\n"), "\n");
    trees->clear();
    test::Simulator instrument(server.instrumentDirectory(), server.workDirectory(), 8702);
    ASSERT_TRUE(instrument.plugged());
    ASSERT_TRUE(trees->waitFor(test::addLine(8702), 15s)) << trees->received() << serverOutput(server);
    ASSERT_TRUE(instrument.pause());
    ASSERT_TRUE(trees->waitFor(test::removeLine(8702), 20s)) << trees->received() << serverOutput(server);
    EXPECT_EQ(server.stop(), 0) << serverOutput(server);
    std::string log;
    for (const std::string& file : logFilesIn(server.workDirectory() + "/qvServerLog")) log += test::fileText(file);
    EXPECT_NE(log.find("[error] DEV8702: Error: "), std::string::npos) << log;
    instrument.unplug();
}

}  // namespace tarnix
