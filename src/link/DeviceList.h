#pragma once
#include "link/DeviceID.h"
#include "link/DeviceProbes.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarnix {

namespace platform {
namespace usb {
class Backend;
}
}  // namespace platform

namespace detail {

class Interface;
class HardwareDeviceInfo;

// Identities by device path, in path order.
using DeviceIdMap = std::map<std::string, std::shared_ptr<DeviceID_USB>>;

// One enumeration of the instrument interfaces (fresh identities, numbers 0).
// Throws QVIOInternalException when no device information set can be made, or
// "Serious error during device enumeration." after 1000 indexes without end.
DeviceIdMap getDeviceList(Interface& usbInterface);
// The instruments of the interface's current snapshot (which must exist).
DeviceIdMap listOfSnapshot(const HardwareDeviceInfo& info);

// How long an update of the device list waits for the instruments it probes.
enum class ProbeWait {
    untilEnded,  // for every probe running, each within its own time-outs
    none,        // for none: an instrument still being probed is left to a later update
};

// The instruments on the USB bus: one identity per device path, probed for
// serial number, product number and versions when it appears, and again when
// no device object uses it any more. Used only under the device group's lock,
// but for waitForProbes and setProbeFoundHook.
//
// Each probe runs on its own thread with its own connection (DeviceProbes):
// an instrument that does not answer costs its own probe, until its requests
// time out, never the others' nor the update's. A new plug-in is probed at
// once; an instrument whose probe failed is probed again at the next update,
// while no more than kMaxReprobesAtOnce such probes run (longest waiting
// first), so that a folder full of hung ones keeps the threads few.
class DeviceList_USB {
public:
    static constexpr std::size_t kMaxReprobesAtOnce = 16;

    // Throws QVIOInternalException when the driver's device set cannot be made.
    explicit DeviceList_USB(std::shared_ptr<platform::usb::Backend> backend);
    ~DeviceList_USB();
    DeviceList_USB(const DeviceList_USB&) = delete;
    DeviceList_USB& operator=(const DeviceList_USB&) = delete;

    // Enumerates again: new and unused instruments are probed, those in use
    // are kept untouched, failed probes are left out until a later one works.
    // An instrument whose probe has not ended when the update stops waiting
    // (see ProbeWait) is left out until an update finds its probe ended.
    // A place of instruments that cannot be read holds none; that is logged
    // once, and again once it can be read. A look that finds no descriptor
    // left changes nothing (also logged once).
    void update(ProbeWait wait = ProbeWait::untilEnded);
    // Waits until the probes running now have ended; false when none ran.
    // Needs no lock: a caller waits here without the group's.
    bool waitForProbes() { return probes_.waitForRunning(); }
    // `found` is called on a probe's thread when a probe has found a usable
    // instrument: an update then lists it.
    void setProbeFoundHook(std::function<void()> found) { probes_.setFoundHook(std::move(found)); }

    std::size_t size() const { return list_.size(); }
    // The identity at a position in path order; null past the end.
    std::shared_ptr<DeviceID> at(std::size_t index) const;

    uint32_t errorRepetitions() const { return errorRepetition_; }

private:
    // What the update knows of an instrument it enumerated.
    enum class Look { inUse, usable, failed, probing, unprobed, noDescriptor };
    // When the last probe of a plug-in began, and the advice its failure gets.
    struct ProbeStart {
        std::chrono::steady_clock::time_point at;
        const char* advice;
    };

    // Takes the ended probe of `id`'s plug-in, if any: a usable instrument's
    // probed identity replaces `id`; a failure is logged and counted.
    Look takeProbe(std::shared_ptr<DeviceID_USB>& id);
    // Probes, new plug-ins first, then those probed before while few enough run.
    void startProbes(DeviceIdMap& fresh, std::map<std::string, Look>& looks);
    bool startProbe(const std::shared_ptr<DeviceID_USB>& id, bool known);
    void logProbeFailure(const ProbeResult& result, const char* advice);
    // Logs once when the process runs out of descriptors for a look at the
    // folder, and once when it has them again.
    void noteDescriptorShortage(bool shortage);
    bool logThisFailure() const { return (errorRepetition_ & 0xFF) == 0; }
    void noteReadability();
    // The instrument folder's location with a blank before it, or nothing.
    std::string folderForLog() const;

    // Enumerates; each probe opens the instrument with an interface of its own.
    std::unique_ptr<Interface> interface_;
    DeviceIdMap list_;
    std::map<DeviceProbes::Key, ProbeStart> probeStarts_;
    uint32_t errorRepetition_ = 0;
    bool unreadable_ = false;
    bool outOfDescriptors_ = false;
    // Last, so that its destructor waits for the running probes first.
    DeviceProbes probes_;
};

}  // namespace detail

namespace impl {

// Every instrument the server can reach: the USB ones. Instruments of other
// families are not served, so they add nothing here.
class DeviceListImpl {
public:
    // Finds instruments through `backend`.
    static std::shared_ptr<DeviceListImpl> create(std::shared_ptr<platform::usb::Backend> backend);
    virtual ~DeviceListImpl();
    DeviceListImpl(const DeviceListImpl&) = delete;
    DeviceListImpl& operator=(const DeviceListImpl&) = delete;

    virtual uint32_t count() const;
    // Throws QVIOException "Index out of range." past count().
    std::shared_ptr<DeviceID> getId(uint32_t index) const;

    detail::DeviceList_USB& usb() { return usb_; }

private:
    explicit DeviceListImpl(std::shared_ptr<platform::usb::Backend> backend) : usb_(std::move(backend)) {}

    detail::DeviceList_USB usb_;
};

}  // namespace impl
}  // namespace tarnix
