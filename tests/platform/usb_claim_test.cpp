// Claims of instrument sockets: one process holds an instrument, claims in
// that process share the hold, another process is refused and told who holds
// it, and nothing a holder leaves behind (its claim file after a crash) keeps
// the next one out.
#include "platform/usb/InstrumentClaim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnix {
namespace platform {
namespace usb {
namespace {

class InstrumentClaimTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = std::string(std::getenv("TMPDIR")) + "/claims-XXXXXX";
        ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

    bool exists(const std::string& path) const { return ::access(path.c_str(), F_OK) == 0; }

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
    std::ifstream holder(claimFileOf(socket));
    long recorded = 0;
    holder >> recorded;
    EXPECT_EQ(recorded, long(::getpid()));

    first.hold.reset();
    EXPECT_TRUE(exists(claimFileOf(socket)));
    second.hold.reset();
    EXPECT_FALSE(exists(claimFileOf(socket)));
}

TEST_F(InstrumentClaimTest, AnotherProcessIsRefusedWhileTheHolderLivesAndTakesTheClaimAfterIt) {
    const std::string socket = folder_ + "/lq3-2.sock";
    int held[2], release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        // Holds the claim until told, then ends without letting it go: the
        // kernel drops the lock, the file stays behind.
        ::close(held[0]);
        ::close(release[1]);
        InstrumentClaim claim = claimInstrumentSocket(socket);
        char byte = claim.hold ? 1 : 0;
        (void)!::write(held[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(::read(held[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);

    InstrumentClaim refused = claimInstrumentSocket(socket);
    EXPECT_FALSE(refused.hold);
    EXPECT_TRUE(refused.inUse);
    EXPECT_EQ(refused.holder, long(holder));
    EXPECT_EQ(refused.error, 0);

    ::close(release[1]);
    ::waitpid(holder, nullptr, 0);
    ::close(held[0]);
    ASSERT_TRUE(exists(claimFileOf(socket)));
    InstrumentClaim taken = claimInstrumentSocket(socket);
    EXPECT_TRUE(taken.hold);
    EXPECT_FALSE(taken.inUse);
}

TEST_F(InstrumentClaimTest, AFolderThatCannotBeWrittenGivesTheReasonAndNoClaim) {
    if (::geteuid() == 0) GTEST_SKIP() << "run as root: permissions do not keep the claim file out";
    ASSERT_EQ(::chmod(folder_.c_str(), 0500), 0);
    const InstrumentClaim claim = claimInstrumentSocket(folder_ + "/lq3-3.sock");
    ::chmod(folder_.c_str(), 0700);
    EXPECT_FALSE(claim.hold);
    EXPECT_FALSE(claim.inUse);
    EXPECT_EQ(claim.error, EACCES);
}

}  // namespace
}  // namespace usb
}  // namespace platform
}  // namespace tarnix
