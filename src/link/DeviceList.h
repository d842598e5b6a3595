#pragma once
#include "link/DeviceID.h"
#include "link/DeviceProbes.h"
#include "link/ProbeSchedule.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// How long an update of the device list waits for the instruments it asks.
enum class ProbeWait {
    // For the answers of its knocks (kAnswerWait at most), then for every
    // probe running, each within its own time-outs.
    untilEnded,
    // For none: an instrument still asked or probed is left to a later update.
    none,
};

// The instruments on the USB bus: one identity per device path, probed for
// serial number, product number and versions when it appears, and again when
// no device object uses it any more. Used only under the device group's lock,
// but for waitForProbes and setProbeFoundHook.
//
// An instrument no device object uses is first asked whether it answers (a
// knock, Backend::knock), which costs no thread while it waits, and probed
// once it has answered. Each probe runs on its own thread with its own
// connection (DeviceProbes): an instrument that answers too slowly costs its
// own probe, until its requests time out, never the others' nor the update's.
// Which instruments are knocked at and probed when is the ProbeSchedule's: a
// new plug-in at once, one that answers as soon as it does, one whose knock
// found no instrument again at the knock's look, one whose probe failed
// after a growing pause, and never more probes at once than it allows,
// whatever the folder holds. One in use is not asked at all.
class DeviceList_USB {
public:
    using Clock = ProbeSchedule::Clock;
    // How long a client's update waits for instruments to answer.
    static constexpr Clock::duration kPromptWait = std::chrono::milliseconds(25);
    // How long an update that waits for its probes waits for the answers of
    // its knocks: a control request's time-out and the grace of its cancel.
    static constexpr Clock::duration kAnswerWait = std::chrono::milliseconds(1500);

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
    // Waits, at most kPromptWait, for the instruments that the last update
    // knocked at to answer and for the probes begun less than kPromptWait
    // ago to end; true when any did (another update lists what they found).
    // Those that do not answer at once are not waited for. Needs no lock.
    bool waitForPromptAnswers();
    // `found` is called on a probe's thread when a probe has found a usable
    // instrument: an update then lists it.
    void setProbeFoundHook(std::function<void()> found) { probes_.setFoundHook(std::move(found)); }
    // When the next update has something to do that no sign ends a wait for:
    // a knock to look at, or an instrument to ask again (as of the last
    // update); Clock::time_point::max() when nothing. Needs no lock.
    Clock::time_point nextLook() const { return nextLook_.load(); }

    std::size_t size() const { return list_.size(); }
    // The identity at a position in path order; null past the end.
    std::shared_ptr<DeviceID> at(std::size_t index) const;

    uint32_t errorRepetitions() const { return errorRepetition_; }
    // The clock of the probes' pauses (tests step it by hand).
    void setClock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }

private:
    // What the update knows of an instrument it enumerated.
    enum class Look { inUse, usable, failed, probing, unprobed, noDescriptor };
    using Candidates = std::map<DeviceProbes::Key, std::shared_ptr<DeviceID_USB>>;

    // Takes the ended probe of `id`'s plug-in, if any: a usable instrument's
    // probed identity replaces `id`; a failure is logged and counted.
    Look takeProbe(std::shared_ptr<DeviceID_USB>& id);
    // Knocks where the schedule says, and probes those that answered while
    // it allows more probes.
    void startProbes(DeviceIdMap& fresh, std::map<std::string, Look>& looks);
    // Takes the answers of the knocks that waited and knocks at the
    // candidates that are due; false when no descriptor was left to knock with.
    bool knock(const std::vector<DeviceProbes::Key>& candidates, std::map<std::string, Look>& looks);
    // Waits until `until` for the knocks of the last update that waited;
    // true when one of them was answered.
    bool waitForFreshAnswers(Clock::time_point until);
    // Of `due`, in order, starts the probes of up to `wanted` instruments
    // (`waited`: those of ProbeSchedule::Due::waited); returns how many started.
    std::size_t startAnswered(const std::vector<DeviceProbes::Key>& due, std::size_t wanted, bool waited,
                              const Candidates& candidates, std::map<std::string, Look>& looks);
    bool startProbe(const std::shared_ptr<DeviceID_USB>& id, bool known, bool waited);
    void logProbeFailure(const ProbeResult& result, const char* advice);
    // Logs once when the process runs out of descriptors for a look at the
    // folder, and once when it has them again.
    void noteDescriptorShortage(bool shortage);
    // An enumeration that failed works again: said once. (While it fails,
    // its failure is logged by whoever handles it the first time only.)
    void noteEnumerationWorks();
    bool logThisFailure() const { return (errorRepetition_ & 0xFF) == 0; }
    void noteReadability();
    // The instrument folder's location with a blank before it, or nothing.
    std::string folderForLog() const;

    // Enumerates; each probe opens the instrument with an interface of its own.
    std::unique_ptr<Interface> interface_;
    DeviceIdMap list_;
    ProbeSchedule schedule_;
    std::function<Clock::time_point()> clock_ = [] { return Clock::now(); };
    // How many knocks may wait at once.
    const std::size_t maxKnocks_;
    // The knocks of the last update that wait, for waitForPromptAnswers.
    std::mutex freshMutex_;
    std::vector<platform::usb::Backend::PlugIn> freshKnocks_;
    std::atomic<Clock::time_point> nextLook_{Clock::time_point::max()};
    uint32_t errorRepetition_ = 0;
    bool unreadable_ = false;
    bool outOfDescriptors_ = false;
    bool enumerationFailing_ = false;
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
