// The installed tree as the client library's users meet it: cmake --install
// into a fresh prefix, then examples/demod_stream.c built against that prefix
// with find_package and with pkg-config and run against the server with a
// simulated instrument; and what the prefix holds: the programs, the
// library's version in its SONAME, only the C API exported.
#include "server/DeviceE2ESupport.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Declared so that posix_spawn can hand the test's own environment to /bin/sh.
extern char** environ;

namespace tarnix {
namespace {

using namespace std::chrono_literals;

// exitCode stays -1 when the shell cannot be spawned, is killed after the deadline or ends by a
// signal.
struct Outcome {
    int exitCode = -1;
    std::string output;  // standard output and error
};

// A command line run by /bin/sh; a build on a busy machine may take minutes.
Outcome runShell(const std::string& command, const std::string& outputFile) {
    // Output and error go to the file, and input comes from /dev/null so that a command that reads
    // never waits on the test's terminal; the file's path is put in single quotes, so it must hold
    // none.
    std::string line = command + " >'" + outputFile + "' 2>&1 </dev/null";
    // posix_spawn takes non-const char pointers, hence the writable arrays.
    char shell[] = "/bin/sh", dashC[] = "-c";
    char* argv[] = {shell, dashC, &line[0], nullptr};
    pid_t pid = -1;
    Outcome outcome;
    // On a failed spawn no file is read: exitCode -1 and empty output.
    if (::posix_spawn(&pid, shell, nullptr, nullptr, argv, environ) != 0) return outcome;
    int status = 0;
    // Polled with WNOHANG so that the wait can give up after 600 s; a shell still running is then
    // killed and reaped, so no zombie is left.
    if (!test::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 600s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // Set before the file's text is appended below, so the note leads the output.
        outcome.output = "(did not end within 600 s) ";
    } else if (WIFEXITED(status)) {
        outcome.exitCode = WEXITSTATUS(status);
    }
    outcome.output += test::fileText(outputFile);
    return outcome;
}

// Single quotes keep spaces, $ and globs literal; a text holding a single quote would break the
// word.
std::string shellWord(const std::string& text) { return "'" + text + "'"; }

class InstalledTree : public test::DeviceServerFixture {
protected:
    // The install runs once for the whole suite; its outcome is kept in installed_ and checked in
    // each SetUp, so every test reports a failed install instead of only the first.
    static void SetUpTestSuite() {
        DeviceServerFixture::SetUpTestSuite();
        work_ = test::makeScratchFolder("installed");
        prefix_ = work_ + "/prefix";
        installed_ = runShell(std::string(QV_CMAKE_COMMAND) + " --install " + shellWord(test::buildDirectory()) +
                                  " --prefix " + shellWord(prefix_),
                              work_ + "/install.out");
    }
    static void TearDownTestSuite() {
        DeviceServerFixture::TearDownTestSuite();
        // Removes the prefix and every build made in it.
        std::system(("rm -rf " + shellWord(work_)).c_str());
    }
    void SetUp() override {
        DeviceServerFixture::SetUp();
        // Nothing else is checked when the base fixture already failed fatally.
        if (HasFatalFailure()) return;
        ASSERT_FALSE(work_.empty());
        ASSERT_EQ(installed_.exitCode, 0) << installed_.output;
    }

    // Each call overwrites command.out; a nonzero exit is a non-fatal failure, and the output is
    // returned either way.
    static std::string shellOutput(const std::string& command) {
        const Outcome outcome = runShell(command, work_ + "/command.out");
        EXPECT_EQ(outcome.exitCode, 0) << command << "\n" << outcome.output;
        return outcome.output;
    }

    // A program built against the prefix: it links the installed library and
    // streams a demodulator of a simulated instrument at the rate it set,
    // without gaps.
    void expectStreamsWithTheInstalledLibrary(const std::string& program, uint32_t serial) {
        // readelf -d lists the NEEDED library and the run path, so this checks that the program
        // loads the versioned installed library from the prefix.
        const std::string dynamic = shellOutput("readelf -d " + shellWord(program));
        EXPECT_NE(dynamic.find("Shared library: [libqvAPIDLL.so.12]"), std::string::npos) << dynamic;
        EXPECT_NE(dynamic.find(prefix_ + "/"), std::string::npos) << "no run path into the prefix:\n" << dynamic;

        // The instrument must be listed before the program runs, or it ends with "the server lists
        // no instrument".
        auto simulator = plug(serial);
        ASSERT_TRUE(trees_->waitFor(test::addLine(serial), 30s)) << trees_->received();
        const Outcome run = runShell(shellWord(program) + " " + std::to_string(server_->port()), work_ + "/run.out");
        EXPECT_EQ(run.exitCode, 0) << run.output;
        // Without the multiline flag ^ matches only at the start of the output, so the rate line
        // must come first, and $ makes "no gaps" its last line.
        EXPECT_TRUE(std::regex_search(run.output, std::regex("^DEV" + std::to_string(serial) +
                                                             " demodulator 0: rate set to [0-9.]+ samples/s\n")))
            << run.output;
        EXPECT_TRUE(std::regex_search(run.output, std::regex("\nno gaps\n$"))) << run.output;
        // Waiting for the remove line leaves the server without the instrument for the next test.
        simulator->unplug();
        EXPECT_TRUE(trees_->waitFor(test::removeLine(serial), 30s)) << trees_->received();
    }

    static inline std::string work_;
    static inline std::string prefix_;
    static inline Outcome installed_;
};

TEST_F(InstalledTree, HoldsTheProgramsTheHeadersAndTheVersionedLibraryWithOnlyTheCApi) {
    // X_OK: the programs must be executable, the files below only readable.
    for (const char* file : {"bin/qvServer", "bin/lq3sim"})
        EXPECT_EQ(::access((prefix_ + "/" + file).c_str(), X_OK), 0) << file;
    for (const std::string file : {"include/qvAPI.h", "include/QvStatusCodes.h", "include/QvLimits.h",
                                   QV_LIBDIR "/libqvAPIDLL.so", QV_LIBDIR "/pkgconfig/qvAPIDLL.pc",
                                   QV_LIBDIR "/cmake/qvAPIDLL/qvAPIDLLConfig.cmake"})
        EXPECT_EQ(::access((prefix_ + "/" + file).c_str(), R_OK), 0) << file;

    // Both libraries are checked for their exports; only libqvAPIDLL.so is checked for its SONAME.
    for (const char* library : {"libqvAPIDLL.so", "libpanelbridge.so"}) {
        const std::string path = shellWord(prefix_ + "/" QV_LIBDIR "/" + library);
        if (std::string(library) == "libqvAPIDLL.so") {
            const std::string dynamic = shellOutput("readelf -d " + path);
            EXPECT_NE(dynamic.find("Library soname: [libqvAPIDLL.so.12]"), std::string::npos) << dynamic;
        }
        // Every defined dynamic symbol is a C function of the headers.
        std::istringstream symbols(shellOutput("nm -D --defined-only --format=posix " + path));
        // regex_match needs the whole symbol name to fit one alternative, so a C++ mangled name
        // fails it.
        const std::regex cApi("qvAPI[A-Za-z]+|ReadMEMFile|QVetLVRTModule|qvLvSizeofQvEvent|qv[A-Za-z]+ToLabview");
        int exported = 0;
        for (std::string line; std::getline(symbols, line);) {
            // In POSIX format the name is the first field, ended by a space.
            const std::string name = line.substr(0, line.find(' '));
            EXPECT_TRUE(std::regex_match(name, cApi)) << library << " exports " << name;
            ++exported;
        }
        // An empty nm output would pass the loop, so at least 20 exports are required.
        EXPECT_GE(exported, 20) << library;
    }
}

TEST_F(InstalledTree, FindPackageBuildsTheExampleAgainstIt) {
    const std::string build = work_ + "/find-package";
    // Configure and build run in one shell; the && builds only after a successful configure, and
    // the prefix is the only place find_package is pointed at.
    shellOutput(std::string(QV_CMAKE_COMMAND) + " -S " + shellWord(std::string(QV_SOURCE_DIR) + "/tests/examples/installed") +
                " -B " + shellWord(build) + " -G Ninja -DCMAKE_PREFIX_PATH=" + shellWord(prefix_) +
                " -DCMAKE_C_COMPILER=" + shellWord(QV_C_COMPILER) + " -DCMAKE_C_FLAGS=" + shellWord(QV_CONSUMER_C_FLAGS) +
                " -DCMAKE_EXE_LINKER_FLAGS=" + shellWord(QV_CONSUMER_LINK_FLAGS) + " -DEXAMPLE_SOURCE=" +
                shellWord(std::string(QV_SOURCE_DIR) + "/examples/demod_stream.c") + " && " +
                QV_CMAKE_COMMAND + " --build " + shellWord(build));
    // Each test plugs its own serial so that no two share an instrument.
    expectStreamsWithTheInstalledLibrary(build + "/demod_stream", 3701);
}

// The folders it gives are the plain paths of the prefix, so that a program
// that takes libdir into its run path also runs where the development files
// (lib/pkgconfig) are left out.
TEST_F(InstalledTree, PkgConfigBuildsTheExampleAgainstIt) {
    // Only the prefix's pkgconfig folder is searched.
    const std::string pkgConfig = "PKG_CONFIG_PATH=" + shellWord(prefix_ + "/" QV_LIBDIR "/pkgconfig") + " pkg-config ";
    // The expected paths use the normalised prefix, and each pkg-config answer ends in a newline.
    const std::string prefix = std::filesystem::path(prefix_).lexically_normal().string();
    EXPECT_EQ(shellOutput(pkgConfig + "--variable=libdir qvAPIDLL"), prefix + "/" QV_LIBDIR "\n");
    EXPECT_EQ(shellOutput(pkgConfig + "--variable=includedir qvAPIDLL"), prefix + "/include\n");

    const std::string program = work_ + "/demod_stream";
    // The $(...) parts are expanded by the shell, so the run path is whatever libdir pkg-config
    // reports.
    shellOutput("export PKG_CONFIG_PATH=" + shellWord(prefix_ + "/" QV_LIBDIR "/pkgconfig") + " && " + shellWord(QV_C_COMPILER) +
                " -Wall " + QV_CONSUMER_C_FLAGS + " -o " + shellWord(program) + " " +
                shellWord(std::string(QV_SOURCE_DIR) + "/examples/demod_stream.c") +
                " $(pkg-config --cflags --libs qvAPIDLL) -Wl,-rpath,\"$(pkg-config --variable=libdir qvAPIDLL)\" " +
                QV_CONSUMER_LINK_FLAGS);
    const std::string pkgconfigFolder = prefix_ + "/" QV_LIBDIR "/pkgconfig", aside = work_ + "/pkgconfig-aside";
    // The development files are moved aside before the run; an ASSERT stops the test if they
    // cannot be.
    ASSERT_EQ(std::rename(pkgconfigFolder.c_str(), aside.c_str()), 0);
    expectStreamsWithTheInstalledLibrary(program, 3702);
    // Runs even when the helper failed, since its ASSERTs return only from the helper; later tests
    // share this prefix.
    EXPECT_EQ(std::rename(aside.c_str(), pkgconfigFolder.c_str()), 0);
}

}  // namespace
}  // namespace tarnix
