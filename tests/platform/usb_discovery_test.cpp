// The bus of the socket layer: of the sockets in the instrument folder it
// lists only those that answered as instruments, beside any number of others,
// with a bounded number of connections waiting.
#include "platform/usb/InstrumentDiscovery.h"
#include "platform/usb/SocketBackend.h"

#include "platform/usb/InstrumentDirectory.h"
#include "support/FolderSocket.h"
#include "support/ScratchFolder.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace tarnix {
namespace platform {
namespace usb {
namespace {

using namespace std::chrono_literals;
using test::FolderSocket;

std::vector<std::string> pathsOf(const std::string& folder, const char* kind, int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/%s-%02d.sock", kind, i);
        paths.push_back(folder + name);
    }
    return paths;
}

std::vector<std::string> listed(SocketBackend& backend) {
    uint32_t error = kErrorGenFailure;
    std::vector<std::string> paths;
    for (const InterfaceEntry& entry : backend.enumerate(kInstrumentClassGuid, error)) paths.push_back(entry.path);
    EXPECT_EQ(error, kErrorSuccess);
    return paths;
}

TEST(InstrumentBusTest, ListsOnlyTheSocketsThatAnswerAsInstrumentsBesideAllOthers) {
    const std::string folder = test::makeScratchFolder("qvbus-test");
    // Of every kind that is no instrument, some; named to sort on both sides
    // of the instrument's.
    std::vector<std::unique_ptr<FolderSocket>> others;
    others.push_back(std::make_unique<FolderSocket>(pathsOf(folder, "a-silent", 20), FolderSocket::Kind::accepting));
    others.push_back(std::make_unique<FolderSocket>(pathsOf(folder, "a-garbage", 20), FolderSocket::Kind::accepting,
                                                    "HTTP/1.0 400 Bad Request\r\n\r\n"));
    others.push_back(
        std::make_unique<FolderSocket>(pathsOf(folder, "z-unaccepting", 20), FolderSocket::Kind::neverAccepting));
    others.push_back(std::make_unique<FolderSocket>(pathsOf(folder, "z-stale", 20), FolderSocket::Kind::stale));
    for (const auto& other : others) ASSERT_TRUE(other->listening());
    const std::string path = folder + "/lq3-1.sock";
    SocketBackend backend(folder);
    {
        FolderSocket instrument(path, FolderSocket::Kind::answering);
        ASSERT_TRUE(instrument.listening());
        std::vector<std::string> found;
        const auto allTried = [&] {
            for (const auto& other : others)
                if (!other->tried()) return false;
            return true;
        };
        // Until the instrument is listed and every other socket was asked.
        EXPECT_TRUE(test::waitUntil(
            [&] {
                found = listed(backend);
                EXPECT_LE(found.size(), 1u);
                return found.size() == 1 && allTried();
            },
            30s));
        EXPECT_EQ(found, std::vector<std::string>{path});
        EXPECT_EQ(listed(backend), std::vector<std::string>{path}) << "listed while its socket stands";
    }
    // Pulled out: its socket is gone.
    EXPECT_TRUE(listed(backend).empty());
    ::rmdir(folder.c_str());
}

TEST(InstrumentBusTest, KnocksThatWaitStayWithinTheirShareAndANewcomerIsAskedAtOnce) {
    const std::string folder = test::makeScratchFolder("qvbus-test");
    // Sockets that queue the connections they never accept: each knock there
    // waits, holding a descriptor.
    const std::vector<std::string> paths = pathsOf(folder, "hung", 40);
    FolderSocket hung(paths, FolderSocket::Kind::neverAccepting);
    ASSERT_TRUE(hung.listening());
    constexpr std::size_t kShare = 8;
    InstrumentDiscovery discovery(kShare);
    std::set<InstrumentDiscovery::Key> present;
    for (const std::string& path : paths) present.emplace(path, 1);
    // Many looks, a tick apart as the clock goes by hand.
    auto now = InstrumentDiscovery::Clock::now();
    for (int look = 0; look < 20; ++look, now += 1s) {
        EXPECT_TRUE(discovery.instruments(present, now).empty());
        EXPECT_LE(discovery.knocksWaiting(), kShare);
    }
    EXPECT_EQ(discovery.knocksWaiting(), kShare) << "the share is used";
    // An instrument plugged in beside them is asked, and listed, at that look.
    const std::string path = folder + "/lq3-1.sock";
    FolderSocket instrument(path, FolderSocket::Kind::answering);
    ASSERT_TRUE(instrument.listening());
    present.emplace(path, 1);
    const auto listedThen = [&] {
        for (const auto& key : discovery.instruments(present, now)) EXPECT_EQ(key.first, path);
        EXPECT_LE(discovery.knocksWaiting(), kShare);
        return instrument.connections() > 0 && !discovery.instruments(present, now).empty();
    };
    EXPECT_TRUE(test::waitUntil(listedThen, 30s)) << "the knock that waited longest gave way";
    ::rmdir(folder.c_str());
}

}  // namespace
}  // namespace usb
}  // namespace platform
}  // namespace tarnix
