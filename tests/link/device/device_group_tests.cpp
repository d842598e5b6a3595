// The device group's bookkeeping against scripted instruments. The device
// objects are made but not started; the test holds them as the server's
// child list would.
#include "DeviceTestSupport.h"
#include "core/component/ExceptionCarrier.h"
#include "groups/FeatureInitMapBuild.h"
#include "link/DeviceEncFX2.h"
#include "link/DeviceEncFX2Impl.h"
#include "link/DeviceGroupEncFX2.h"
#include "support/JoinedThread.h"

#include <gtest/gtest.h>

#include <set>

namespace tarnix {
namespace {

using namespace tarnix::testing;
using Devices = std::vector<std::shared_ptr<QVBase>>;

// Serial numbers of the devices of a list; every one must be a device object.
std::vector<uint32_t> serialsOf(const Devices& devices) {
    std::vector<uint32_t> serials;
    for (const auto& device : devices) {
        // dynamic_cast gives null for anything but a device object; that is recorded as a
        // non-fatal failure and skipped, so the result can be shorter than `devices`.
        const auto* object = dynamic_cast<const DeviceEncFX2*>(device.get());
        if (!object) {
            ADD_FAILURE() << "not a device object";
            continue;
        }
        // The serial number comes from the version info read over the device's USB side, not from
        // the identity the bus was given.
        serials.push_back(object->impl().usb().versionInfo().serialNumber);
    }
    return serials;
}

bool progAlwaysOf(const std::shared_ptr<QVBase>& device) {
    // The cast presumes a device object, as only devices made by the group are passed in.
    return static_cast<const DeviceEncFX2&>(*device).impl().progAlways();
}

// Members are built in declaration order: `group` comes last, so the carrier, the registry and the
// bus's back-end exist before it takes them.
class DeviceGroupTest : public ::testing::Test {
protected:
    // Only the devices made by this call land in `found`; devices the group already holds are not
    // returned again.
    Devices update() {
        Devices found;
        group.update(found);
        return found;
    }
    // Path and serial go together, e.g. plug(2) puts serial 2 at "/fake/2" with the default
    // product number 7.
    void plug(uint32_t serial) { bus.plug("/fake/" + std::to_string(serial), serial); }

    FakeBus bus;
    TreeRegistry registry;
    exception::ExceptionCarrier carrier;
    DeviceGroupEncFX2 group{carrier, registry, bus.backend, FeatureInitMap()};
};

TEST_F(DeviceGroupTest, NoInstrumentNoDevice) {
    EXPECT_TRUE(update().empty());
    EXPECT_EQ(group.deviceCount(), 0u);
}

TEST_F(DeviceGroupTest, ASecondInstrumentPluggedInWhileOneRunsGetsExactlyOneNewDevice) {
    plug(1);
    Devices running = update();
    EXPECT_EQ(serialsOf(running), std::vector<uint32_t>{1});
    plug(2);
    Devices added = update();
    EXPECT_EQ(serialsOf(added), std::vector<uint32_t>{2});
    EXPECT_EQ(group.deviceCount(), 2u);
    // With nothing new on the bus a third update makes nothing, though two devices are held.
    EXPECT_TRUE(update().empty());
}

TEST_F(DeviceGroupTest, AReplacementIsStartedOnlyOnceTheEndedDeviceHasBeenDropped) {
    plug(1);
    Devices running = update();
    bus.unplug("/fake/1");
    plug(2);
    // `running` still holds the ended device, so the group makes no replacement yet.
    EXPECT_TRUE(update().empty()) << "one listed, one held: nothing is looked for";
    running.clear();  // the server lets the ended device go
    Devices added = update();
    EXPECT_EQ(serialsOf(added), std::vector<uint32_t>{2});
    EXPECT_EQ(group.deviceCount(), 1u);
    // Once dropped, serial 1 can no longer be looked up in the group.
    EXPECT_EQ(group.device(1), nullptr);
}

TEST_F(DeviceGroupTest, DevicesThatFoundAStaleDesignAreMadeAgainWithProgrammingForced) {
    for (uint32_t serial : {1u, 2u, 3u}) plug(serial);
    Devices running = update();
    ASSERT_EQ(running.size(), 3u);
    for (const auto& device : running) EXPECT_FALSE(progAlwaysOf(device));
    for (const auto& device : running) static_cast<DeviceEncFX2&>(*device).impl().setNeedProgram();
    running.clear();
    bus.unplug("/fake/3");

    Devices again = update();
    EXPECT_EQ(serialsOf(again), (std::vector<uint32_t>{1, 2}));
    for (const auto& device : again) EXPECT_TRUE(progAlwaysOf(device));
    // Serials 1 and 2 are made again with forced programming; the count left is 1, and the next
    // new device (4) is forced too and brings it to 0, so device 5 is made without.
    EXPECT_EQ(group.reprogramCount(), 1u);

    plug(4);
    Devices later = update();
    ASSERT_EQ(serialsOf(later), std::vector<uint32_t>{4});
    EXPECT_TRUE(progAlwaysOf(later[0]));
    EXPECT_EQ(group.reprogramCount(), 0u);
    plug(5);
    Devices last = update();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_FALSE(progAlwaysOf(last[0]));
}

TEST_F(DeviceGroupTest, ProgAlwaysReachesTheHeldDevicesAndTheLaterOnes) {
    plug(1);
    Devices first = update();
    // The flag reaches a device the test already holds, not only devices made later.
    group.setProgAlways(true);
    EXPECT_TRUE(progAlwaysOf(first[0]));
    plug(2);
    Devices second = update();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(progAlwaysOf(second[0]));
}

TEST_F(DeviceGroupTest, AnInstrumentThatCannotBeOpenedDoesNotKeepTheOthersFromStarting) {
    // Driver version 7436 makes this instrument refused; the other one still starts.
    bus.plug("/fake/1", 1).driverVersion = 7436;
    plug(2);
    test::LogCapture log;
    Devices found = update();
    EXPECT_EQ(serialsOf(found), std::vector<uint32_t>{2});
    bool reported = false;
    for (const std::string& message : log.messages())
        reported = reported || message.find("Illegal hardware driver version 7436.") != std::string::npos;
    EXPECT_TRUE(reported);
    EXPECT_TRUE(update().empty()) << "the refused instrument is not tried again, the running one left alone";
}

std::size_t callsOf(const FakeInstrument& instrument, uint32_t function) {
    std::size_t calls = 0;
    // The bool adds 0 or 1, counting the calls with this function code.
    for (const auto& call : instrument.device->controlCalls()) calls += call.function == function;
    return calls;
}

std::size_t messagesWith(const test::LogCapture& log, const std::string& part) {
    std::size_t found = 0;
    // Each message counts once, however often `part` occurs in it.
    for (const std::string& message : log.messages()) found += message.find(part) != std::string::npos;
    return found;
}

TEST_F(DeviceGroupTest, ARefusedInstrumentIsLoggedOnceAndTriedAgainOnlyWhenPluggedInAgain) {
    const std::string refusal = "Illegal hardware driver version 7436.";
    FakeInstrument& old = bus.plug("/fake/1", 1);
    old.driverVersion = 7436;
    test::LogCapture log;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(update().empty());
    EXPECT_EQ(messagesWith(log, refusal), 1u);
    EXPECT_EQ(messagesWith(log, "The device with S/N 1 is not used until it is plugged in again."), 1u);
    // Five updates ask the driver version only once: the refused plug-in is remembered.
    EXPECT_EQ(callsOf(old, platform::usb::kFnGetDriverVersion), 1u);
    // Not listed for a moment: still the same plug-in.
    bus.backend->setHidden("/fake/1", true);
    EXPECT_TRUE(update().empty());
    bus.backend->setHidden("/fake/1", false);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(update().empty());
    EXPECT_EQ(messagesWith(log, refusal), 1u);
    EXPECT_EQ(callsOf(old, platform::usb::kFnGetDriverVersion), 1u);

    bus.unplug("/fake/1");
    EXPECT_TRUE(update().empty());
    // Unplugged and plugged back at the same path is a new plug-in, asked and refused again.
    bus.plug("/fake/1", 1).driverVersion = 7436;
    EXPECT_TRUE(update().empty());
    EXPECT_EQ(messagesWith(log, refusal), 2u) << "a new plug-in is tried and reported again";

    bus.unplug("/fake/1");
    EXPECT_TRUE(update().empty());
    // The same path and serial with the default driver version is now taken.
    plug(1);
    EXPECT_EQ(serialsOf(update()), std::vector<uint32_t>{1});
}

TEST_F(DeviceGroupTest, AnInstrumentThatFailsToStartIsTriedAtEveryUpdateAndLoggedOnce) {
    FakeInstrument& failing = bus.plug("/fake/1", 1);
    bool fails = true;
    // The fake's own answers pass through, except that a vendor reset reports failure in its
    // second byte while `fails` is set.
    failing.device->setControlHandler([&](uint32_t function, const std::vector<uint8_t>& input) {
        platform::usb::FakeDevice::Reply reply = failing.answer(function, input);
        if (function == platform::usb::kFnVendorReset && fails) reply.data[1] = 1;
        return reply;
    });
    test::LogCapture log;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(update().empty());
    // Tried once per update, three resets, though the error is logged only once.
    EXPECT_EQ(callsOf(failing, platform::usb::kFnVendorReset), 3u);
    EXPECT_EQ(messagesWith(log, "Error: "), 1u);
    fails = false;
    // Once the reset succeeds, the next update makes the device.
    EXPECT_EQ(serialsOf(update()), std::vector<uint32_t>{1});
}

TEST_F(DeviceGroupTest, AnInstrumentThatIsNotThisServersIsLeftAloneSaidOncePerReasonAndTakenOnceItCanBeClaimed) {
    FakeInstrument& instrument = bus.plug("/fake/1", 1);
    const auto cannot = [](const char* why) {
        platform::usb::InstrumentClaim claim;
        claim.error = EISDIR;
        claim.why = why;
        return claim;
    };
    const auto inUse = [](long holder) {
        platform::usb::InstrumentClaim claim;
        claim.inUse = true;
        claim.holder = holder;
        return claim;
    };
    const std::string device = "The device with S/N 1 ";
    const std::string cannotYet = device + "could not be claimed for this server (/fake/.claim: Is a directory); "
                                           "this server leaves it alone until it can be claimed.";
    const std::string heldBy7 = device + "is in use by another server (process 7); this server leaves it alone "
                                         "while it is.";
    const std::string heldBySomebody = device + "is in use by another server; this server leaves it alone while it is.";
    // `times` is cumulative: the last step repeats the first reason after others came between, so
    // that message is said a second time.
    const struct {
        platform::usb::InstrumentClaim claim;
        const std::string& said;
        std::size_t times;  // said so far
    } steps[] = {
        {cannot("/fake/.claim: Is a directory"), cannotYet, 1},
        {inUse(7), heldBy7, 1},
        {inUse(0), heldBySomebody, 1},
        {cannot("/fake/.claim: Is a directory"), cannotYet, 2},
    };
    test::LogCapture log;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.said);
        bus.backend->setClaim("/fake/1", step.claim);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(update().empty());
        EXPECT_EQ(messagesWith(log, step.said), step.times);
        // No vendor reset means the instrument was never opened as a device.
        EXPECT_EQ(callsOf(instrument, platform::usb::kFnVendorReset), 0u) << "opened as a device";
    }
    // One message per step, four in all, each said once despite three updates.
    EXPECT_EQ(messagesWith(log, device), 4u);

    platform::usb::InstrumentClaim claimed;
    // Only `claimed` owns the hold; the weak pointer tells when every copy is gone.
    claimed.hold = std::make_shared<int>(0);
    const std::weak_ptr<void> hold = claimed.hold;
    bus.backend->setClaim("/fake/1", claimed);
    // After this reset only the copy held by the back-end's claim and whatever the group took from
    // it keep the hold alive.
    claimed.hold.reset();
    Devices found = update();
    EXPECT_EQ(serialsOf(found), std::vector<uint32_t>{1});
    // Held while the group holds the device object.
    bus.backend->setClaim("/fake/1", platform::usb::InstrumentClaim());
    EXPECT_FALSE(hold.expired());
    found.clear();
    // With the test's reference released, removeEnded lets the group drop the device, and its hold
    // expires with it.
    group.removeEnded();
    EXPECT_TRUE(hold.expired());
}

TEST_F(DeviceGroupTest, UpdatesRacingOnSeveralThreadsMakeEachDeviceOnce) {
    for (uint32_t serial = 1; serial <= 4; ++serial) plug(serial);
    Devices found[4];
    {
        // The threads are destroyed at the end of this block, before the lists are read.
        std::vector<test::JoinedThread> threads;
        for (auto& list : found) threads.emplace_back([&] { group.update(list); });
    }
    // A multiset keeps duplicates, so a serial made by two racing updates would show up twice and
    // fail the comparison.
    std::multiset<uint32_t> made;
    for (const auto& list : found)
        for (uint32_t serial : serialsOf(list)) made.insert(serial);
    EXPECT_EQ(made, (std::multiset<uint32_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace tarnix
