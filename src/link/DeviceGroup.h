#pragma once
#include "engine/FeatureInitMapTable.h"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace tarnix {

class QVBase;
class TreeRegistry;
namespace platform {
namespace usb {
class Backend;
}
}  // namespace platform

namespace exception {
class ExceptionCarrier;
}

// A source of instruments of one kind. The server asks each of its groups
// once per second (and when a client asks for a device update) for new
// devices and starts the components it gets.
class DeviceGroup {
public:
    virtual ~DeviceGroup() = default;

    // Drops ended devices, looks for new instruments and appends the device
    // components created in this call to newDevices; the caller starts them.
    // Serialises itself: calls may come from several threads at once.
    virtual void update(std::vector<std::shared_ptr<QVBase>>& newDevices) = 0;
    // As update, but an instrument still being probed is left to a later
    // update instead of being waited for: one that does not answer holds up
    // nobody. The probe-found hook tells when such a probe found an instrument.
    virtual void updateWithoutWaiting(std::vector<std::shared_ptr<QVBase>>& newDevices) { update(newDevices); }
    // Waits briefly, without the group's lock, for the instruments the last
    // update asked to answer and for the probes just begun to end; true when
    // any did, so that another update starts what they found. Instruments
    // that do not answer at once are not waited for.
    virtual bool waitForPromptAnswers() { return false; }
    // `found` is called, on a probe's thread, when a probe found an instrument
    // that an update can now start; null: nobody is told.
    virtual void setProbeFoundHook(std::function<void()> found) { (void)found; }
    // When an update next has something to do that no sign of a change ends
    // a wait for (an instrument to ask again); max() when nothing is due.
    virtual std::chrono::steady_clock::time_point nextLook() const {
        return std::chrono::steady_clock::time_point::max();
    }
    // Drops the device components that have left the server.
    virtual void removeEnded() = 0;
    // Always program the FPGA, for the devices held and those made later.
    virtual void setProgAlways(bool progAlways) = 0;
};

// The group of USB instruments the server runs with: their trees go into
// `registry`, they are found and opened through `backend`, and their device
// objects build their node groups from `featureInitMap`.
std::shared_ptr<DeviceGroup> createUsbDeviceGroup(exception::ExceptionCarrier& childCarrier, TreeRegistry& registry,
                                                   std::shared_ptr<platform::usb::Backend> backend,
                                                   const FeatureInitMapTable& featureInitMap);

}  // namespace tarnix
