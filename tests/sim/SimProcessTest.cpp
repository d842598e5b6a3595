// The acceptance path: lq3sim processes started by the test, reached only
// through the instrument directory.
#include "SimHarness.h"
#include "link/FpgaConfiguration.h"
#include "link/IOExceptions.h"
#include "platform/usb/DeviceInfoSet.h"
#include "platform/thread/ThreadPriority.h"
#include "platform/usb/InstrumentDirectory.h"

#include "support/JoinedThread.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnix {
namespace {

using namespace tarnix::testing;
using Bytes = std::vector<uint8_t>;

class SimProcessTest : public ::testing::Test {
protected:
    InstrumentDir dir;
    std::shared_ptr<platform::usb::Backend> backend = std::make_shared<platform::usb::SocketBackend>(dir.path());
};

// A word that belongs to no option (the --serial forgotten) is refused with
// one line, as the server refuses one, and nothing is plugged in.
TEST_F(SimProcessTest, AStrayArgumentIsRefusedWithOneLineAndNothingIsPluggedIn) {
    // The instrument folder is the test program's temporary folder's, as every test's.
    EXPECT_EQ(dir.path().rfind(std::string(std::getenv("TMPDIR")) + "/lq3test-", 0), 0u) << dir.path();
    const std::string said = dir.path() + "/said";
    std::vector<std::string> arguments{simulatorBinary(), "--dir", dir.path(), "1234"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&files);
    int status = 0;
    if (!test::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(10))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        FAIL() << "lq3sim did not end";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::ifstream file(said);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "lq3sim: unexpected argument '1234'; see lq3sim -h for the options.\n");
    EXPECT_NE(::access(dir.socket("lq3-1000.sock").c_str(), F_OK), 0);
}

TEST_F(SimProcessTest, OpensAndReadsVersionsAndSerial) {
    SimProcess sim(dir, 4242);
    auto usbImpl = openInstrument(sim.path());
    EXPECT_EQ(usbImpl->versionInfo().serialNumber, 4242u);
    EXPECT_EQ(usbImpl->getQVValue(), 4242u);
    EXPECT_EQ(usbImpl->versionInfo().firmwareMajor, 2);
    EXPECT_EQ(usbImpl->versionInfo().picMinor, 3);
}

// The host's device thread and USB receiver wait for the instrument at
// time-critical priority where the system allows it; no thread of the
// simulator, those of its connections included, runs below them, or the
// threads that wait for its answers would keep it from sending them.
TEST_F(SimProcessTest, NoThreadRunsBelowTheHostsTimeCriticalThreads) {
    int hostNice = 0;
    test::JoinedThread([&] {
        platform::setCurrentThreadPriority(platform::ThreadPriority::TimeCritical);
        hostNice = ::getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)));
    }).join();
    SimProcess sim(dir, 4243, {"--running"});
    auto usbImpl = openInstrument(sim.path());
    ASSERT_EQ(usbImpl->getQVValue(), 4243u);
    int threads = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(sim.pid()) + "/task")) {
        const std::string tid = task.path().filename();
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, id_t(std::stoul(tid)));
        if (errno != 0) continue;  // ended meanwhile
        ++threads;
        EXPECT_LE(nice, hostNice) << "thread " << tid << " of lq3sim";
    }
    // The main thread, the acceptor and the connection's thread at least.
    EXPECT_GE(threads, 3);
}

TEST_F(SimProcessTest, AnOldDriverIsRefused) {
    SimProcess sim(dir, 1, {"--old-driver"});
    EXPECT_THROW(openInstrument(sim.path()), QVIODriverVersionException);
}

TEST_F(SimProcessTest, ConfiguresTheFpgaFromTheEmbeddedBitstream) {
    SimProcess sim(dir, 2);
    auto usbImpl = openInstrument(sim.path());
    ASSERT_FALSE(isBitstreamRunning(*usbImpl));
    EXPECT_TRUE(programBitstream(*usbImpl));
    EXPECT_TRUE(isBitstreamRunning(*openInstrument(sim.path())));
}

TEST_F(SimProcessTest, OneCrcErrorIsRetried) {
    SimProcess sim(dir, 3, {"--crc-failures", "1"});
    auto usbImpl = openInstrument(sim.path());
    EXPECT_TRUE(programBitstream(*usbImpl));
    EXPECT_TRUE(isBitstreamRunning(*usbImpl));
}

TEST_F(SimProcessTest, ADesignThatNeverRaisesDoneFails) {
    SimProcess sim(dir, 4, {"--no-done"});
    auto usbImpl = openInstrument(sim.path());
    EXPECT_THROW(programBitstream(*usbImpl), QVIOProgramFailedException);
}

TEST_F(SimProcessTest, ARunningDesignIsDetectedWithoutProgrammingAndAnswersThroughFrames) {
    SimProcess sim(dir, 5, {"--running"});
    auto usbImpl = openInstrument(sim.path());
    EXPECT_TRUE(isBitstreamRunning(*usbImpl));

    const Bytes value = {0xA, 0xB, 0xC, 0xD};
    usbImpl->queueWriteBegin(0x00401000, 4);
    usbImpl->queueWriteData(value.data(), 4);
    usbImpl->queueRequestData(0x00401000, 4);
    usbImpl->sendWriteQueue();
    Bytes buffer(4096);
    uint32_t address = 0;
    uint32_t length = 0;
    // The probe read at the feature-list aperture starts the design's
    // heartbeat, whose blocks may come first.
    for (int attempt = 0; attempt < 50 && address != 0x00401000u; ++attempt)
        usbImpl->poll(&address, &length, buffer.data(), uint32_t(buffer.size()), 500,
                      impl::IOLQ3_USBImpl::timeOfDayMicros());
    EXPECT_EQ(address, 0x00401000u);
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), value);
}

TEST_F(SimProcessTest, AnEndedProcessIsUnplugged) {
    SimProcess sim(dir, 6, {"--running"});
    auto usbImpl = openInstrument(sim.path());
    sim.kill();
    // Its socket is left behind, but nobody listens on it any more.
    EXPECT_EQ(backend->knock(sim.path(), 1), platform::usb::Knock::refused);
    EXPECT_THROW(usbImpl->getQVValue(), QVIOInternalException);
}

}  // namespace
}  // namespace tarnix
