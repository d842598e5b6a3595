/*
 * Checks ExceptionCarrier, a one-slot hand-over of an exception from a worker thread to a thread
 * that polls for it. store fills the slot and blocks while it is full, and take empties it without
 * waiting. close releases blocked stores and drops later ones, while keeping what is already held.
 * The last two tests run probe components whose workers throw: the exception arrives with its
 * throw site and dynamic type, and a second failing component's thread stays blocked until the
 * first exception is taken.
 */
#include "core/QVException.h"
#include "core/component/ExceptionCarrier.h"

#include "ComponentProbe.h"
#include "support/JoinedThread.h"
#include "support/ThreadState.h"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

using exception::ExceptionCarrier;
using test::threadSleeps;
using test::waitUntil;

// Throws through QV_THROW and catches at once, giving an exception_ptr that keeps the thrown type,
// as a worker's failure would.
boost::exception_ptr captured(const std::string& message) {
    try {
        QV_THROW(QVException(message));
    } catch (...) {
        return boost::current_exception();
    }
}

// Rethrows the exception to read what(), because the tests compare only the message.
std::string messageOf(const boost::exception_ptr& p) {
    try {
        boost::rethrow_exception(p);
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}

TEST(ExceptionCarrierTest, TakeNeverWaitsAndHandsOverOnce) {
    ExceptionCarrier carrier;
    boost::exception_ptr out;
    EXPECT_FALSE(carrier.take(out));
    carrier.store(captured("first"));
    ASSERT_TRUE(carrier.take(out));
    EXPECT_EQ("first", messageOf(out));
    EXPECT_FALSE(carrier.take(out));
}

TEST(ExceptionCarrierTest, SecondStoreWaitsWhileFullAndLandsAfterTake) {
    ExceptionCarrier carrier;
    carrier.store(captured("first"));
    std::atomic<bool> secondStored{false};
    // The thread sets this just before it stores, so a nonzero id whose thread sleeps means that
    // thread is blocked inside store.
    std::atomic<pid_t> storing{0};
    boost::exception_ptr secondFailure = captured("second");
    test::JoinedThread second([&] {
        storing = test::currentThreadId();
        carrier.store(secondFailure);
        secondStored = true;
    });
    // On every way out the store that waits is let go before the join.
    const std::shared_ptr<void> closed(nullptr, [&](void*) { carrier.close(); });
    ASSERT_TRUE(waitUntil([&] { return storing.load() != 0 && threadSleeps(storing.load()); }))
        << "the second store did not wait";
    // While blocked, the second store has not returned, so the flag stays false.
    EXPECT_FALSE(secondStored.load());

    boost::exception_ptr out;
    ASSERT_TRUE(carrier.take(out));
    EXPECT_EQ("first", messageOf(out));
    // Taking the first exception frees the slot, and the blocked store then lands in it.
    ASSERT_TRUE(waitUntil([&] { return secondStored.load(); }));
    ASSERT_TRUE(carrier.take(out));
    EXPECT_EQ("second", messageOf(out));
    second.join();
}

TEST(ExceptionCarrierTest, ClosedCarrierDropsAndReleasesWaiters) {
    ExceptionCarrier carrier;
    carrier.store(captured("kept"));
    std::atomic<bool> waiterDone{false};
    std::atomic<pid_t> storing{0};
    boost::exception_ptr dropped = captured("dropped while waiting");
    test::JoinedThread waiter([&] {
        storing = test::currentThreadId();
        carrier.store(dropped);
        waiterDone = true;
    });
    // On every way out the store that waits is let go before the join.
    const std::shared_ptr<void> closed(nullptr, [&](void*) { carrier.close(); });
    ASSERT_TRUE(waitUntil([&] { return storing.load() != 0 && threadSleeps(storing.load()); }))
        << "the store did not wait";
    // close wakes the blocked store, which returns and drops its exception.
    carrier.close();
    ASSERT_TRUE(waitUntil([&] { return waiterDone.load(); }));
    waiter.join();

    // What was stored before closing can still be taken; nothing after.
    boost::exception_ptr out;
    ASSERT_TRUE(carrier.take(out));
    EXPECT_EQ("kept", messageOf(out));
    carrier.store(captured("after close"));
    // A store after close is dropped at once instead of blocking, so the slot stays empty.
    EXPECT_FALSE(carrier.take(out));
}

TEST(ExceptionCarrierTest, ExceptionOfWorkerArrivesWithFunctionFileAndLine) {
    ExceptionCarrier carrier;
    std::atomic<int> throwLine{0};
    test::Probe probe("Thrower", carrier, [&](test::ProbeImpl&) {
        // Holds the line of the QV_THROW below; the description must name that line together with
        // the file.
        throwLine = __LINE__ + 1;
        QV_THROW(QVDeviceException("device lost"));
    });
    probe.start();

    boost::exception_ptr out;
    // take does not wait, so it is polled until the worker's exception arrives.
    ASSERT_TRUE(waitUntil([&] { return carrier.take(out); }));
    ASSERT_TRUE(waitUntil([&] { return probe.isFinished(); }));
    // A component whose worker threw is marked illegal.
    EXPECT_TRUE(probe.isIllegal());

    const std::string info = describeException(out);
    EXPECT_NE(std::string::npos, info.find("component_carrier_tests.cpp(" + std::to_string(throwLine) + ")"))
        << info;
    // The throw sits inside a lambda in this test, so the test's name appears in the recorded
    // function signature.
    EXPECT_NE(std::string::npos, info.find("ExceptionOfWorkerArrivesWithFunctionFileAndLine")) << info;  // signature
    EXPECT_NE(std::string::npos, info.find("device lost")) << info;
    try {
        boost::rethrow_exception(out);
    } catch (const QVDeviceException&) {
        SUCCEED();
    } catch (...) {
        ADD_FAILURE() << "the dynamic type was lost";
    }
}

TEST(ExceptionCarrierTest, SecondFailingComponentWaitsUntilFirstIsTaken) {
    ExceptionCarrier carrier;
    std::atomic<pid_t> failing{0};
    auto fail = [&](test::ProbeImpl& self) {
        failing = test::currentThreadId();
        QV_THROW(QVException(self.name()));
    };
    test::Probe first("First", carrier, fail);
    first.start();
    ASSERT_TRUE(waitUntil([&] { return carrier.isFull(); }));
    // Cleared so that the wait below sees the second component's thread and not the first's.
    failing = 0;
    test::Probe second("Second", carrier, fail);
    // On every way out the thread that waits for the slot is let go before
    // the components wait for their threads.
    const std::shared_ptr<void> closed(nullptr, [&](void*) { carrier.close(); });
    second.start();
    // Marked failed, its thread comes to wait for the slot.
    ASSERT_TRUE(waitUntil([&] { return second.isIllegal() && failing.load() != 0 && threadSleeps(failing.load()); }))
        << "the second component's thread did not wait";
    // The second component is marked illegal yet not finished, because its thread is still blocked
    // in store.
    EXPECT_FALSE(second.isFinished());  // still waiting for the slot

    boost::exception_ptr out;
    ASSERT_TRUE(carrier.take(out));
    EXPECT_EQ("First", messageOf(out));
    ASSERT_TRUE(waitUntil([&] { return second.isFinished(); }));
    ASSERT_TRUE(carrier.take(out));
    EXPECT_EQ("Second", messageOf(out));
}

}  // namespace
}  // namespace tarnix
