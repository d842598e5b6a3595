/*
 * Keeps a path-ordered list of the USB instruments and, through update, brings it in line with
 * each new enumeration of the backend's device set. For every instrument no device object holds,
 * update collects any ended probe (takeProbe), knocks through the backend and starts probe threads
 * for those that answered (startProbes, knock, startAnswered, startProbe), all paced by schedule_.
 * Each probe opens the instrument with its own Interface over a shared snapshot and reads its
 * versions and registers into the identity. freshKnocks_ is shared with waitForPromptAnswers under
 * freshMutex_. Changes in readability, enumeration and descriptor shortage are logged once each
 * way.
 */
#include "link/DeviceList.h"

#include "platform/endian/ByteOrder.h"
#include "core/LogRateLimit.h"
#include "core/LogSubject.h"
#include "core/Logging.h"
#include "link/IOExceptions.h"
#include "link/IOLQ3_USBImpl.h"
#include "link/Interface.h"
#include "link/UsbDriverInterface.h"
#include "platform/process/DescriptorLimit.h"

#include <algorithm>
#include <iterator>
#include <set>

namespace tarnix {
namespace detail {

namespace usb = platform::usb;

namespace {

constexpr uint8_t kIdentityRegister = 32;  // serial number, then product number
constexpr uint8_t kHardwareRegister = 40;
// A register read request returns at most this many bytes, so readRegister splits longer reads
// into requests of this size.
constexpr uint32_t kBytesPerRegisterRead = 4;

// takeProbe picks one of these two advice texts, depending on whether the schedule started the
// probe for an instrument that was listed before.
constexpr const char* kAdviceNew = "Please disconnect the USB cable or powercycle the device ";
constexpr const char* kAdviceKnown = "It will be restarted during the next update if possible ";

// The subject of the lines about a probe of `id` (logging::LogSubject): its
// serial number where the probe read it or the instrument listed at its
// path had one, else its path.
std::string probeSubject(const DeviceID_USB& id, const DeviceIdMap& listed) {
    uint32_t serial = id.serialNumber();
    const auto known = listed.find(id.devicePath());
    // A serial of 0 means the probe has not read it yet, so the serial of the instrument listed at
    // the same path is used instead.
    if (serial == 0 && known != listed.end()) serial = known->second->serialNumber();
    return serial != 0 ? logging::instrumentLogSubject(serial) : id.devicePath() + ": ";
}

void describeAll(const DeviceIdMap& list) {
    for (const auto& entry : list) entry.second->describe();
}

}  // namespace

// A new device set is made first; if that fails, this throws before anything is listed.
DeviceIdMap getDeviceList(Interface& usbInterface) {
    HardwareDeviceInfo& info = usbInterface.deviceInfo();
    if (!info.recreate()) QV_THROW(QVIOInternalException());
    return listOfSnapshot(info);
}

// Walks the interface indexes from 0 until the driver reports that there are no more items. If
// indexes 0 and 1 succeed, 2 fails with another error and 3 reports no more items, the map holds
// two paths and one error is logged. A failing index is skipped, so it does not end the
// enumeration, and an index that yields an already seen path replaces the earlier entry.
DeviceIdMap listOfSnapshot(const HardwareDeviceInfo& info) {
    if (!info.set()) QV_THROW(QVIOInternalException());
    const usb::DeviceInfoSet& set = *info.set();
    DeviceIdMap found;
    for (uint32_t index = 0; index < Interface::kMaxEnumerationIndex; ++index) {
        const uint32_t error = set.enumInterface(index);
        if (error == usb::kErrorSuccess) {
            const std::string path = DeviceInterfaceDetail(set, index).devicePath();
            found[path] = std::make_shared<DeviceID_USB>(path, set.interfacePlugIn(index));
        } else if (error == usb::kErrorNoMoreItems) {
            return found;
        } else {
            // The index is shown counting from 1.
            QVLOG_LIMITED(logging::error) << "Could not enumerate a device " << index + 1
                                  << " with correct GUID. This might be the result of a device disconnect or a "
                                     "device problem. "
                                  << "Please report this problem if the issue persists.";
        }
    }
    // Reached only when no index below kMaxEnumerationIndex reported the end.
    QV_THROW(QVIOInternalException("Serious error during device enumeration."));
}

DeviceList_USB::DeviceList_USB(std::shared_ptr<platform::usb::Backend> backend)
    : interface_(std::make_unique<Interface>(std::move(backend))),
      // Each knock that waits holds a descriptor: a share of them, so that
      // the clients keep the rest.
      maxKnocks_(platform::descriptorShares(platform::descriptorLimit()).knocks) {}

// The knock list is copied under the mutex, so the waits below run without holding it while knock
// may replace it.
bool DeviceList_USB::waitForFreshAnswers(Clock::time_point until) {
    std::vector<usb::Backend::PlugIn> fresh;
    {
        std::lock_guard<std::mutex> lock(freshMutex_);
        fresh = freshKnocks_;
    }
    const std::shared_ptr<usb::Backend>& backend = interface_->deviceInfo().backend();
    if (!backend) return false;
    // Sockets seen for the first time are asked by the bus before it lists them.
    const bool newcomer = backend->waitForNewcomers(until);
    // The answer wait is skipped when no knock waits, but the newcomer wait above runs either way,
    // and both share the same deadline.
    return (!fresh.empty() && backend->waitForAnswers(fresh, until)) || newcomer;
}

bool DeviceList_USB::waitForPromptAnswers() {
    const Clock::time_point until = Clock::now() + kPromptWait;
    const bool answered = waitForFreshAnswers(until);
    // waitForYoung comes first in the expression, so it runs even when an answer already came, and
    // it uses the same deadline.
    return probes_.waitForYoung(kPromptWait, until) || answered;
}

DeviceList_USB::~DeviceList_USB() = default;

// Walking a map is linear in the index. A null result past the end is what getId turns into its
// exception.
std::shared_ptr<DeviceID> DeviceList_USB::at(std::size_t index) const {
    if (index >= list_.size()) return nullptr;
    return std::next(list_.begin(), static_cast<std::ptrdiff_t>(index))->second;
}

namespace {

// The key pairs the path with the plug-in, so another instrument plugged in at the same path gets
// a different key and a fresh schedule.
DeviceProbes::Key keyOf(const DeviceID_USB& id) { return DeviceProbes::Key(id.devicePath(), id.plugIn()); }

// A nonzero status byte throws. The build number is big-endian in bytes 6 and 7: 0x01 and 0x2C
// give 0x012C, which is 300.
impl::Version getVersions(Interface& usbInterface) {
    IoctlAnswer answer{};
    usbInterface.transferIOCTL(IOCTL<usb::kFnGetVersions, 0>(), answer);
    if (answer[kIoctlStatusByte] != 0) QV_THROW(QVIOInternalException("The IOCTL for reading the version failed."));
    impl::Version version;
    version.picMajor = answer[2];
    version.picMinor = answer[3];
    version.firmwareMajor = answer[4];
    version.firmwareMinor = answer[5];
    version.build = uint16_t((answer[6] << 8) | answer[7]);
    return version;
}

// Each request passes a count of at most 4 and a start register, and the data comes back from
// offset 4 of the answer. For example, 8 bytes from register 32 take two requests: 4 bytes at 32,
// then 4 at 36.
void readRegister(Interface& usbInterface, uint8_t reg, std::vector<uint8_t>& bytes) {
    for (std::size_t position = 0; position < bytes.size(); position += kBytesPerRegisterRead) {
        const auto count = static_cast<uint8_t>(std::min<std::size_t>(bytes.size() - position, kBytesPerRegisterRead));
        IOCTL<usb::kFnReadRegister, 2> request;
        request.input = {count, uint8_t(reg + position)};
        IoctlAnswer answer{};
        usbInterface.transferIOCTL(request, answer);
        if (answer[kIoctlStatusByte] != 0)
            QV_THROW(QVIOInternalException("The IOCTL for reading device registers failed."));
        std::copy_n(answer.begin() + 4, count, bytes.begin() + static_cast<std::ptrdiff_t>(position));
    }
}

void readIdentity(Interface& usbInterface, DeviceID_USB& id) {
    const impl::Version version = getVersions(usbInterface);
    std::vector<uint8_t> identity(8);
    readRegister(usbInterface, kIdentityRegister, identity);
    std::vector<uint8_t> hardware(kBytesPerRegisterRead);
    readRegister(usbInterface, kHardwareRegister, hardware);
    // Both halves are read as little-endian words: bytes 4 to 7 go in as the first argument and
    // bytes 0 to 3 as the second.
    id.setNumbers(le::get32(&identity[4]), le::get32(&identity[0]));
    // The first four bytes are the firmware and PIC versions, each cut to 8 bits, and the last
    // four are the hardware register's bytes, copied in below.
    std::array<uint8_t, 8> versionBytes{{uint8_t(version.firmwareMajor), uint8_t(version.firmwareMinor),
                                         uint8_t(version.picMajor), uint8_t(version.picMinor)}};
    std::copy(hardware.begin(), hardware.end(), versionBytes.begin() + 4);
    id.setVersionBytes(versionBytes);
}

// One probe, on its own thread: opens the instrument of `snapshot` at the
// identity's path with an interface of its own and reads its identity into `id`.
ProbeResult probeIdentity(const std::shared_ptr<const usb::DeviceInfoSet>& snapshot, DeviceID_USB& id) {
    ProbeResult result;
    Interface usbInterface(snapshot);
    try {
        usbInterface.openDevice(id);
    } catch (const QVIOOutOfDescriptorsException&) {
        result.outcome = ProbeResult::Outcome::noDescriptor;
        return result;
    } catch (const QVIOException& e) {
        // Also the time-out requests of the open.
        result.outcome = ProbeResult::Outcome::openFailed;
        result.what = e.what();
        return result;
    }
    // A failure after the open is reported as a control failure, which takeProbe logs as a control
    // pipe error.
    try {
        readIdentity(usbInterface, id);
    } catch (const QVIOException& e) {
        result.outcome = ProbeResult::Outcome::controlFailed;
        result.what = e.what();
    }
    return result;
}

}  // namespace

void DeviceList_USB::update(ProbeWait wait) {
    HardwareDeviceInfo& info = interface_->deviceInfo();
    // The bus asks the sockets it sees for the first time whether they are
    // instruments before it lists them: an update that waits, waits for that too.
    if (wait == ProbeWait::untilEnded && info.recreate() && info.backend())
        info.backend()->waitForNewcomers(Clock::now() + kAnswerWait);
    // Without a descriptor to look with, nothing is known: the list, and with
    // it the instruments in use and the refused ones, stays as it is.
    if (!info.recreate() && info.outOfDescriptors()) {
        noteDescriptorShortage(true);
        return;
    }
    DeviceIdMap fresh;
    try {
        fresh = listOfSnapshot(info);
    } catch (QVIOInternalException& failure) {
        // Logged by whoever handles it when it begins, not at every look.
        if (enumerationFailing_) markBannerLogged(failure);
        enumerationFailing_ = true;
        throw;
    }
    noteEnumerationWorks();
    noteReadability();
    // Probes, schedule entries and knocks of plug-ins that are gone are dropped before anything is
    // looked at.
    std::set<DeviceProbes::Key> present;
    for (const auto& entry : fresh) present.insert(keyOf(*entry.second));
    probes_.keepOnly(present);
    schedule_.keepOnly(present);
    if (const std::shared_ptr<usb::Backend>& backend = info.backend()) backend->keepKnocks(present);

    std::map<std::string, Look> looks;
    // A probe that found no descriptor left: nothing is known, nothing changes.
    const auto outOfDescriptors = [&] {
        for (const auto& look : looks)
            if (look.second == Look::noDescriptor) return true;
        return false;
    };
    for (auto& entry : fresh) {
        const auto known = list_.find(entry.first);
        // At a path still listed, another instrument may have been plugged in
        // since the last look.
        const bool samePlugIn = known != list_.end() && known->second->plugIn() == entry.second->plugIn();
        // A use count above 1 means something besides list_ holds the identity. The same listed
        // object is kept, so its holders and the list share it.
        if (samePlugIn && known->second.use_count() != 1) {
            // In use by a device object: not touched.
            entry.second = known->second;
            looks[entry.first] = Look::inUse;
        } else {
            looks[entry.first] = takeProbe(entry.second);
        }
    }
    if (!outOfDescriptors()) {
        startProbes(fresh, looks);
        if (wait == ProbeWait::untilEnded) {
            // The instruments knocked at now answer at once if they answer
            // at all; those that did are probed as well.
            if (waitForFreshAnswers(Clock::now() + kAnswerWait) && !outOfDescriptors()) startProbes(fresh, looks);
            probes_.waitForRunning();
        }
        for (auto& entry : fresh)
            if (looks[entry.first] == Look::probing) looks[entry.first] = takeProbe(entry.second);
    }
    Clock::time_point next = schedule_.nextDue(clock_());
    // The next look is whichever comes first: a scheduled retry or a knock the backend wants
    // looked at.
    if (const std::shared_ptr<usb::Backend>& backend = info.backend()) next = std::min(next, backend->nextLook());
    nextLook_.store(next);
    if (outOfDescriptors()) {
        noteDescriptorShortage(true);
        return;
    }
    noteDescriptorShortage(false);
    // Only in-use and usable instruments stay. If the fresh map holds A in use, B probing and C
    // usable, the list becomes A and C, and B waits for a later update.
    for (auto entry = fresh.begin(); entry != fresh.end();) {
        const Look look = looks[entry->first];
        entry = look == Look::inUse || look == Look::usable ? std::next(entry) : fresh.erase(entry);
    }
    // Only a change in count is logged, so one instrument replacing another at an equal count is
    // not.
    if (fresh.size() != list_.size()) {
        QVLOG(logging::debug) << "Device list change ...";
        describeAll(list_);
        QVLOG(logging::debug) << "... updated to ...";
        describeAll(fresh);
    }
    list_.swap(fresh);
}

DeviceList_USB::Look DeviceList_USB::takeProbe(std::shared_ptr<DeviceID_USB>& id) {
    const DeviceProbes::Key key = keyOf(*id);
    std::shared_ptr<DeviceID_USB> probed;
    ProbeResult result;
    // Without an ended probe the look is probing while one still runs, and unprobed otherwise.
    if (!probes_.take(key, probed, result)) return probes_.has(key) ? Look::probing : Look::unprobed;
    // An exception the probe's thread did not expect is rethrown here, so it leaves update before
    // the list changes.
    if (result.unexpected) std::rethrow_exception(result.unexpected);
    switch (result.outcome) {
    case ProbeResult::Outcome::usable:
        schedule_.found(key);
        id = std::move(probed);
        return Look::usable;
    case ProbeResult::Outcome::noDescriptor:
        return Look::noDescriptor;
    default:
        break;
    }
    {
        const std::string subject = probeSubject(*probed, list_);
        const logging::LogSubject about(subject);
        // Logged under the instrument's subject, before the repetition counter goes up below.
        logProbeFailure(result, schedule_.startedKnown(key) ? kAdviceKnown : kAdviceNew);
    }
    ++errorRepetition_;
    schedule_.failed(key, clock_());
    return Look::failed;
}

// Called before the counter is incremented, so only repetitions 0, 256, 512 and so on are logged.
// The first failure, at 0, is logged, and the next 255 are silent.
void DeviceList_USB::logProbeFailure(const ProbeResult& result, const char* advice) {
    if (!logThisFailure()) return;
    if (result.outcome == ProbeResult::Outcome::openFailed) {
        QVLOG(logging::error) << "Could not open the device " << "(Error repetition " << errorRepetition_ << "). "
                              << result.what;
    } else {
        QVLOG(logging::error) << "Could not access control pipe of the device. The device will be disabled. "
                              << advice << "(Error repetition " << errorRepetition_ << "). " << result.what;
    }
}

// Failed and unprobed instruments are the candidates. Probes already running for waited
// instruments count against the share those may use.
void DeviceList_USB::startProbes(DeviceIdMap& fresh, std::map<std::string, Look>& looks) {
    Candidates candidates;
    std::size_t waitedRunning = 0;
    for (auto& entry : fresh) {
        const DeviceProbes::Key key = keyOf(*entry.second);
        const Look look = looks[entry.first];
        if (look == Look::probing && schedule_.startedWaited(key)) ++waitedRunning;
        if (look == Look::failed || look == Look::unprobed) candidates.emplace(key, entry.second);
    }
    std::vector<DeviceProbes::Key> keys;
    for (const auto& candidate : candidates) keys.push_back(candidate.first);
    if (!knock(keys, looks)) return;

    const ProbeSchedule::Due due = schedule_.toProbe(keys);
    const std::size_t running = probes_.running();
    // If the limit were 4 with 3 probes running, room would be 1. Newcomers take it first, and
    // waited instruments get at most the smaller of what is left and their own share. The
    // comparison keeps the unsigned subtraction from going below zero.
    std::size_t room = running < ProbeSchedule::kMaxProbesAtOnce ? ProbeSchedule::kMaxProbesAtOnce - running : 0;
    room -= startAnswered(due.newcomers, room, false, candidates, looks);
    const std::size_t share =
        waitedRunning < ProbeSchedule::kMaxWaitedAtOnce ? ProbeSchedule::kMaxWaitedAtOnce - waitedRunning : 0;
    startAnswered(due.waited, std::min(room, share), true, candidates, looks);
}

bool DeviceList_USB::knock(const std::vector<DeviceProbes::Key>& candidates, std::map<std::string, Look>& looks) {
    const std::shared_ptr<usb::Backend>& backend = interface_->deviceInfo().backend();
    // Without a backend nothing is knocked at, and every candidate counts as having answered.
    if (!backend) return true;
    const Clock::time_point now = clock_();
    const std::set<DeviceProbes::Key> asked(candidates.begin(), candidates.end());
    // What came of the knocks that waited; those given up are ended.
    for (const DeviceProbes::Key& key : schedule_.knocking())
        if (asked.count(key) && !schedule_.knocked(key, backend->knock(key.first, key.second), now))
            backend->forgetKnock(key);

    std::vector<usb::Backend::PlugIn> waiting;
    std::size_t knocks = schedule_.knocking().size();
    // The count starts with the knocks still waiting, so maxKnocks_ bounds the old and new knocks
    // together.
    const ProbeSchedule::Due due = schedule_.toKnock(candidates, now);
    for (const auto* keys : {&due.newcomers, &due.waited}) {
        const bool newcomers = keys == &due.newcomers;
        for (const DeviceProbes::Key& key : *keys) {
            if (knocks >= maxKnocks_) {
                DeviceProbes::Key oldest;
                // This break leaves only the current group. The waited group still gets its turn,
                // with its own evictability check.
                if (!schedule_.evictable(newcomers, now, oldest)) break;
                backend->forgetKnock(oldest);
                schedule_.gaveWay(oldest, now);
                --knocks;
            }
            const usb::Knock result = backend->knock(key.first, key.second);
            if (result == usb::Knock::unknown) {
                looks[key.first] = Look::noDescriptor;
                // freshKnocks_ is left as the previous update set it, and startProbes stops before
                // starting any probe.
                return false;
            }
            // A knock the schedule does not keep waiting is neither counted nor listed for
            // waitForPromptAnswers.
            if (!schedule_.knocked(key, result, now)) continue;
            waiting.push_back(key);
            ++knocks;
        }
    }
    std::lock_guard<std::mutex> lock(freshMutex_);
    freshKnocks_ = std::move(waiting);
    return true;
}

std::size_t DeviceList_USB::startAnswered(const std::vector<DeviceProbes::Key>& due, std::size_t wanted, bool waited,
                                          const Candidates& candidates, std::map<std::string, Look>& looks) {
    std::size_t started = 0;
    for (std::size_t i = 0; i < due.size() && started < wanted; ++i) {
        // Every due key comes from the candidates, so at throws if that ever stops holding.
        const std::shared_ptr<DeviceID_USB>& id = candidates.at(due[i]);
        // Listed and no longer in use (its device object has ended).
        const auto known = list_.find(id->devicePath());
        // The same plug-in is still listed and was a candidate, so nothing but the list holds it
        // any more.
        const bool unused = known != list_.end() && known->second->plugIn() == id->plugIn();
        // A probe that could not start is not counted, and the next due instrument takes its
        // place.
        if (!startProbe(id, unused, waited)) continue;
        looks[id->devicePath()] = Look::probing;
        ++started;
    }
    return started;
}

bool DeviceList_USB::startProbe(const std::shared_ptr<DeviceID_USB>& id, bool known, bool waited) {
    // A client's update requests repeat these looks at will.
    if (known) {
        // Followed by its use count: only the list holds it.
        QVLOG_LIMITED(logging::debug) << "Device was removed or never used." << 1;
    } else {
        QVLOG_LIMITED(logging::debug) << "Device was just plugged in.";
    }
    // The lambda holds copies of the snapshot pointer and the identity, so both stay alive for the
    // probe's thread. The subject is computed here, on the update's thread.
    std::shared_ptr<const usb::DeviceInfoSet> snapshot = interface_->deviceInfo().snapshot();
    // What the probe's thread logs names the instrument too.
    std::string subject = probeSubject(*id, list_);
    const auto probe = [snapshot, id, subject = std::move(subject)] {
        const logging::LogSubject about(subject);
        return probeIdentity(snapshot, *id);
    };
    // The schedule is told only about probes that actually started.
    if (!probes_.start(id, probe)) return false;
    schedule_.started(keyOf(*id), known, waited);
    return true;
}

std::string DeviceList_USB::folderForLog() const {
    const HardwareDeviceInfo& info = interface_->deviceInfo();
    std::string folder = info.backend() ? info.backend()->location() : std::string();
    if (!folder.empty()) folder.insert(0, " ");
    return folder;
}

void DeviceList_USB::noteReadability() {
    const HardwareDeviceInfo& info = interface_->deviceInfo();
    // Only a change is logged, so a folder that stays unreadable gives a single warning.
    if (info.unreadable() == unreadable_) return;
    unreadable_ = info.unreadable();
    const std::string folder = folderForLog();
    if (unreadable_) {
        QVLOG(logging::warning) << "Cannot read the instrument folder" << folder
                                << "; no instrument is found there until it can be read.";
    } else {
        QVLOG(logging::info) << "The instrument folder" << folder << " can be read again.";
    }
}

void DeviceList_USB::noteEnumerationWorks() {
    if (!enumerationFailing_) return;
    enumerationFailing_ = false;
    QVLOG(logging::status) << "The device enumeration works again: the instruments" << folderForLog()
                           << " are looked at as before.";
}

void DeviceList_USB::noteDescriptorShortage(bool shortage) {
    // Repeated calls with the same state log nothing.
    if (shortage == outOfDescriptors_) return;
    outOfDescriptors_ = shortage;
    const std::string folder = folderForLog();
    if (shortage) {
        QVLOG(logging::warning) << "The server has no file descriptor left to look at the instrument folder" << folder
                                << "; the instruments stay as they are until it has.";
    } else {
        QVLOG(logging::info) << "The server looks at the instrument folder" << folder << " again.";
    }
}

}  // namespace detail

namespace impl {

std::shared_ptr<DeviceListImpl> DeviceListImpl::create(std::shared_ptr<platform::usb::Backend> backend) {
    // The constructor is private, so create uses new instead of make_shared.
    return std::shared_ptr<DeviceListImpl>(new DeviceListImpl(std::move(backend)));
}

DeviceListImpl::~DeviceListImpl() = default;

uint32_t DeviceListImpl::count() const { return static_cast<uint32_t>(usb_.size()); }

std::shared_ptr<DeviceID> DeviceListImpl::getId(uint32_t index) const {
    std::shared_ptr<DeviceID> id = usb_.at(index);
    // A null from at, past the end, becomes this exception.
    if (!id) QV_THROW(QVIOException("Index out of range."));
    return id;
}

}  // namespace impl
}  // namespace tarnix
