// A test program runs apart from the user's instruments and server: its
// default instrument folder is a fresh one of its own, whatever TMPDIR and
// QV_INSTRUMENT_DIR said when it was started (the test programs' main sets
// this up).
#include "platform/fs/TempDirectory.h"
#include "platform/usb/InstrumentDirectory.h"
#include "platform/usb/SocketBackend.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace tarnix {
namespace platform {
namespace {

TEST(TestEnvironment, TheDefaultInstrumentFolderIsTheProgramsOwnAndHoldsNoInstrument) {
    EXPECT_EQ(std::getenv("QV_INSTRUMENT_DIR"), nullptr);
    const std::string temp = userTempDirectory();
    EXPECT_EQ(temp.substr(temp.rfind('/') + 1, 7), "qvtest-") << temp;
    EXPECT_EQ(usb::instrumentDirectory(), temp + "/lq3-instruments");
    uint32_t error = 0;
    EXPECT_TRUE(usb::SocketBackend().enumerate(usb::kInstrumentClassGuid, error).empty());

    const char* instance = std::getenv("QV_INSTANCE_NAME");
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(std::string(instance), "qv-test-" + std::to_string(::getpid()));
}

// Tests and benchmarks make their folders under the temporary folder, so
// that two users or two checkouts run them side by side; /tmp without one.
TEST(TestEnvironment, ScratchFoldersAreMadeUnderTheTemporaryFolder) {
    const std::string temp = userTempDirectory();
    for (const char* tmpdir : {temp.c_str(), static_cast<const char*>(nullptr)}) {
        if (tmpdir)
            ::setenv("TMPDIR", tmpdir, 1);
        else
            ::unsetenv("TMPDIR");
        const std::string folder = test::makeScratchFolder("scratch");
        ::setenv("TMPDIR", temp.c_str(), 1);
        const std::string under = std::string(tmpdir ? tmpdir : "/tmp") + "/scratch-";
        EXPECT_EQ(folder.rfind(under, 0), 0u) << folder;
        EXPECT_EQ(folder.size(), under.size() + 6) << folder;
        EXPECT_EQ(::rmdir(folder.c_str()), 0) << folder;
    }
}

}  // namespace
}  // namespace platform
}  // namespace tarnix
