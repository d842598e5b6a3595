#pragma once
#include "platform/usb/FolderWatch.h"
#include "platform/usb/InstrumentClaim.h"
#include "platform/usb/InstrumentDiscovery.h"
#include "platform/usb/InstrumentKnocks.h"
#include "platform/usb/UsbBackend.h"

#include <chrono>
#include <mutex>
#include <string>

namespace tarnix {
namespace platform {
namespace usb {

// Instruments as Unix sockets in a directory: each listening socket that has
// answered as an instrument is one attached instrument (a simulated one), as
// a bus lists the devices that answered its enumeration. Enumeration lists
// them in path order, leaving out hidden sockets (names starting with a dot)
// and those that never answered as an instrument, which the folder may hold
// in any number (InstrumentDiscovery asks them, on a schedule of its own).
// Whether a listed instrument answers now is asked apart (knock,
// InstrumentKnocks): a socket whose process has ended refuses the
// connection (and is no instrument any more), one whose process has stopped
// takes it into its accept queue and answers once it goes on, or keeps that
// queue full (busy).
class SocketBackend : public Backend {
public:
    // Uses instrumentDirectory() anew for every enumeration.
    SocketBackend();
    // Uses a fixed directory.
    explicit SocketBackend(std::string directory);
    ~SocketBackend() override;

    std::vector<InterfaceEntry> enumerate(const std::string& classGuid, uint32_t& error) override;
    Knock knock(const std::string& path, uint64_t plugIn) override;
    void forgetKnock(const PlugIn& plugIn) override { knocks_.forget(plugIn); }
    void keepKnocks(const std::set<PlugIn>& present) override { knocks_.keepOnly(present); }
    bool waitForAnswers(const std::vector<PlugIn>& plugIns, std::chrono::steady_clock::time_point until) override {
        return knocks_.waitForAnswers(plugIns, until);
    }
    bool waitForNewcomers(std::chrono::steady_clock::time_point until) override {
        return discovery_.waitForNewcomers(until);
    }
    std::chrono::steady_clock::time_point nextLook() const override { return discovery_.nextLook(); }
    std::size_t knocksWaiting() const override;
    std::shared_ptr<DeviceHandle> open(const std::string& path, uint64_t plugIn) override;
    // A socket that appears in or leaves the instrument folder (inotify), or
    // an instrument's answer to a knock (also to one of the discovery's).
    bool waitForChange(std::chrono::milliseconds timeout, int wakeFd = -1) override;
    // The socket at `path` is still there, and still the same one (its
    // plug-in): removing it pulls the instrument out, as its process ending does.
    bool stillPlugged(const std::string& path, uint64_t plugIn) override;
    // The instrument directory.
    std::string location() const override { return directory(); }
    // A claim file beside the socket (claimInstrumentSocket).
    InstrumentClaim claim(const std::string& path) override { return claimInstrumentSocket(path); }

private:
    std::string directory() const;

    std::string directory_;
    std::mutex watchMutex_;
    FolderWatch watch_;
    InstrumentKnocks knocks_;
    InstrumentDiscovery discovery_;
};

// How long a connect waits for an instrument that does not take connections
// (a full accept queue: the instrument has stopped accepting).
constexpr std::chrono::milliseconds kConnectDeadline{100};

// Connects a stream socket to a Unix socket path; -1 when that fails or the
// instrument does not take the connection within `deadline`. The socket
// returned blocks, as SocketDevice expects.
int connectUnixSocket(const std::string& path, std::chrono::milliseconds deadline = kConnectDeadline);

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
