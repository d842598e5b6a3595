#include "DeviceTestSupport.h"
#include "link/DeviceList.h"
#include "link/IOExceptions.h"
#include "link/IOLQ3_USBImpl.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

using namespace tarnix::testing;
using platform::usb::FakeDevice;

class DeviceListTest : public ::testing::Test {
protected:
    using Clock = detail::ProbeSchedule::Clock;

    DeviceListTest() { list->usb().setClock([this] { return now; }); }
    void update() { list->usb().update(); }
    // The server thread's next pass: at the next look, and at least once a
    // second, 50 ms after the last at the soonest.
    void serverPass() {
        now = std::max(std::min(list->usb().nextLook(), now + std::chrono::seconds(1)),
                       now + std::chrono::milliseconds(50));
        update();
    }
    // Past the longest pause: an instrument whose probe failed is due again.
    void pauseOver() { now += detail::ProbeSchedule::kLongestPause; }
    const detail::DeviceID_USB& usbId(uint32_t index) {
        held = list->getId(index);
        return dynamic_cast<const detail::DeviceID_USB&>(*held);
    }

    FakeBus bus;
    std::shared_ptr<impl::DeviceListImpl> list = impl::DeviceListImpl::create(bus.backend);
    std::shared_ptr<DeviceID> held;
    // On a tick: a knock made now is looked at a tick later.
    Clock::time_point now = platform::usb::KnockTicks::tickOf(Clock::now()) + platform::usb::KnockTicks::kLookEvery;
};

TEST_F(DeviceListTest, AnEmptyBusListsNothingAndEveryIndexIsOutOfRange) {
    update();
    EXPECT_EQ(list->count(), 0u);
    try {
        list->getId(0);
        FAIL() << "no exception";
    } catch (const QVIOException& e) {
        EXPECT_STREQ(e.what(), "Index out of range.");
    }
}

TEST_F(DeviceListTest, ProbesNewInstrumentsForTheirIdentityInPathOrder) {
    FakeInstrument& second = bus.plug("/fake/b", 22, 5);
    second.registers[40] = 0xA1;
    second.registers[43] = 0x5E;
    bus.plug("/fake/a", 0x01020304, 7);
    test::LogCapture log;
    update();
    ASSERT_EQ(list->count(), 2u);
    EXPECT_EQ(usbId(0).devicePath(), "/fake/a");
    EXPECT_EQ(usbId(0).serialNumber(), 0x01020304u);
    EXPECT_EQ(usbId(1).serialNumber(), 22u);
    EXPECT_EQ(usbId(1).productNumber(), 5u);
    // Firmware 2.5, PIC 1.3 (the fake's version answer), then register 40.
    const std::array<uint8_t, 8> versions{{2, 5, 1, 3, 0xA1, 0, 0, 0x5E}};
    EXPECT_EQ(usbId(1).versionBytes(), versions);
    EXPECT_TRUE(log.contains("Device was just plugged in."));
    EXPECT_TRUE(log.contains("Device list change ..."));
    EXPECT_TRUE(log.contains("Device P/N 5, S/N 22"));
}

TEST_F(DeviceListTest, AnIdentityInUseIsKeptUntouchedAndProbedAgainOnceReleased) {
    FakeInstrument& instrument = bus.plug("/fake/a", 9);
    update();
    std::shared_ptr<DeviceID> inUse = list->getId(0);
    instrument.device->clearRecords();
    update();
    EXPECT_EQ(list->getId(0), inUse);
    EXPECT_TRUE(instrument.device->controlCalls().empty()) << "a device in use must not be opened";

    const DeviceID* before = inUse.get();
    inUse.reset();
    test::LogCapture log;
    update();
    EXPECT_TRUE(log.contains("Device was removed or never used.1"));
    EXPECT_NE(list->getId(0).get(), before);
    EXPECT_EQ(list->getId(0)->serialNumber(), 9u);
}

TEST_F(DeviceListTest, AnotherInstrumentPluggedInAtAPathInUseIsProbedAsANewOne) {
    bus.plug("/fake/a", 9);
    update();
    const std::shared_ptr<DeviceID> inUse = list->getId(0);
    // Pulled out and another one plugged in between two looks.
    bus.unplug("/fake/a");
    bus.plug("/fake/a", 10);
    test::LogCapture log;
    update();
    EXPECT_TRUE(log.contains("Device was just plugged in."));
    ASSERT_EQ(list->count(), 1u);
    EXPECT_NE(list->getId(0), inUse);
    EXPECT_EQ(list->getId(0)->serialNumber(), 10u);
}

TEST_F(DeviceListTest, AnUnpluggedInstrumentLeavesTheList) {
    bus.plug("/fake/a", 1);
    bus.plug("/fake/b", 2);
    update();
    bus.unplug("/fake/a");
    test::LogCapture log;
    update();
    ASSERT_EQ(list->count(), 1u);
    EXPECT_EQ(list->getId(0)->serialNumber(), 2u);
    const auto messages = log.messages();
    const auto updated = std::find(messages.begin(), messages.end(), "... updated to ...");
    ASSERT_NE(updated, messages.end());
    EXPECT_EQ(std::count(messages.begin(), updated, "Device P/N 7, S/N 1"), 1);
    EXPECT_EQ(std::count(updated, messages.end(), "Device P/N 7, S/N 1"), 0);
}

TEST_F(DeviceListTest, OpenFailuresAreLoggedTheFirstTimeAndEvery256thAndLeaveTheInstrumentOut) {
    bus.backend->add("/fake/unopenable", nullptr);
    test::LogCapture log;
    for (int i = 0; i < 513; ++i) {
        update();
        pauseOver();
    }
    EXPECT_EQ(list->count(), 0u);
    // Named by its path: no serial number was read from it.
    const auto failures = messagesStartingWith(log, "/fake/unopenable: Could not open the device (Error repetition ");
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_EQ(failures[0].find("(Error repetition 0). "), 44u);
    EXPECT_NE(failures[1].find("(Error repetition 256). "), std::string::npos);
    EXPECT_NE(failures[2].find("(Error repetition 512). "), std::string::npos);
    EXPECT_EQ(list->usb().errorRepetitions(), 513u);
}

TEST_F(DeviceListTest, AFailingVersionRequestDisablesTheInstrumentWithAdvice) {
    FakeInstrument& broken = bus.plug("/fake/a", 1);
    broken.device->pushControl(platform::usb::kFnGetVersions, FakeDevice::Reply{0, FakeDevice::Completion::immediate,
                                                                                 {0, 1, 0, 0, 0, 0, 0, 0}});
    test::LogCapture log;
    update();
    EXPECT_EQ(list->count(), 0u);
    EXPECT_TRUE(log.contains("/fake/a: Could not access control pipe of the device. The device will be disabled. "
                             "Please disconnect the USB cable or powercycle the device (Error repetition 0). "
                             "The IOCTL for reading the version failed."));
    pauseOver();
    update();  // the next probe works
    EXPECT_EQ(list->count(), 1u);
}

TEST_F(DeviceListTest, AProbeThatFailsAtAnInstrumentListedBeforeNamesItsSerialNumber) {
    FakeInstrument& known = bus.plug("/fake/a", 5);
    update();
    ASSERT_EQ(list->count(), 1u);
    // Unused, it is probed again at the next look, and fails then.
    known.device->pushControl(platform::usb::kFnGetVersions, FakeDevice::Reply{0, FakeDevice::Completion::immediate,
                                                                                {0, 1, 0, 0, 0, 0, 0, 0}});
    test::LogCapture log;
    pauseOver();
    update();
    EXPECT_EQ(messagesStartingWith(log, "DEV5: Could not access control pipe of the device. ").size(), 1u)
        << ::testing::PrintToString(log.messages());
}

TEST_F(DeviceListTest, AControlPipeThatTimesOutDuringTheOpenDoesNotHideTheOtherInstruments) {
    FakeInstrument& stuck = bus.plug("/fake/a", 1);
    stuck.device->pushControl(platform::usb::kFnSetReadTimeout,
                              FakeDevice::Reply{platform::usb::kErrorSemaphoreTimeout,
                                                FakeDevice::Completion::immediate, {}});
    bus.plug("/fake/b", 2);
    test::LogCapture log;
    ASSERT_NO_THROW(update());
    ASSERT_EQ(list->count(), 1u);
    EXPECT_EQ(list->getId(0)->serialNumber(), 2u);
    EXPECT_EQ(messagesStartingWith(log, "/fake/a: Could not open the device (Error repetition 0). ").size(), 1u);
}

TEST_F(DeviceListTest, AnEnumerationErrorIsLoggedWithItsNumberAndEnumerationGoesOn) {
    for (uint32_t serial = 1; serial <= 4; ++serial) bus.plug("/fake/" + std::to_string(serial), serial);
    bus.backend->addEnumerationError(platform::usb::kErrorGenFailure);
    bus.plug("/fake/6", 6);
    test::LogCapture log;
    update();
    EXPECT_EQ(list->count(), 5u);
    EXPECT_TRUE(log.contains("Could not enumerate a device 5 with correct GUID. This might be the result of a "
                             "device disconnect or a device problem. Please report this problem if the issue "
                             "persists."));
}

TEST_F(DeviceListTest, EnumerationFailuresLeaveTheUpdate) {
    bus.backend->setEnumerationFailure(platform::usb::kErrorGenFailure);
    EXPECT_THROW(update(), QVIOInternalException);
    bus.backend->setEnumerationFailure(0);
    for (int i = 0; i < 1000; ++i) bus.backend->addEnumerationError(platform::usb::kErrorGenFailure);
    try {
        test::LogCapture quiet;
        update();
        FAIL() << "no exception";
    } catch (const QVIOInternalException& e) {
        EXPECT_STREQ(e.what(), "Serious error during device enumeration.");
    }
}

// However often the server looks, a spell of failing enumerations is said
// twice: when it begins (the banner of its exception, by whoever handles it)
// and when it ends.
TEST_F(DeviceListTest, ASpellOfFailingEnumerationsIsLoggedWhenItBeginsAndWhenItEnds) {
    test::LogCapture log;
    for (int spell = 0; spell < 2; ++spell) {
        for (int i = 0; i < 1000; ++i) bus.backend->addEnumerationError(platform::usb::kErrorGenFailure);
        for (int look = 0; look < 5; ++look) {
            try {
                update();
                ADD_FAILURE() << "no exception";
            } catch (const QVIOInternalException&) {
                logCurrentExceptionBanner();
            }
        }
        bus.backend->remove(std::string());  // the steps that failed
        ASSERT_NO_THROW(update());
    }
    const auto banners = messagesStartingWith(log, "Error: ");
    ASSERT_EQ(banners.size(), 2u);
    for (const std::string& banner : banners)
        EXPECT_NE(banner.find("Serious error during device enumeration."), std::string::npos) << banner;
    EXPECT_EQ(messagesStartingWith(log, "The device enumeration works again").size(), 2u);
}

TEST_F(DeviceListTest, AFolderThatCannotBeReadHoldsNoInstrumentsAndIsReportedOncePerSpell) {
    bus.plug("/fake/a", 5);
    test::LogCapture log;
    const auto reported = [&] { return messagesStartingWith(log, "Cannot read the instrument folder").size(); };
    // Also a list made while the folder cannot be read.
    bus.backend->setEnumerationFailure(platform::usb::kErrorAccessDenied);
    list = impl::DeviceListImpl::create(bus.backend);
    for (int i = 0; i < 3; ++i) ASSERT_NO_THROW(update());
    EXPECT_EQ(list->count(), 0u);
    EXPECT_EQ(reported(), 1u);

    bus.backend->setEnumerationFailure(platform::usb::kErrorSuccess);
    update();
    EXPECT_EQ(list->count(), 1u);
    EXPECT_EQ(messagesStartingWith(log, "The instrument folder can be read again.").size(), 1u);

    bus.backend->setEnumerationFailure(platform::usb::kErrorAccessDenied);
    update();
    update();
    EXPECT_EQ(list->count(), 0u);
    EXPECT_EQ(reported(), 2u);
}

// Instruments on the fake bus whose version request runs until the test ends
// it, and the probes running on them. Not even a cancel ends it: the probe's
// own cancel, two seconds in, would end a probe before a loaded machine let
// the test see it run.
class HungInstruments {
public:
    HungInstruments(FakeBus& bus, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::string path = "/fake/hung" + std::to_string(10 + i);
            paths.push_back(path);
            devices_.push_back(std::make_shared<UncancellableDevice>());
            devices_.back()->setControlHandler([](uint32_t function, const std::vector<uint8_t>&) {
                if (function == platform::usb::kFnGetVersions)
                    return FakeDevice::Reply{0, FakeDevice::Completion::never, {}};
                return FakeDevice::Reply{0, FakeDevice::Completion::immediate, std::vector<uint8_t>(8, 0)};
            });
            bus.backend->add(path, devices_.back());
        }
    }
    // Every probe ends: those still to ask fail at once.
    ~HungInstruments() {
        for (const auto& device : devices_)
            device->setControlHandler([](uint32_t, const std::vector<uint8_t>&) {
                return FakeDevice::Reply{platform::usb::kErrorGenFailure, FakeDevice::Completion::immediate, {}};
            });
        failRunning();
    }
    std::size_t running() const {
        std::size_t count = 0;
        for (const auto& device : devices_) count += device->runningCount();
        return count;
    }
    void failRunning() {
        for (const auto& device : devices_)
            while (device->completeRunning(platform::usb::kErrorGenFailure, 0)) {
            }
    }
    // How often the instrument at position `i` was probed.
    std::size_t probes(std::size_t i) const {
        return devices_[i]->controlCalls(platform::usb::kFnGetVersions).size();
    }

    std::vector<std::string> paths;

private:
    class UncancellableDevice : public FakeDevice {
    public:
        uint32_t cancelIo() override { return platform::usb::kErrorSuccess; }
    };
    std::vector<std::shared_ptr<FakeDevice>> devices_;
};

TEST_F(DeviceListTest, NoMoreProbesRunAtOnceThanTheBoundWhateverTheBusHoldsAndANewPlugInGoesFirst) {
    using detail::ProbeSchedule;
    HungInstruments hung(bus, ProbeSchedule::kMaxProbesAtOnce + 4);
    const auto look = [&] {
        list->usb().update(detail::ProbeWait::none);
        EXPECT_LE(hung.running(), ProbeSchedule::kMaxProbesAtOnce);
    };
    test::LogCapture quiet;

    // Plugged in together: as many probes as the bound allows, the rest wait.
    look();
    ASSERT_TRUE(test::waitUntil([&] { return hung.running() == ProbeSchedule::kMaxProbesAtOnce; }));
    look();
    EXPECT_EQ(hung.running(), ProbeSchedule::kMaxProbesAtOnce);
    // Once those have failed, the ones left over come next; the failed ones
    // are not asked again before their pause.
    hung.failRunning();
    list->usb().waitForProbes();
    look();
    // Asserted: a probe that had not asked yet would wait for the failure below.
    ASSERT_TRUE(test::waitUntil([&] { return hung.running() == 4; })) << hung.running();
    hung.failRunning();
    list->usb().waitForProbes();
    look();
    EXPECT_EQ(hung.running(), 0u);
    for (std::size_t i = 0; i < hung.paths.size(); ++i) {
        EXPECT_EQ(hung.probes(i), 1u) << hung.paths[i];
        EXPECT_EQ(bus.backend->knocks(hung.paths[i]), 1u) << "knocked at only for its probe";
    }

    // Due again: the retries take their share of the bound, and leave the
    // rest to a newcomer, which is probed and listed at once.
    now += ProbeSchedule::kFirstPause;
    ASSERT_TRUE(test::waitUntil([&] {
        look();
        return hung.running() == ProbeSchedule::kMaxWaitedAtOnce;
    }));
    bus.plug("/fake/new", 7);
    ASSERT_TRUE(test::waitUntil([&] {
        look();
        return list->count() == 1;
    }));
    EXPECT_EQ(list->getId(0)->serialNumber(), 7u);
    // An instrument in use is not knocked at again.
    const std::size_t asked = bus.backend->knocks("/fake/new");
    const std::shared_ptr<DeviceID> inUse = list->getId(0);
    for (int i = 0; i < 3; ++i) look();
    EXPECT_EQ(bus.backend->knocks("/fake/new"), asked);
}

TEST_F(DeviceListTest, AFailedInstrumentIsProbedAgainAfterAPauseThatDoublesAndAtOnceWhenPluggedInAnew) {
    using detail::ProbeSchedule;
    HungInstruments hung(bus, 1);
    const auto look = [&] { list->usb().update(detail::ProbeWait::none); };
    test::LogCapture quiet;
    const auto probedAfter = [&](std::size_t probes) {
        return test::waitUntil([&] {
            look();
            return hung.running() == 1 && hung.probes(0) == probes;
        });
    };
    look();
    ASSERT_TRUE(probedAfter(1));
    // Each pause twice the one before, up to the longest.
    std::size_t probes = 1;
    for (const int seconds : {1, 2, 4, 8, 16, 30, 30}) {
        SCOPED_TRACE(seconds);
        hung.failRunning();
        list->usb().waitForProbes();
        look();  // takes the failure
        now += std::chrono::seconds(seconds) - std::chrono::milliseconds(1);
        look();
        look();
        EXPECT_EQ(hung.probes(0), probes) << "probed again before its pause was over";
        now += std::chrono::milliseconds(1);
        ASSERT_TRUE(probedAfter(++probes));
    }

    // Made anew (pulled out and plugged in again): another plug-in, probed at
    // once, though the one before still waited for its pause.
    hung.failRunning();
    list->usb().waitForProbes();
    look();
    bus.unplug(hung.paths[0]);
    look();
    FakeInstrument& again = bus.plug(hung.paths[0], 5);
    // One look that waits for its probes: a look after the one that listed
    // it would probe it again, as nobody uses it.
    update();
    EXPECT_EQ(list->count(), 1u);
    EXPECT_EQ(again.device->controlCalls(platform::usb::kFnGetVersions).size(), 1u);
}

TEST_F(DeviceListTest, ARefusingInstrumentIsNotAskedAgainABusyOneAtTheNextLookAndASilentOneOnceItAnswers) {
    using platform::usb::Knock;
    FakeInstrument& ended = bus.plug("/fake/ended", 1);
    FakeInstrument& stopped = bus.plug("/fake/stopped", 2);
    FakeInstrument& silent = bus.plug("/fake/silent", 3);
    bus.backend->setKnock("/fake/ended", Knock::refused);
    bus.backend->setKnock("/fake/stopped", Knock::busy);
    bus.backend->setKnock("/fake/silent", Knock::waiting);
    test::LogCapture log;
    for (int i = 0; i < 3; ++i) update();
    EXPECT_EQ(list->count(), 0u);
    for (const FakeInstrument* instrument : {&ended, &stopped, &silent})
        EXPECT_TRUE(instrument->device->controlCalls().empty()) << "probed before it answered";
    // Nobody listens on the first and the second keeps its queue full: both
    // asked again at the next look; the third was asked once and waits.
    for (const char* path : {"/fake/ended", "/fake/stopped", "/fake/silent"})
        EXPECT_EQ(bus.backend->knocks(path), 1u) << path;
    EXPECT_TRUE(messagesStartingWith(log, "Could not").empty()) << "none is a failure to report";
    EXPECT_EQ(list->usb().errorRepetitions(), 0u);

    // The silent one answers: probed and listed at the next update. The
    // stopped one goes on, and is asked at the next look.
    bus.backend->setKnock("/fake/silent", Knock::answered);
    bus.backend->setKnock("/fake/stopped", Knock::answered);
    update();
    ASSERT_EQ(list->count(), 1u);
    EXPECT_EQ(list->getId(0)->serialNumber(), 3u);
    EXPECT_EQ(bus.backend->knocks("/fake/silent"), 1u) << "its knock was answered, not made again";
    now += detail::ProbeSchedule::kLookEvery;
    update();
    EXPECT_EQ(list->count(), 2u);
    // Refused a second time: not asked again.
    EXPECT_EQ(bus.backend->knocks("/fake/ended"), 2u);
    now += std::chrono::hours(1);
    update();
    EXPECT_EQ(bus.backend->knocks("/fake/ended"), 2u);
}

// However long an instrument kept from answering as one, and however it did,
// it is listed within two ticks of its first answer, updated as the server
// thread does (at each next look, and at least once a second); meanwhile it
// costs a knock a tick, or a single one while its question waits unread.
TEST_F(DeviceListTest, AnInstrumentIsListedWithinTwoTicksOfItsFirstAnswerHoweverLongAndHoweverItKeptSilent) {
    using detail::ProbeSchedule;
    using platform::usb::Knock;
    const struct {
        const char* what;
        Knock before;
    } kinds[] = {
        {"drops its questions while it starts", Knock::taken},
        {"answers with bytes that are no answer", Knock::stranger},
        {"ends every connection at once", Knock::closed},
        {"keeps its accept queue full", Knock::busy},
        {"reads nothing until it answers", Knock::waiting},
    };
    test::LogCapture quiet;
    uint32_t serial = 1;
    for (const auto& kind : kinds) {
        for (const int seconds : {3, 10, 20, 45, 120}) {
            SCOPED_TRACE(std::string(kind.what) + " for " + std::to_string(seconds) + " s");
            const std::string path = "/fake/" + std::to_string(serial);
            bus.plug(path, serial++);
            bus.backend->setKnock(path, kind.before);
            const Clock::time_point plugged = now;
            update();
            while (now < plugged + std::chrono::seconds(seconds)) serverPass();
            EXPECT_EQ(list->count(), 0u);
            const std::size_t mostKnocks =
                kind.before == Knock::waiting ? 1 : std::size_t(std::chrono::seconds(seconds) / ProbeSchedule::kLookEvery + 2);
            EXPECT_LE(bus.backend->knocks(path), mostKnocks);

            // From now on it answers every question, right after a pass.
            bus.backend->setKnock(path, Knock::answered);
            const Clock::time_point answering = now;
            while (list->count() == 0 && now < answering + std::chrono::seconds(30)) serverPass();
            EXPECT_EQ(list->count(), 1u);
            EXPECT_LE(now - answering, 2 * ProbeSchedule::kLookEvery)
                << "listed " << std::chrono::duration<double>(now - answering).count() << " s after it answered";
            bus.unplug(path);
            update();
        }
    }
}

// Beside as many sockets that answer as no instrument as can be asked again
// every other tick, each is, never more at one look than the schedule
// allows, and an instrument among them that starts to answer is listed
// within two ticks. (Strangers hold no knock: the share of descriptors for
// knocks that wait bounds those that keep silent, whatever this test's
// limit is.)
TEST_F(DeviceListTest, BesideHundredsOfSocketsThatNeverAnswerAnInstrumentIsListedWithinTwoTicksOfItsFirstAnswer) {
    using detail::ProbeSchedule;
    using platform::usb::Knock;
    constexpr std::size_t kHung = 2 * ProbeSchedule::kMaxRetriesPerTick - 1;
    std::vector<std::string> hung;
    for (std::size_t i = 0; i < kHung; ++i) {
        char path[32];
        std::snprintf(path, sizeof path, "/fake/hung-%03zu", i);
        hung.emplace_back(path);
        bus.plug(path, uint32_t(1000 + i));
        bus.backend->setKnock(path, Knock::stranger);
    }
    bus.plug("/fake/starting", 7);
    bus.backend->setKnock("/fake/starting", Knock::taken);
    const auto knocksAtHung = [&] {
        std::size_t knocks = 0;
        for (const std::string& path : hung) knocks += bus.backend->knocks(path);
        return knocks;
    };
    test::LogCapture quiet;
    update();
    const Clock::time_point plugged = now;
    while (now < plugged + std::chrono::seconds(20)) {
        const std::size_t before = knocksAtHung();
        serverPass();
        EXPECT_LE(knocksAtHung() - before, ProbeSchedule::kMaxRetriesPerTick);
    }
    // Each asked at least every other tick.
    for (const std::string& path : hung) EXPECT_GE(bus.backend->knocks(path), 10u) << path;

    bus.backend->setKnock("/fake/starting", Knock::answered);
    const Clock::time_point answering = now;
    while (list->count() == 0 && now < answering + std::chrono::seconds(30)) {
        serverPass();
    }
    ASSERT_EQ(list->count(), 1u);
    EXPECT_EQ(list->getId(0)->serialNumber(), 7u);
    EXPECT_LE(now - answering, 2 * ProbeSchedule::kLookEvery)
        << "listed " << std::chrono::duration<double>(now - answering).count() << " s after it answered";
}

}  // namespace
}  // namespace tarnix
