// Device objects with their own threads against simulated instruments in the
// test process: plugged in, running, pulled out, dropped.
#include "DeviceTestSupport.h"
#include "SimHarness.h"
#include "core/QVException.h"
#include "core/component/ExceptionCarrier.h"
#include "groups/FeatureInitMapBuild.h"
#include "link/DeviceEncFX2.h"
#include "link/DeviceEncFX2Impl.h"
#include "link/DeviceGroupEncFX2.h"
#include "platform/usb/SocketBackend.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <unistd.h>

namespace tarnix {
namespace {

using namespace tarnix::testing;
using test::waitUntil;
using Devices = std::vector<std::shared_ptr<QVBase>>;
using namespace std::chrono_literals;

// A device's start, its end, an instrument's first answer: each takes a few
// round trips to an instrument in this process, which a loaded machine under
// a sanitizer stretches to seconds; what never comes fails at this deadline.
constexpr auto kDeadline = 30s;

sim::InstrumentConfig runningInstrument(uint32_t serial) {
    sim::InstrumentConfig config;
    config.serial = serial;
    config.fpgaRunning = true;
    return config;
}

class HotPlugTest : public ::testing::Test {
protected:
    Devices update() {
        Devices found;
        group.update(found);
        for (const auto& device : found) device->start();
        return found;
    }
    // Updates until `count` devices have been made and started: an
    // instrument whose answer to its knock came after an update's wait for
    // it (a loaded machine runs it late) is found by a later one.
    Devices updateUntilFound(std::size_t count) {
        Devices found;
        EXPECT_TRUE(waitUntil(
            [&] {
                const Devices more = update();
                found.insert(found.end(), more.begin(), more.end());
                return found.size() >= count;
            },
            kDeadline))
            << found.size() << " of " << count << " found";
        return found;
    }
    // What the server thread does with a device thread's exception.
    void expectDeviceFailure() {
        ASSERT_TRUE(waitUntil([&] { return carrier.isFull(); }, kDeadline)) << "the device thread did not end";
        boost::exception_ptr failure;
        ASSERT_TRUE(carrier.take(failure));
        EXPECT_THROW(boost::rethrow_exception(failure), QVDeviceException);
    }

    InstrumentDir dir;
    TreeRegistry registry;
    exception::ExceptionCarrier carrier;
    DeviceGroupEncFX2 group{carrier, registry, std::make_shared<platform::usb::SocketBackend>(dir.path()),
                            FeatureInitMap()};
};

TEST_F(HotPlugTest, APulledInstrumentEndsItsDeviceWhichIsDroppedWithItsTreeAndComesBackWhenReplugged) {
    auto instrument = std::make_unique<InProcessSim>(dir, runningInstrument(4711));
    Devices running = updateUntilFound(1);
    ASSERT_EQ(running.size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return deviceTreeExists(registry, 4711); }, kDeadline));

    instrument.reset();
    expectDeviceFailure();
    ASSERT_TRUE(waitUntil([&] { return running[0]->isFinished(); }, kDeadline));
    running.clear();
    EXPECT_TRUE(update().empty());
    EXPECT_EQ(group.deviceCount(), 0u);
    EXPECT_FALSE(deviceTreeExists(registry, 4711));

    instrument = std::make_unique<InProcessSim>(dir, runningInstrument(4711));
    running = updateUntilFound(1);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return deviceTreeExists(registry, 4711); }, kDeadline));
    for (const auto& device : running) device->stop();
    EXPECT_TRUE(waitUntil([&] { return running[0]->isFinished(); }, kDeadline));
}

TEST_F(HotPlugTest, AnInstrumentWhoseSocketIsRemovedIsPulledOutThoughItStillServesItsConnection) {
    InProcessSim instrument(dir, runningInstrument(4712));
    Devices running = updateUntilFound(1);
    ASSERT_EQ(running.size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return deviceTreeExists(registry, 4712); }, kDeadline));

    ASSERT_EQ(::unlink(instrument.path().c_str()), 0);
    EXPECT_TRUE(update().empty());
    expectDeviceFailure();
    ASSERT_TRUE(waitUntil([&] { return running[0]->isFinished(); }, kDeadline));
    running.clear();
    EXPECT_TRUE(update().empty());
    EXPECT_EQ(group.deviceCount(), 0u);
    EXPECT_FALSE(deviceTreeExists(registry, 4712));

    // Another instrument with that serial number at that place is a new one.
    InProcessSim again(dir, runningInstrument(4712));
    running = updateUntilFound(1);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return deviceTreeExists(registry, 4712); }, kDeadline));
    for (const auto& device : running) device->stop();
    EXPECT_TRUE(waitUntil([&] { return running[0]->isFinished(); }, kDeadline));
}

TEST_F(HotPlugTest, TwoInstrumentsRunSideBySideAndOneLeavingDoesNotDisturbTheOther) {
    auto first = std::make_unique<InProcessSim>(dir, runningInstrument(21));
    InProcessSim second(dir, runningInstrument(22));
    Devices running = updateUntilFound(2);
    ASSERT_EQ(running.size(), 2u);
    ASSERT_TRUE(waitUntil([&] { return deviceTreeExists(registry, 21) && deviceTreeExists(registry, 22); }, kDeadline));
    // Found by one update or by two: in the order of the serial numbers that
    // their starts have read.
    std::sort(running.begin(), running.end(), [](const auto& a, const auto& b) {
        return static_cast<const DeviceEncFX2&>(*a).impl().serial() < static_cast<const DeviceEncFX2&>(*b).impl().serial();
    });

    first.reset();
    expectDeviceFailure();
    ASSERT_TRUE(waitUntil([&] { return running[0]->isFinished(); }, kDeadline));
    running.erase(running.begin());
    EXPECT_TRUE(update().empty());
    EXPECT_FALSE(deviceTreeExists(registry, 21));
    EXPECT_TRUE(deviceTreeExists(registry, 22));
    EXPECT_FALSE(running[0]->isFinished());
    EXPECT_FALSE(carrier.isFull());
    running[0]->stop();
    EXPECT_TRUE(waitUntil([&] { return running[0]->isFinished(); }, kDeadline));
}

}  // namespace
}  // namespace tarnix
