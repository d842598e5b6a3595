// Claims of instrument sockets: one process holds an instrument, claims in
// that process share the hold, another process is refused and told who holds
// it (as the system knows it, not as a file says), also once the claim file
// was removed, nothing a holder leaves behind (its claim file after a crash)
// keeps the next one out, and what stands where the claim file belongs keeps
// the claim from being made.
#include "platform/usb/InstrumentClaim.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <linux/capability.h>
#include <linux/fs.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnix {
namespace platform {
namespace usb {
namespace {

// What another process holds while it runs; null when it took nothing.
using Taken = std::shared_ptr<void>;

// Another process that takes an instrument its own way, and keeps it until it
// is let go or killed.
class OtherProcess {
public:
    explicit OtherProcess(const std::function<Taken()>& take) {
        int held[2], release[2];
        if (::pipe(held) != 0 || ::pipe(release) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(held[0]);
            ::close(release[1]);
            const Taken taken = take();
            char byte = taken ? 1 : 0;
            (void)!::write(held[1], &byte, 1);
            // Keeps its claims at each 'k', until it is let go.
            while (::read(release[0], &byte, 1) == 1 && byte == 'k') {
                keepInstrumentClaims();
                (void)!::write(held[1], &byte, 1);
            }
            ::_exit(0);  // without letting go: the system drops the locks
        }
        ::close(held[1]);
        ::close(release[0]);
        held_ = held[0];
        release_ = release[1];
    }
    ~OtherProcess() { end(SIGKILL); }
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until it has tried; whether it took the instrument.
    bool took() {
        char byte = 0;
        return held_ >= 0 && ::read(held_, &byte, 1) == 1 && byte == 1;
    }
    // Lets it keep its claims once (as a server does every second), and
    // waits until it has.
    void keep() {
        char byte = 'k';
        if (::write(release_, &byte, 1) != 1 || ::read(held_, &byte, 1) != 1) ADD_FAILURE() << "it did not keep";
    }
    // Lets it end by itself (0) or kills it, and waits for its end.
    void end(int signal = 0) {
        if (pid_ <= 0) return;
        if (signal) ::kill(pid_, signal);
        ::close(release_);
        ::close(held_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int held_ = -1;
    int release_ = -1;
};

long recordedHolder(const std::string& socket) {
    std::ifstream file(claimFileOf(socket));
    long recorded = 0;
    file >> recorded;
    return recorded;
}

// While it lives, the calling thread keeps to the modes of files as one of
// any other user does, also when it runs as root.
class FileModesKept {
public:
    FileModesKept() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct kept[_LINUX_CAPABILITY_U32S_3];
        std::copy(std::begin(saved_), std::end(saved_), std::begin(kept));
        kept[CAP_DAC_OVERRIDE / 32].effective &= ~(1u << (CAP_DAC_OVERRIDE % 32));
        kept_ = ::syscall(SYS_capset, &header_, kept) == 0;
    }
    ~FileModesKept() {
        if (kept_) ::syscall(SYS_capset, &header_, saved_);
    }
    FileModesKept(const FileModesKept&) = delete;
    FileModesKept& operator=(const FileModesKept&) = delete;

    bool kept() const { return kept_; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[_LINUX_CAPABILITY_U32S_3] = {};
    bool kept_ = false;
};

class InstrumentClaimTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = test::makeScratchFolder("claims");
        ASSERT_FALSE(folder_.empty());
    }
    void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

    bool exists(const std::string& path) const { return ::access(path.c_str(), F_OK) == 0; }
    // An instrument's socket at `path` (nobody listens: a claim does not ask).
    bool plugIn(const std::string& path) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) ::close(fd);
        return bound;
    }

    std::string folder_;
};

TEST_F(InstrumentClaimTest, ClaimsInOneProcessShareAHoldThatRemovesItsFileWhenLetGo) {
    const std::string socket = folder_ + "/lq3-1.sock";
    ASSERT_EQ(claimFileOf(socket), folder_ + "/.lq3-1.sock.claim");
    InstrumentClaim first = claimInstrumentSocket(socket);
    ASSERT_TRUE(first.hold) << first.error;
    EXPECT_FALSE(first.inUse);
    // Through a link to the folder too: the same claim file.
    const std::string link = folder_ + "-link";
    ASSERT_EQ(::symlink(folder_.c_str(), link.c_str()), 0);
    InstrumentClaim second = claimInstrumentSocket(link + "/lq3-1.sock");
    ::unlink(link.c_str());
    ASSERT_TRUE(second.hold);
    EXPECT_EQ(recordedHolder(socket), long(::getpid()));

    first.hold.reset();
    EXPECT_TRUE(exists(claimFileOf(socket)));
    second.hold.reset();
    EXPECT_FALSE(exists(claimFileOf(socket)));
}

TEST_F(InstrumentClaimTest, AnotherProcessIsRefusedWhileTheHolderLivesAndTakesTheClaimAfterIt) {
    const std::string socket = folder_ + "/lq3-2.sock";
    OtherProcess holder([&] { return claimInstrumentSocket(socket).hold; });
    ASSERT_TRUE(holder.took());

    InstrumentClaim refused = claimInstrumentSocket(socket);
    EXPECT_FALSE(refused.hold);
    EXPECT_TRUE(refused.inUse);
    EXPECT_EQ(refused.holder, long(holder.pid()));
    EXPECT_EQ(refused.error, 0);
    EXPECT_EQ(recordedHolder(socket), long(holder.pid()));

    // Ended without letting go: the kernel drops the lock, the file stays behind.
    holder.end();
    ASSERT_TRUE(exists(claimFileOf(socket)));
    InstrumentClaim taken = claimInstrumentSocket(socket);
    EXPECT_TRUE(taken.hold);
    EXPECT_FALSE(taken.inUse);
}

// A cleaner of the temporary folder may remove the claim file of a holder
// that runs for days: nobody else claims the instrument meanwhile, the
// holder puts the file back, and those who ask learn who holds it however
// often they ask.
TEST_F(InstrumentClaimTest, ARemovedClaimFileLetsNobodyElseClaimAndTheHolderPutsItBack) {
    const std::string socket = folder_ + "/lq3-7.sock";
    ASSERT_TRUE(plugIn(socket));
    OtherProcess holder([&] { return claimInstrumentSocket(socket).hold; });
    ASSERT_TRUE(holder.took());
    ASSERT_EQ(::unlink(claimFileOf(socket).c_str()), 0);

    // More asks than the queue of those who ask holds, kept once in between
    // (and the file removed again).
    std::ifstream limit("/proc/sys/net/core/somaxconn");
    int queue = 4096;
    limit >> queue;
    const int asks = std::min(queue, 4096) * 3 / 2;
    for (int ask = 0; ask < asks; ++ask) {
        if (ask == asks / 2) {
            holder.keep();
            ASSERT_EQ(::unlink(claimFileOf(socket).c_str()), 0);
        }
        const InstrumentClaim refused = claimInstrumentSocket(socket);
        ASSERT_FALSE(refused.hold) << ask;
        ASSERT_TRUE(refused.inUse) << ask;
        ASSERT_EQ(refused.holder, long(holder.pid())) << ask;
        ASSERT_EQ(refused.error, 0) << ask << ": " << refused.why;
    }
    EXPECT_FALSE(exists(claimFileOf(socket))) << "a refused claim left a file";
    holder.keep();
    ASSERT_TRUE(exists(claimFileOf(socket)));
    EXPECT_EQ(recordedHolder(socket), long(holder.pid()));
    EXPECT_TRUE(claimInstrumentSocket(socket).inUse);

    // Pulled out: the claim file is not made again.
    ASSERT_EQ(::unlink(socket.c_str()), 0);
    ASSERT_EQ(::unlink(claimFileOf(socket).c_str()), 0);
    holder.keep();
    EXPECT_FALSE(exists(claimFileOf(socket)));

    holder.end();
    EXPECT_TRUE(claimInstrumentSocket(socket).hold);
}

TEST_F(InstrumentClaimTest, ARefusalNamesTheProcessThatHoldsTheClaimNotTheIdLeftInTheFile) {
    struct Case {
        const char* what;
        // How the next holder takes the instrument whose holder was killed.
        std::function<Taken(const std::string& socket)> take;
        bool named;  // whether the refusal can name it
    };
    const Case cases[] = {
        {"through a claim file it cannot write", [](const std::string& socket) {
             const FileModesKept modes;
             return modes.kept() ? claimInstrumentSocket(socket).hold : nullptr;
         }, true},
        {"by a lock that does not say who holds it", [](const std::string& socket) {
             const int fd = ::open(claimFileOf(socket).c_str(), O_RDONLY | O_CLOEXEC);
             return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? std::make_shared<int>(fd) : nullptr;
         }, false},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string socket = folder_ + "/lq3-4" + std::to_string(number++) + ".sock";
        OtherProcess killed([&] { return claimInstrumentSocket(socket).hold; });
        ASSERT_TRUE(killed.took());
        killed.end(SIGKILL);
        ASSERT_EQ(::chmod(claimFileOf(socket).c_str(), 0444), 0);

        OtherProcess next([&] { return c.take(socket); });
        ASSERT_TRUE(next.took());
        // The file still names the killed one.
        ASSERT_NE(recordedHolder(socket), 0);
        ASSERT_NE(recordedHolder(socket), long(next.pid()));

        const InstrumentClaim refused = claimInstrumentSocket(socket);
        EXPECT_FALSE(refused.hold);
        EXPECT_TRUE(refused.inUse);
        EXPECT_EQ(refused.holder, c.named ? long(next.pid()) : 0L);
    }
}

TEST_F(InstrumentClaimTest, AClaimFileThatCannotBeChangedStillRefusesWhileAnotherProcessHoldsIt) {
    const std::string socket = folder_ + "/lq3-5.sock";
    OtherProcess holder([&] { return claimInstrumentSocket(socket).hold; });
    ASSERT_TRUE(holder.took());
    const int fd = ::open(claimFileOf(socket).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags |= FS_IMMUTABLE_FL;
    immutable = immutable && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (!immutable) {
        ::close(fd);
        GTEST_SKIP() << "files cannot be made immutable here";
    }
    const InstrumentClaim refused = claimInstrumentSocket(socket);
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    EXPECT_FALSE(refused.hold);
    EXPECT_TRUE(refused.inUse);
    EXPECT_EQ(refused.holder, long(holder.pid()));
    EXPECT_EQ(refused.error, 0) << refused.why;
}

TEST_F(InstrumentClaimTest, WhatStandsWhereTheClaimFileBelongsKeepsTheClaimFromBeingMadeAndIsLeftAsItIs) {
    struct Case {
        const char* what;
        std::function<int(const std::string& path)> make;
        int error;
        const char* why;
    };
    const std::string file = folder_ + "/a-file";
    std::ofstream(file) << "text\n";
    const Case cases[] = {
        {"a folder", [](const std::string& path) { return ::mkdir(path.c_str(), 0755); }, EISDIR, "Is a directory"},
        {"a link that leads nowhere",
         [&](const std::string& path) { return ::symlink((folder_ + "/nothing").c_str(), path.c_str()); }, ELOOP,
         "Is a symbolic link"},
        {"a link to a file", [&](const std::string& path) { return ::symlink(file.c_str(), path.c_str()); }, ELOOP,
         "Is a symbolic link"},
        {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0644); }, EINVAL,
         "Is not a regular file"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string socket = folder_ + "/lq3-6" + std::to_string(number++) + ".sock";
        const std::string path = claimFileOf(socket);
        ASSERT_EQ(c.make(path), 0);
        struct stat before;
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);

        InstrumentClaim claim = claimInstrumentSocket(socket);
        EXPECT_FALSE(claim.hold);
        EXPECT_FALSE(claim.inUse);
        EXPECT_TRUE(claim.notOurs());
        EXPECT_EQ(claim.error, c.error);
        EXPECT_EQ(claim.why, path + ": " + c.why);
        struct stat after;
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    std::ifstream kept(file);
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "text");
}

TEST_F(InstrumentClaimTest, AFolderThatCannotBeWrittenGivesTheReasonAndNoClaim) {
    ASSERT_EQ(::chmod(folder_.c_str(), 0500), 0);
    InstrumentClaim claim;
    {
        const FileModesKept modes;
        ASSERT_TRUE(modes.kept());
        claim = claimInstrumentSocket(folder_ + "/lq3-3.sock");
    }
    ::chmod(folder_.c_str(), 0700);
    EXPECT_FALSE(claim.hold);
    EXPECT_FALSE(claim.inUse);
    EXPECT_EQ(claim.error, EACCES);
    EXPECT_EQ(claim.why, claimFileOf(folder_ + "/lq3-3.sock") + ": Permission denied");
}

}  // namespace
}  // namespace usb
}  // namespace platform
}  // namespace tarnix
