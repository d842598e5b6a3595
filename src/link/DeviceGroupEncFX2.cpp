/*
 * Keeps one device object per USB serial number in step with the device list. Each update takes
 * the exclusive lock and runs five steps in order: it drops objects that only the group still
 * holds, refreshes the list, brings the failed-start records up to date, pulls out objects whose
 * bus place is gone and creates objects for listed serials not yet held. The wait for pulled-out
 * objects to finish happens after the lock is released. Failed and unclaimed instruments are
 * recorded in failedStarts_ by device path, which limits their logging and keeps refused ones out
 * until a new plug-in. reprogramCount_ carries over how many dropped objects needed programming,
 * so the next creations get FPGA programming forced.
 */
#include "link/DeviceGroupEncFX2.h"

#include "core/LogSubject.h"
#include "core/Logging.h"
#include "core/QVException.h"
#include "link/DeviceEncFX2.h"
#include "link/DeviceEncFX2Impl.h"
#include "link/DeviceList.h"
#include "link/IOExceptions.h"
#include "platform/usb/InstrumentClaim.h"
#include "platform/usb/UsbBackend.h"

#include <mutex>
#include <shared_mutex>
#include <thread>

namespace tarnix {

namespace {

// How long an update waits for the device objects it pulled out to end, so
// that the next update drops them (and their trees) and finds an instrument
// plugged in at their place.
constexpr auto kPullOutWait = std::chrono::milliseconds(500);

using ExclusiveLock = UniqueLock<SharedMutex>;

// What the log says of an instrument that is not this process's.
std::string unclaimedNote(uint32_t serial, const platform::usb::InstrumentClaim& claim) {
    const std::string device = "The device with S/N " + std::to_string(serial);
    // There are two wordings. When inUse is false, the claim failed for the reason in claim.why.
    // Otherwise another process holds the instrument, and its process number is added only when
    // holder is nonzero.
    if (!claim.inUse) {
        return device + " could not be claimed for this server (" + claim.why +
               "); this server leaves it alone until it can be claimed.";
    }
    return device + " is in use by another server" +
           (claim.holder ? " (process " + std::to_string(claim.holder) + ")" : std::string()) +
           "; this server leaves it alone while it is.";
}

// The device path and the plug-in of an identity of the USB device list.
std::pair<std::string, uint64_t> plugInOf(const DeviceID& id) {
    // Identities that are not USB ones yield an empty path and plug-in 0. pullOutGone skips empty
    // paths, and failedStarts_ files all of them under the empty string.
    const auto* usb = dynamic_cast<const detail::DeviceID_USB*>(&id);
    return usb ? std::make_pair(usb->devicePath(), usb->plugIn()) : std::make_pair(std::string(), uint64_t(0));
}

}  // namespace

// backend_ copies the pointer before deviceList_ moves it. This relies on backend_ being declared
// before deviceList_; if the two were reordered, backend_ would receive a moved-from pointer.
DeviceGroupEncFX2::DeviceGroupEncFX2(exception::ExceptionCarrier& childCarrier, TreeRegistry& registry,
                                     std::shared_ptr<platform::usb::Backend> backend,
                                     const FeatureInitMapTable& featureInitMap)
    : childCarrier_(&childCarrier),
      registry_(registry),
      backend_(backend),
      featureInitMap_(&featureInitMap),
      deviceList_(impl::DeviceListImpl::create(std::move(backend))) {}

DeviceGroupEncFX2::~DeviceGroupEncFX2() = default;

void DeviceGroupEncFX2::update(std::vector<std::shared_ptr<QVBase>>& newDevices) {
    update(newDevices, detail::ProbeWait::untilEnded);
}

void DeviceGroupEncFX2::updateWithoutWaiting(std::vector<std::shared_ptr<QVBase>>& newDevices) {
    update(newDevices, detail::ProbeWait::none);
}

// Forwarded without taking mutex_, because this wait must not hold the group's lock.
bool DeviceGroupEncFX2::waitForPromptAnswers() { return deviceList_->usb().waitForPromptAnswers(); }

void DeviceGroupEncFX2::setProbeFoundHook(std::function<void()> found) {
    deviceList_->usb().setProbeFoundHook(std::move(found));
}

std::chrono::steady_clock::time_point DeviceGroupEncFX2::nextLook() const { return deviceList_->usb().nextLook(); }

void DeviceGroupEncFX2::update(std::vector<std::shared_ptr<QVBase>>& newDevices, detail::ProbeWait wait) {
    std::vector<std::shared_ptr<DeviceEncFX2>> pulled;
    {
        ExclusiveLock lock(mutex_);
        // Runs first, so that serials freed and reprogramCount_ increments are already known to
        // createMissing below.
        dropEnded();
        // A claim file removed meanwhile comes back; who asked is answered.
        if (!claims_.empty()) platform::usb::keepInstrumentClaims();
        folderNotes_.look(backend_->location());
        // `wait` decides whether probes still running are waited for here or left to a later
        // update.
        deviceList_->usb().update(wait);
        // Runs after the list refresh, so that lastListed reflects what this update saw.
        notePlugIns();
        pulled = pullOutGone();
        const uint32_t listed = deviceList_->count();
        // Creation is skipped when nothing is listed or when the count matches. For example, 3
        // listed and 2 held runs the loop over all three, while 3 listed and 3 held skips it.
        if (listed != 0 && listed != devices_.size()) createMissing(newDevices);
    }
    // Waited for without the group's lock, which the group's readers (and
    // an update a client asked for) take meanwhile.
    waitForEnd(pulled);
}

void DeviceGroupEncFX2::createMissing(std::vector<std::shared_ptr<QVBase>>& newDevices) {
    uint32_t created = 0;
    for (uint32_t index = 0; index < deviceList_->count(); ++index) {
        const std::shared_ptr<DeviceID> id = deviceList_->getId(index);
        const uint32_t serial = id->serialNumber();
        if (devices_.count(serial)) continue;
        const std::string path = plugInOf(*id).first;
        const auto failed = failedStarts_.find(path);
        // A refused record stays until notePlugIns sees another plug-in at the path or forgets the
        // record.
        if (failed != failedStarts_.end() && failed->second.refused) continue;
        // The claim is made before the object is built, so that another server's instrument is
        // never opened here.
        platform::usb::InstrumentClaim claim = backend_->claim(path);
        if (claim.notOurs()) {
            noteUnclaimed(id, unclaimedNote(serial, claim));
            continue;
        }
        std::shared_ptr<DeviceEncFX2> device;
        // Its start-up (open, reset, blank configuration) logs as its thread will.
        const std::string subject = logSubjectOf(id);
        const logging::LogSubject about(subject);
        // This instrument could not be opened; the others still are.
        try {
            device = std::make_shared<DeviceEncFX2>(*childCarrier_, registry_, id, backend_, *featureInitMap_);
        } catch (const QVIODriverVersionException& e) {
            noteFailedStart(id, true, e.what());
            continue;
        } catch (const std::exception& e) {
            noteFailedStart(id, false, e.what());
            continue;
        }
        failedStarts_.erase(path);
        // Worked example with reprogramCount_ at 2 and three objects created: the first two
        // (created 0 and 1) get programming forced and the third does not, and afterwards
        // reprogramCount_ becomes 0. With 3 due and one created, 2 stay for later updates.
        device->setProgAlways(progAlways_ || reprogramCount_ > created);
        newDevices.push_back(device);
        devices_.emplace(serial, std::move(device));
        // The claim's handle is kept for as long as the device object is held; dropEnded releases
        // it.
        claims_[serial] = std::move(claim.hold);
        pluggedAt_[serial] = plugInOf(*id);
        ++created;
    }
    reprogramCount_ = reprogramCount_ > created ? reprogramCount_ - created : 0;
}

void DeviceGroupEncFX2::noteFailedStart(const std::shared_ptr<DeviceID>& id, bool refused, const char* what) {
    const std::pair<std::string, uint64_t> plugIn = plugInOf(*id);
    FailedStart& record = failedStarts_[plugIn.first];
    // A different plug-in at the same path starts a fresh record, so its failures count from zero
    // again.
    if (record.id && record.plugIn != plugIn.second) record = FailedStart();
    record.id = id;
    record.plugIn = plugIn.second;
    record.lastListed = Clock::now();
    // Post-increment: the first failure sees 0. The log then repeats only when failure is 256, 512
    // and so on.
    const uint32_t failure = record.failures++;
    record.refused = refused;
    record.claimNote.clear();
    // A client asking for updates again and again must not fill the log.
    if (failure == 0) {
        logCurrentExceptionBanner();
        if (refused) {
            QVLOG(logging::error) << "The device with S/N " << id->serialNumber()
                                  << " is not used until it is plugged in again.";
        }
    } else if ((failure & 0xFF) == 0) {
        QVLOG(logging::error) << "The device with S/N " << id->serialNumber() << " could not be started again "
                              << "(Error repetition " << failure << "). " << what;
    }
}

void DeviceGroupEncFX2::noteUnclaimed(const std::shared_ptr<DeviceID>& id, const std::string& note) {
    // Held like a failed start, so that the device list does not probe it
    // anew at every update meanwhile.
    const std::pair<std::string, uint64_t> plugIn = plugInOf(*id);
    FailedStart& record = failedStarts_[plugIn.first];
    if (record.id && record.plugIn != plugIn.second) record = FailedStart();
    record.id = id;
    record.plugIn = plugIn.second;
    record.lastListed = Clock::now();
    // Repeated calls with the same note only refresh the record, so the warning is logged once per
    // reason.
    if (record.claimNote == note) return;
    record.claimNote = note;
    QVLOG(logging::warning) << note;
}

// Paths that are still listed keep their records alive. A different plug-in at a path erases its
// record. Records whose path has not been listed for over kForgetFailedStartAfter are removed.
void DeviceGroupEncFX2::notePlugIns() {
    if (failedStarts_.empty()) return;
    const Clock::time_point now = Clock::now();
    for (uint32_t index = 0; index < deviceList_->count(); ++index) {
        std::shared_ptr<DeviceID> id = deviceList_->getId(index);
        const std::pair<std::string, uint64_t> plugIn = plugInOf(*id);
        const auto record = failedStarts_.find(plugIn.first);
        if (record == failedStarts_.end()) continue;
        if (record->second.plugIn != plugIn.second) {
            failedStarts_.erase(record);  // another instrument at the path: tried afresh
            continue;
        }
        record->second.id = std::move(id);
        record->second.lastListed = now;
    }
    for (auto entry = failedStarts_.begin(); entry != failedStarts_.end();) {
        const bool gone = now - entry->second.lastListed > kForgetFailedStartAfter;
        entry = gone ? failedStarts_.erase(entry) : std::next(entry);
    }
}

std::vector<std::shared_ptr<DeviceEncFX2>> DeviceGroupEncFX2::pullOutGone() {
    std::vector<std::shared_ptr<DeviceEncFX2>> pulled;
    for (const auto& entry : devices_) {
        impl::DeviceEncFX2Impl& device = entry.second->impl();
        const auto at = pluggedAt_.find(entry.first);
        // Skipped are objects already pulled out, objects with no recorded place or an empty path,
        // and instruments the backend still finds at that path and plug-in.
        if (device.pulledOut() || at == pluggedAt_.end() || at->second.first.empty() ||
            backend_->stillPlugged(at->second.first, at->second.second))
            continue;
        QVLOG(logging::warning) << "The device with S/N " << entry.first << " was pulled out: "
                                << at->second.first << " is gone.";
        device.pullOut();
        pulled.push_back(entry.second);
    }
    return pulled;
}

void DeviceGroupEncFX2::waitForEnd(const std::vector<std::shared_ptr<DeviceEncFX2>>& pulled) const {
    // All objects share one deadline, so the whole wait stays near kPullOutWait however many were
    // pulled, polling every millisecond.
    const Clock::time_point until = Clock::now() + kPullOutWait;
    for (const std::shared_ptr<DeviceEncFX2>& device : pulled) {
        while (!device->isFinished() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void DeviceGroupEncFX2::removeEnded() {
    ExclusiveLock lock(mutex_);
    dropEnded();
}

void DeviceGroupEncFX2::dropEnded() {
    // Held only here: its thread has ended and the server has let it go.
    const auto ended = [](const DeviceMap::value_type& entry) { return entry.second.use_count() == 1; };
    bool any = false;
    // This pass avoids rebuilding the map when nothing has ended.
    for (const auto& entry : devices_) any = any || ended(entry);
    if (!any) return;
    DeviceMap kept;
    for (auto& entry : devices_) {
        if (!ended(entry)) {
            kept.emplace(entry.first, entry.second);
        } else if (entry.second->impl().needProgram()) {
            // Dropped objects that still needed programming have it forced on their successors in
            // createMissing.
            ++reprogramCount_;
        }
    }
    // Destroying the old map closes the dropped devices here, before the list
    // probes their instruments again.
    devices_.swap(kept);
    // Clearing here, rather than at scope end, destroys the dropped objects before pluggedAt_ and
    // claims_ are pruned below.
    kept.clear();
    for (auto at = pluggedAt_.begin(); at != pluggedAt_.end();)
        at = devices_.count(at->first) ? std::next(at) : pluggedAt_.erase(at);
    // Let go now that the dropped device objects have closed their instruments.
    for (auto held = claims_.begin(); held != claims_.end();)
        held = devices_.count(held->first) ? std::next(held) : claims_.erase(held);
}

void DeviceGroupEncFX2::setProgAlways(bool progAlways) {
    ExclusiveLock lock(mutex_);
    // Stored so that objects created later also get the setting; held objects are told at once.
    progAlways_ = progAlways;
    for (const auto& entry : devices_) entry.second->setProgAlways(progAlways);
}

std::size_t DeviceGroupEncFX2::deviceCount() const {
    SharedLock<SharedMutex> lock(mutex_);
    return devices_.size();
}

uint32_t DeviceGroupEncFX2::reprogramCount() const {
    SharedLock<SharedMutex> lock(mutex_);
    return reprogramCount_;
}

std::shared_ptr<DeviceEncFX2> DeviceGroupEncFX2::device(uint32_t serial) const {
    SharedLock<SharedMutex> lock(mutex_);
    const auto found = devices_.find(serial);
    // Yields null for a serial with no device object.
    return found == devices_.end() ? nullptr : found->second;
}

}  // namespace tarnix
