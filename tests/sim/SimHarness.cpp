/*
 * Builds the fixtures declared in SimHarness.h: a scratch folder deleted with its contents on
 * destruction, a simulated instrument served from this process, or an lq3sim child process spawned
 * with the folder and a serial. Both kinds of simulator name their socket "lq3-<serial>.sock"
 * unless a name is given. openInstrument reaches a socket path through a socket back-end rooted at
 * that path's folder. It first polls enumeration until the path is listed, then hands the back-end
 * to IOLQ3_USBImpl::create.
 */
#include "SimHarness.h"
#include "platform/usb/InstrumentDirectory.h"
#include "platform/usb/SocketBackend.h"
#include "support/ScratchFolder.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tarnix {
namespace testing {

namespace {

// The nftw callback removes each entry; a nonzero return from remove stops the walk.
int removeEntry(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }

// Checks only that the socket file exists, not that anything listens on it yet.
bool waitForSocket(const std::string& path) {
    return test::waitUntil([&] { return ::access(path.c_str(), F_OK) == 0; }, std::chrono::seconds(10));
}

}  // namespace

std::string simulatorBinary() {
    const char* buildDir = std::getenv("QV_BUILD_DIR");
    // An unset or empty QV_BUILD_DIR, or a file there that is not executable, falls back to the
    // compiled-in path; with QV_BUILD_DIR=/b the candidate is /b/sim/lq3sim.
    if (buildDir && *buildDir) {
        const std::string candidate = std::string(buildDir) + "/sim/lq3sim";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return LQ3SIM_PATH;
}

InstrumentDir::InstrumentDir() {
    path_ = test::makeScratchFolder("lq3test");
    // An empty path is how makeScratchFolder reports that the folder could not be made.
    if (path_.empty()) throw std::runtime_error("mkdtemp failed");
}

// FTW_DEPTH visits a folder's entries before the folder, so each folder is already empty when it
// is removed; FTW_PHYS removes symlinks themselves, not their targets.
InstrumentDir::~InstrumentDir() { ::nftw(path_.c_str(), removeEntry, 8, FTW_DEPTH | FTW_PHYS); }

InProcessSim::InProcessSim(const InstrumentDir& dir, const sim::InstrumentConfig& config, const std::string& name)
    : instrument_(std::make_shared<sim::SimInstrument>(config)),
      server_(new sim::SimServer(instrument_,
                                 dir.socket(name.empty() ? "lq3-" + std::to_string(config.serial) + ".sock" : name))) {
    // The server starts in the constructor, so the instrument is plugged in for as long as the
    // object exists.
    server_->start();
}

SimProcess::SimProcess(const InstrumentDir& dir, uint32_t serial, const std::vector<std::string>& options)
    : path_(dir.socket("lq3-" + std::to_string(serial) + ".sock")) {
    std::vector<std::string> arguments = {simulatorBinary(), "--dir", dir.path(), "--serial", std::to_string(serial)};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // Each pointer aims into a string in `arguments`, which outlives the spawn; the trailing null
    // ends argv.
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    // argv[0] is a full path, since posix_spawn does not search PATH; the child inherits the
    // test's environment.
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + arguments[0]);
    // path_ is computed here, not told by the child, so lq3sim must create exactly
    // lq3-<serial>.sock in --dir.
    if (!waitForSocket(path_)) throw std::runtime_error("lq3sim did not plug in " + path_);
}

SimProcess::~SimProcess() {
    // A pid of -1 means kill() has already ended and reaped the process.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The process must handle SIGTERM and exit with status 0; being killed by the signal fails the
    // test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "lq3sim ended badly: " << status;
}

void SimProcess::kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Reaping prevents a zombie, and -1 makes the destructor skip the process.
    pid_ = -1;
}

std::shared_ptr<impl::IOLQ3_USBImpl> openInstrument(const std::string& path) {
    std::shared_ptr<DeviceID> id = std::make_shared<detail::DeviceID_USB>(path);
    // The instrument is found among the sockets of its own folder, once the
    // folder's bus has seen it answer (at once, on a quiet machine).
    const std::string folder = path.substr(0, path.rfind('/'));
    auto backend = std::make_shared<platform::usb::SocketBackend>(folder);
    const auto listed = [&] {
        uint32_t error = 0;
        for (const platform::usb::InterfaceEntry& entry : backend->enumerate(platform::usb::kInstrumentClassGuid, error))
            if (entry.path == path) return true;
        return false;
    };
    // This is an EXPECT rather than an ASSERT, so after the 30 s limit the instrument is still
    // opened and the later calls show the failure.
    EXPECT_TRUE(test::waitUntil(listed, std::chrono::seconds(30))) << path << " never answered as an instrument";
    return impl::IOLQ3_USBImpl::create(id, backend);
}

}  // namespace testing
}  // namespace tarnix
