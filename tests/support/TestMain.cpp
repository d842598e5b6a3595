// The main of every test program. A test program runs apart from the user's
// instruments and servers, whatever the environment it was started from says:
//  - TMPDIR names a fresh folder of its own, removed when the program ends, so
//    that the default instrument folder ("lq3-instruments" under it) and the
//    log folders of what the tests run in the process hold nothing of the
//    user's, nor of another test program's;
//  - QV_INSTRUMENT_DIR is unset, so that an in-process server or back-end, and
//    a server or simulator started without a folder of its own, use that
//    default under their own TMPDIR;
//  - QV_INSTANCE_NAME names this process, so that a qvServer started without
//    a name of its own does not take the user's running server for itself.
// Ports are the tests' own business: they pick free ones, never the default.
#include "platform/fs/TempDirectory.h"
#include "ScratchFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Removes a folder a test may have left unreadable: each folder is opened up
// before its entries are listed.
void removeTree(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(it->path());
        for (const fs::path& entry : entries) removeTree(entry);
    }
    fs::remove(path, ec);
}

class PrivateEnvironment {
public:
    PrivateEnvironment() {
        folder_ = tarnix::test::makeScratchFolder("qvtest");
        if (folder_.empty()) {
            std::perror(("cannot make a temporary folder under " + tarnix::platform::userTempDirectory()).c_str());
            std::exit(1);
        }
        ::setenv("TMPDIR", folder_.c_str(), 1);
        ::unsetenv("QV_INSTRUMENT_DIR");
        ::setenv("QV_INSTANCE_NAME", ("qv-test-" + std::to_string(::getpid())).c_str(), 1);
    }
    ~PrivateEnvironment() { removeTree(folder_); }
    PrivateEnvironment(const PrivateEnvironment&) = delete;
    PrivateEnvironment& operator=(const PrivateEnvironment&) = delete;

private:
    std::string folder_;
};

}  // namespace

int main(int argc, char** argv) {
    // Before anything starts a thread: the environment is set only here.
    PrivateEnvironment environment;
    // A test client that writes to a server that has died fails its test on
    // the write's error; the signal would end the whole program instead.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
