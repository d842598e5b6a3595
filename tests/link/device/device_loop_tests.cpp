// The device object's start step and passes, driven on the test thread
// against a scripted instrument.
#include "DeviceTestSupport.h"
#include "core/ClientNumbers.h"
#include "core/LogRateLimit.h"
#include "core/ValueRecord.h"
#include "core/tree/DirectReplies.h"
#include "core/tree/FailedRequests.h"
#include "core/tree/TreeTestSupport.h"
#include "core/component/ExceptionCarrier.h"
#include "core/fifo/QVFifo.h"
#include "engine/DeviceState.h"
#include "engine/RootNodes.h"
#include "groups/FeatureInitMapBuild.h"
#include "groups/data/GroupFamilyData.h"
#include "link/DeviceEncFX2.h"
#include "link/DeviceEncFX2Impl.h"
#include "link/IOExceptions.h"
#include "link/IOLQ3_USBImpl.h"
#include "platform/thread/CpuPause.h"
#include "support/CpuPinning.h"
#include "support/JoinedThread.h"
#include "support/ThreadState.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace tarnix {
namespace {

using namespace tarnix::testing;
using platform::usb::FakeDevice;
using Reply = FakeDevice::Reply;
using Completion = FakeDevice::Completion;

constexpr uint32_t kSerial = 0x01020304;  // what the scripted controller reports
// Every line the device's thread logs begins with its instrument's subject.
const std::string kAbout = "DEV" + std::to_string(kSerial) + ": ";
constexpr uint32_t kApertureAddress = 0x08020000;

// The scripted instrument answers every read at once: with a transfer, or
// with the time-out reply that ends a poll. So the loop's own wait for the
// next message must never decide what a poll reads; at 1 ms a poll that ran
// late on a busy machine gave up before the read it was meant to end, and
// the next pass read that one instead of its transfer.
constexpr uint32_t kPollTimeoutMs = 60000;

// How long a pass that waits for nothing is given before the test takes it
// for one that waits (for the instrument, for a write, for answers being
// handed over), which it goes on doing until the test lets it go: far beyond
// any pass of a loaded machine under a sanitizer, and short of the poll's
// time-out, so that a pass that waits for the instrument cannot end by it.
constexpr auto kPassEnds = std::chrono::seconds(30);

DeviceLoopTiming fastTiming() {
    DeviceLoopTiming timing;
    timing.pollTimeoutMs = kPollTimeoutMs;
    timing.emptyPassPause = std::chrono::milliseconds(0);
    timing.overflowPause = std::chrono::milliseconds(0);
    // Statistics come only where a test sets their period: a tick that came
    // because a pass ran late on a busy machine would put records in the
    // output FIFO that the test counts, and read registers it did not script.
    timing.fastStatsPeriod = std::chrono::hours(24);
    timing.slowStatsPeriod = std::chrono::hours(24);
    return timing;
}

class DeviceLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        instrument = &bus.plug("/fake/lq3", kSerial);
        device = std::make_shared<DeviceEncFX2>(carrier, registry, instrument->id, bus.backend, FeatureInitMap());
        impl().setLoopTimingForTest(fastTiming());
    }
    void TearDown() override {
        device.reset();
        EXPECT_FALSE(deviceTreeExists(registry, kSerial)) << "the device object's tree outlived it";
    }

    impl::DeviceEncFX2Impl& impl() { return device->impl(); }
    DeviceState& state() { return stateOf(impl()); }
    // A design that sends data on its own: the start step does not program.
    void startWithDesignRunning() {
        deliver(messageRun(0x1000, 1));
        impl().pre();
        // The read that the start step left in flight ends empty; from here on
        // each delivered transfer is read by the next pass.
        impl().usb().poll(nullptr, nullptr, nullptr, 0, kPollTimeoutMs, impl::IOLQ3_USBImpl::timeOfDayMicros());
        instrument->device->clearRecords();
    }
    void deliver(const std::vector<uint8_t>& transfer) {
        instrument->device->pushRead(Reply{0, Completion::pending, transfer});
    }
    uint64_t messagesRead() const { return device->impl().usb().readEngine().messagesCompleted(); }
    void postRequests(uint32_t count) {
        const uint8_t tooShort[4] = {1, 2, 3, 4};
        for (uint32_t i = 0; i < count; ++i) {
            QVFifo::DataAccessor<QVFifo::WriterPolicy> request(impl().requestFifo(), sizeof tooShort);
            ASSERT_TRUE(request.isValid());
            request.commit(tooShort, sizeof tooShort);
        }
    }
    double stat(StatsValue value) {
        EPNodePtr ep = DeviceStateEPNodesFind(state().epNodes, state().statsEPIds[value]);
        return ep ? le::getDouble(ep->value.data()) : -1.0;
    }
    // Read requests of `length` bytes at `address` that went down the pipe.
    std::size_t readRequestsSent(uint32_t address, uint32_t length) {
        const std::vector<uint8_t> wire = instrument->device->written();
        std::size_t found = 0;
        for (std::size_t i = 0; i + 12 <= wire.size(); ++i) {
            if (le::get16(&wire[i]) == 0x5A47 && le::get32(&wire[i + 4]) == length &&
                le::get32(&wire[i + 8]) == address)
                ++found;
        }
        return found;
    }

    // The raw register endpoints of every instrument: `rawWrite` writes a
    // register (so its set goes to the instrument), `rawAddress` only keeps
    // the address it is set to.
    void findRawEndpoints() {
        for (const auto& entry : state().epNodes.nodes) {
            const auto bytes = entry.second->writeBytes.target<decltype(&RawWriteBytes)>();
            const auto number = entry.second->writeNumber.target<decltype(&RawAddressWriteNumber)>();
            if (bytes && *bytes == &RawWriteBytes) rawWrite = entry.first;
            if (number && *number == &RawAddressWriteNumber) rawAddress = entry.first;
        }
        ASSERT_GE(rawWrite, 0);
        ASSERT_GE(rawAddress, 0);
    }
    // Writes a record that is a header alone into `fifo`: a read request, or
    // a change whose value does not matter.
    static void putHeaderRecord(const std::shared_ptr<QVFifo>& fifo, const ValueRecordHeader& header) {
        uint8_t record[kValueRecordHeaderSize];
        putValueRecordHeader(record, header);
        QVFifo::DataAccessor<QVFifo::WriterPolicy> access(fifo, sizeof record);
        ASSERT_TRUE(access.isValid());
        access.commit(record, sizeof record);
    }
    // A get of `endpoint` by `session`.
    void postGet(uint16_t sequence, int32_t endpoint, uint16_t session = 77) {
        ValueRecordHeader h;
        h.sequenceTag = sequence;
        h.sessionTag = session;
        h.endpointId = uint32_t(endpoint);
        h.kind = DATATYPE_GETVALUE;
        putHeaderRecord(impl().requestFifo(), h);
    }
    // A set of session 77: of rawWrite, a write of one word at 0x1000; of
    // rawAddress, to `value`.
    void postSet(uint16_t sequence, int32_t endpoint, int64_t value = 0) {
        ValueRecordHeader h;
        h.sequenceTag = sequence;
        h.sessionTag = 77;
        h.endpointId = uint32_t(endpoint);
        std::vector<uint8_t> record;
        if (endpoint == rawWrite) {
            // A register write: its address word, then one word.
            const uint8_t bytes[8] = {0x00, 0x10, 0, 0, 1, 2, 3, 4};
            record.resize(valueRecordLength(DATATYPE_BYTEARRAY, sizeof bytes));
            putValueRecordByteArray(record.data(), h, bytes, sizeof bytes);
        } else {
            record.resize(valueRecordLength(DATATYPE_INTEGER));
            putValueRecordInteger(record.data(), h, value);
        }
        QVFifo::DataAccessor<QVFifo::WriterPolicy> request(impl().requestFifo(), uint32_t(record.size()));
        ASSERT_TRUE(request.isValid());
        request.commit(record.data(), uint32_t(record.size()));
    }

    FakeBus bus;
    FakeInstrument* instrument = nullptr;
    int32_t rawWrite = -1, rawAddress = -1;
    TreeRegistry registry;
    exception::ExceptionCarrier carrier;
    std::shared_ptr<DeviceEncFX2> device;
};

TEST_F(DeviceLoopTest, TheStartStepReadsTheSerialMakesTheTreeAndKeepsARunningDesign) {
    test::LogCapture log;
    startWithDesignRunning();
    EXPECT_EQ(impl().serial(), kSerial);
    EXPECT_TRUE(deviceTreeExists(registry, kSerial));
    EXPECT_FALSE(impl().programmed());
    EXPECT_EQ(state().sigInRewriteState, SigInRewriteState::Idle);
    EXPECT_TRUE(log.contains(kAbout + "Firmware Version: 2.5."));
    EXPECT_TRUE(log.contains(kAbout + "Got QVSerial: 16909060"));
    EXPECT_TRUE(messagesStartingWith(log, kAbout + "Serial number mismatch").empty());
}

TEST_F(DeviceLoopTest, AnFpgaWithoutDesignOrWithProgAlwaysIsProgrammed) {
    for (bool progAlways : {false, true}) {
        SCOPED_TRACE(progAlways);
        device.reset();
        device = std::make_shared<DeviceEncFX2>(carrier, registry, instrument->id, bus.backend, FeatureInitMap());
        if (progAlways) deliver(messageRun(0x1000, 1));
        device->setProgAlways(progAlways);
        impl().pre();
        EXPECT_TRUE(impl().programmed());
        EXPECT_EQ(state().sigInRewriteState, SigInRewriteState::FpgaConfigured);
    }
}

TEST_F(DeviceLoopTest, DifferingSerialSourcesAreReportedAsAWarning) {
    FakeInstrument& other = bus.plug("/fake/other", 77);
    device.reset();
    device = std::make_shared<DeviceEncFX2>(carrier, registry, other.id, bus.backend, FeatureInitMap());
    other.device->pushRead(Reply{0, Completion::pending, messageRun(0x1000, 1)});
    test::LogCapture log;
    impl().pre();
    const auto warnings = messagesStartingWith(log, kAbout + "Serial number mismatch");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("16909060"), std::string::npos);
    EXPECT_NE(warnings[0].find(" 77."), std::string::npos);
}

TEST_F(DeviceLoopTest, RequestsAreTakenFiftyAPassAndAFailingOneDoesNotStopTheRest) {
    startWithDesignRunning();
    postRequests(60);
    test::LogCapture log;
    impl().run();
    EXPECT_EQ(impl().requestFifo()->used(), 10u);
    // Each failing request is counted in the log until the line's rate limit
    // holds the rest back.
    auto errors = messagesStartingWith(log, kAbout + "Error in DeviceStateMsgHandler, MessageCount=");
    ASSERT_EQ(errors.size(), size_t(logging::RateLimit::kLinesPerWindow));
    EXPECT_EQ(errors.front(), kAbout + "Error in DeviceStateMsgHandler, MessageCount=0");
    EXPECT_EQ(errors.back(), kAbout + "Error in DeviceStateMsgHandler, MessageCount=4");
    impl().run();
    EXPECT_EQ(impl().requestFifo()->used(), 0u);
}

TEST_F(DeviceLoopTest, ARefusedValueIsLoggedAsRefusedAndNotAsAFailedHandler) {
    startWithDesignRunning();
    int32_t writable = -1;
    for (const auto& entry : state().epNodes.nodes)
        if (entry.second->writeNumber) writable = entry.first;
    ASSERT_GE(writable, 0);
    ValueRecordHeader header;
    header.sequenceTag = 3;
    header.sessionTag = 9;
    header.endpointId = uint32_t(writable);
    header.kind = DATATYPE_INTEGER;
    uint8_t record[kValueRecordNumberSize];
    putValueRecordInteger(record, header, (int64_t(1) << 32) + 1);
    {
        QVFifo::DataAccessor<QVFifo::WriterPolicy> request(impl().requestFifo(), sizeof record);
        ASSERT_TRUE(request.isValid());
        request.commit(record, sizeof record);
    }
    test::drainRecords(*impl().outputFifo());
    test::LogCapture log;
    impl().run();
    EXPECT_TRUE(messagesStartingWith(log, kAbout + "Error in DeviceStateMsgHandler").empty());
    const std::string refused = "Value refused for endpoint " + std::to_string(writable) + " of DEV";
    EXPECT_EQ(messagesStartingWith(log, kAbout + refused).size(), 1u);
    // The client is told that no value comes, with the refusal's own status.
    bool told = false;
    for (const auto& answer : test::drainRecords(*impl().outputFifo())) {
        if (getValueRecordHeader(answer.data()).kind != DATATYPE_REQUEST_FAILED) continue;
        EXPECT_EQ(le::get32(answer.data() + kValueRecordValueOffset), uint32_t(kRefusedValueStatus));
        told = true;
    }
    EXPECT_TRUE(told);
}

TEST_F(DeviceLoopTest, AReplyGoesStraightToItsSessionOnlyWhenNothingQueuedCouldBeOvertaken) {
    startWithDesignRunning();
    const std::shared_ptr<QVFifo> output = impl().outputFifo();
    test::drainRecords(*output);
    std::vector<uint16_t> delivered;
    registry.setDirectReplyDeliverer([&](const Endpoint& endpoint, const uint8_t* record, uint32_t) {
        EXPECT_EQ(endpoint.id, state().statsEPIds[STATS_BYTES_SENT]);
        delivered.push_back(getValueRecordHeader(record).sequenceTag);
        return true;
    });
    postGet(1, state().statsEPIds[STATS_BYTES_SENT]);
    impl().run();
    EXPECT_EQ(delivered, std::vector<uint16_t>{1});
    EXPECT_EQ(output->used(), 0u);

    // Behind a record that the dispatcher has not delivered yet, the reply
    // queues up after it.
    ASSERT_EQ(ReturnParamValueInteger(*output, 0, kUnsolicitedSessionTag, 0, VALUE_FLAG_CHANGED, 5), QV_NO_ERROR);
    postGet(2, state().statsEPIds[STATS_BYTES_SENT]);
    impl().run();
    registry.setDirectReplyDeliverer(nullptr);
    EXPECT_EQ(delivered, std::vector<uint16_t>{1});
    const auto queued = test::drainRecords(*output);
    ASSERT_GE(queued.size(), 2u);
    EXPECT_EQ(getValueRecordHeader(queued[0].data()).sessionTag, kUnsolicitedSessionTag);
    bool replyQueued = false;
    for (const auto& r : queued) replyQueued = replyQueued || getValueRecordHeader(r.data()).sequenceTag == 2;
    EXPECT_TRUE(replyQueued);
}

// A set is answered once the transfer that carries its write has ended, by
// the thread that completes it; what the pass answered after it (here a set
// that writes nothing) waits behind it. A pass without a write answers at
// once. A transfer that fails, and the device ending, turn the answer into a
// failure.
TEST_F(DeviceLoopTest, ASetIsAnsweredOnceTheInstrumentTookItsWriteAndFailsWhenItDidNot) {
    startWithDesignRunning();
    test::drainRecords(*impl().outputFifo());
    findRawEndpoints();
    const int32_t write = rawWrite, address = rawAddress;
    std::mutex mutex;
    std::vector<std::pair<uint16_t, std::thread::id>> delivered;
    const auto answered = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<uint16_t> sequences;
        for (const auto& d : delivered) sequences.push_back(d.first);
        return sequences;
    };
    registry.setDirectReplyDeliverer([&](const Endpoint&, const uint8_t* record, uint32_t) {
        std::lock_guard<std::mutex> lock(mutex);
        delivered.emplace_back(getValueRecordHeader(record).sequenceTag, std::this_thread::get_id());
        return true;
    });
    const auto post = [&](uint16_t sequence, int32_t endpoint) { postSet(sequence, endpoint, sequence); };

    post(1, write);
    post(2, address);
    instrument->device->pushWrite(Reply{0, Completion::never, {}});
    impl().run();
    EXPECT_TRUE(answered().empty()) << "answered before the instrument took the write";
    EXPECT_EQ(impl().outputFifo()->used(), 0u);
    std::thread::id completer;
    test::JoinedThread([&] {
        completer = std::this_thread::get_id();
        EXPECT_TRUE(instrument->device->completeRunning(0, 24));
    }).join();
    EXPECT_EQ(answered(), (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(delivered.front().second, completer);

    post(3, address);
    impl().run();
    EXPECT_EQ(answered(), (std::vector<uint16_t>{1, 2, 3}));

    // Behind a record still queued for the dispatcher (an answer to the same
    // session, which the values of one request must not pass), the answer
    // follows it through the FIFO.
    const std::vector<uint16_t> beforeTheQueue = answered();
    ASSERT_EQ(ReturnParamValueInteger(*impl().outputFifo(), 9, 77, uint32_t(address), VALUE_FLAG_REPLY_ONLY, 0),
              QV_NO_ERROR);
    post(5, write);
    instrument->device->pushWrite(Reply{0, Completion::never, {}});
    impl().run();
    EXPECT_TRUE(instrument->device->completeRunning(0, 24));
    impl().run();
    EXPECT_EQ(answered(), beforeTheQueue);
    std::vector<uint16_t> queued;
    for (const auto& record : test::drainRecords(*impl().outputFifo()))
        queued.push_back(getValueRecordHeader(record.data()).sequenceTag);
    EXPECT_EQ(queued, (std::vector<uint16_t>{9, 5}));

    const std::vector<uint16_t> beforeTheFailure = answered();
    post(4, write);
    instrument->device->pushWrite(Reply{0, Completion::never, {}});
    impl().run();
    EXPECT_TRUE(instrument->device->completeRunning(platform::usb::kErrorSemaphoreTimeout, 0));
    EXPECT_THROW(impl().run(), QVDeviceException);
    registry.setDirectReplyDeliverer(nullptr);
    EXPECT_EQ(answered(), beforeTheFailure);
    device.reset();
    bool failed = false;
    for (const FailedRequest& request : DispatcherTakeFailedRequests(registry))
        failed = failed || (request.sequenceTag == 4 && request.sessionTag == 77);
    EXPECT_TRUE(failed) << "the set whose write failed was not answered as failed";
}

// One write is on its way at a time: a pass whose write finds the one before
// still on its way leaves it in the queue and goes on, and the passes behind
// it add to it; the end of the write before wakes the device thread, whose
// next pass sends what waited in one write. Each set is answered once its own
// write is taken.
TEST_F(DeviceLoopTest, WritesThatFindTheWriteBeforeOnItsWayWaitInTheQueueAndGoOutTogetherWhenItEnds) {
    startWithDesignRunning();
    test::drainRecords(*impl().outputFifo());
    findRawEndpoints();
    std::mutex mutex;
    std::vector<uint16_t> answered;
    registry.setDirectReplyDeliverer([&](const Endpoint&, const uint8_t* record, uint32_t) {
        std::lock_guard<std::mutex> lock(mutex);
        answered.push_back(getValueRecordHeader(record).sequenceTag);
        return true;
    });
    const auto answers = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return answered;
    };
    // The register writes of the sets (one word at 0x1000 each) in a transfer.
    const auto setsIn = [](const std::vector<uint8_t>& transfer) {
        std::size_t sets = 0;
        for (std::size_t i = 0; i + 12 <= transfer.size(); ++i)
            if (le::get16(&transfer[i]) == 0x5A47 && le::get32(&transfer[i + 4]) == (4u | 1u) &&
                le::get32(&transfer[i + 8]) == 0x1000)
                ++sets;
        return sets;
    };
    postSet(1, rawWrite);
    instrument->device->pushWrite(Reply{0, Completion::never, {}});
    impl().run();
    const std::size_t writesBefore = instrument->device->writes().size();
    ASSERT_GT(writesBefore, 0u);
    const uint32_t firstLength = uint32_t(instrument->device->writes().back().size());
    EXPECT_EQ(setsIn(instrument->device->writes().back()), 1u);
    // Two more passes while that write is on its way: neither waits for it.
    std::future<void> passes = std::async(std::launch::async, [&] {
        for (uint16_t sequence : {2, 3}) {
            postSet(sequence, rawWrite);
            impl().run();
        }
    });
    const bool waited = passes.wait_for(kPassEnds) != std::future_status::ready;
    EXPECT_FALSE(waited) << "a pass waited for the write before its own";
    EXPECT_EQ(instrument->device->writes().size(), writesBefore);
    EXPECT_TRUE(answers().empty()) << "answered before the instrument took the write";
    EXPECT_TRUE(instrument->device->completeRunning(0, firstLength));
    passes.get();
    EXPECT_EQ(answers(), std::vector<uint16_t>{1});
    impl().run();
    const std::vector<std::vector<uint8_t>> writes = instrument->device->writes();
    ASSERT_EQ(writes.size(), writesBefore + 1) << "what waited did not go out in one write";
    EXPECT_EQ(setsIn(writes.back()), 2u);
    EXPECT_EQ(answers(), (std::vector<uint16_t>{1, 2, 3}));
    registry.setDirectReplyDeliverer(nullptr);
}

// While the thread that completed a write hands its answers over, the device
// thread starts the write that waited for it, and the answers of that write
// follow the ones being handed over, never passing them.
TEST_F(DeviceLoopTest, TheWriteThatWaitedStartsWhileTheAnswersOfTheOneBeforeAreHandedOver) {
    startWithDesignRunning();
    test::drainRecords(*impl().outputFifo());
    findRawEndpoints();
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false, handing = false;
    std::vector<uint16_t> answered;
    const auto releaseHandOver = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        changed.notify_all();
    };
    registry.setDirectReplyDeliverer([&](const Endpoint&, const uint8_t* record, uint32_t) {
        std::unique_lock<std::mutex> lock(mutex);
        const uint16_t sequence = getValueRecordHeader(record).sequenceTag;
        if (sequence == 1) {
            // The first answer's session takes its time: until the test lets
            // it go, however long a pass that waits for it would wait.
            handing = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        }
        answered.push_back(sequence);
        return true;
    });
    postSet(1, rawWrite);
    instrument->device->pushWrite(Reply{0, Completion::never, {}});
    impl().run();
    postSet(2, rawWrite);
    instrument->device->pushWrite(Reply{0, Completion::never, {}});
    impl().run();  // its write waits for the first
    const std::size_t writesBefore = instrument->device->writes().size();
    std::future<bool> completing =
        std::async(std::launch::async, [&] { return instrument->device->completeRunning(0, 16); });
    std::future<void> pass;
    // Let go on every way out, before the threads are waited for.
    const std::shared_ptr<void> released(nullptr, [&](void*) { releaseHandOver(); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return handing; }));
    }
    pass = std::async(std::launch::async, [&] { impl().run(); });
    EXPECT_EQ(pass.wait_for(kPassEnds), std::future_status::ready)
        << "the pass waited for the answers being handed over";
    EXPECT_EQ(instrument->device->writes().size(), writesBefore + 1) << "the write that waited did not start";
    releaseHandOver();
    EXPECT_TRUE(completing.get());
    pass.get();
    EXPECT_TRUE(instrument->device->completeRunning(0, 16));
    impl().run();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(answered, (std::vector<uint16_t>{1, 2}));
    registry.setDirectReplyDeliverer(nullptr);
}

// While a set's write is on its way to the instrument, a read of the value
// the server holds is answered at once with the value the instrument holds:
// the one before the set for the node being set, the current one for another
// node. Once the instrument took the write, the read sees the new value.
TEST_F(DeviceLoopTest, AHeldValueReadWhileASetWaitsForItsWriteGetsTheValueTheInstrumentHolds) {
    startWithDesignRunning();
    test::drainRecords(*impl().outputFifo());
    findRawEndpoints();
    familyDataOf(state());  // the group records a read must not be the first to make
    const DispatcherTree::DirectRead read = impl().directRead();
    // The value a read at once answers, with the reader's tags; nullopt when
    // the read is left to the device thread.
    const auto readNow = [&](int32_t endpoint, bool receivesPushes = true) -> std::optional<int64_t> {
        std::vector<uint8_t> reply;
        if (!read(900, 78, endpoint, receivesPushes,
                  [&](const uint8_t* r, uint32_t length) { reply.assign(r, r + length); }))
            return std::nullopt;
        ValueRecordView view;
        EXPECT_TRUE(parseValueRecord(reply.data(), uint32_t(reply.size()), view));
        EXPECT_EQ(view.header.sequenceTag, 900);
        EXPECT_EQ(view.header.sessionTag, 78);
        EXPECT_EQ(view.header.flags, VALUE_FLAG_REPLY_ONLY);
        return view.asInteger();
    };
    std::atomic<uint32_t> answers{0};
    registry.setDirectReplyDeliverer([&](const Endpoint&, const uint8_t*, uint32_t) {
        answers.fetch_add(1);
        return true;
    });
    const std::optional<int64_t> address = readNow(rawAddress);
    ASSERT_TRUE(address);
    const int32_t other = state().statsEPIds[STATS_TEMPERATURE];
    const std::optional<int64_t> otherValue = readNow(other);
    ASSERT_TRUE(otherValue);

    postSet(1, rawWrite);
    postSet(2, rawAddress, *address + 0x40);
    instrument->device->pushWrite(Reply{0, Completion::never, {}});
    impl().run();
    ASSERT_EQ(answers.load(), 0u) << "answered before the instrument took the write";
    EXPECT_EQ(readNow(rawAddress), address) << "not answered at once with the value the instrument holds";
    EXPECT_EQ(readNow(other), otherValue);
    // The device thread busy meanwhile, the state lock held longer than a
    // read looks for it: the read waits for the lock rather than going behind
    // the device thread's requests.
    for (const int32_t endpoint : {rawAddress, other}) {
        WriterFirstMutex& stateLock = impl().stateLockForTest();
        stateLock.lock();
        std::atomic<pid_t> reader{0};
        std::future<std::optional<int64_t>> reading = std::async(std::launch::async, [&, endpoint] {
            reader.store(test::currentThreadId());
            return readNow(endpoint);
        });
        // The read has ended, or sleeps: on the lock, once its short look
        // for it is over.
        EXPECT_TRUE(test::waitUntil([&] {
            return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
                   (reader.load() != 0 && test::threadSleeps(reader.load()));
        }));
        const bool waited = reading.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
        stateLock.unlock();
        EXPECT_TRUE(waited) << "endpoint " << endpoint << ": the read did not wait for the state lock";
        EXPECT_EQ(reading.get(), endpoint == other ? otherValue : address);
    }
    // A change made before the set is not delivered yet, which a
    // subscriber's answer must not pass: the read is answered at once all the
    // same, its reply going into the output FIFO behind the change, for the
    // dispatcher to hand over in its turn.
    {
        ValueRecordHeader change;
        change.endpointId = uint32_t(other);
        change.kind = DATATYPE_GETVALUE;
        putHeaderRecord(impl().outputFifo(), change);
    }
    bool handedStraight = false;
    EXPECT_TRUE(read(904, 78, other, true, [&](const uint8_t*, uint32_t) { handedStraight = true; }))
        << "a subscriber's read was left to the device thread";
    EXPECT_FALSE(handedStraight) << "a read at once passed a change not delivered yet";
    // A session that subscribes to nothing gets no push to pass: answered straight away.
    EXPECT_EQ(readNow(other, false), otherValue);
    EXPECT_EQ(readNow(rawAddress, false), address);
    postGet(901, rawAddress, 78);
    postGet(902, other, 78);
    postGet(3, rawAddress);  // the setting session reads its own write
    impl().run();
    std::vector<std::pair<uint16_t, int64_t>> replies;
    bool changeFirst = false;
    for (const std::vector<uint8_t>& record : test::drainRecords(*impl().outputFifo())) {
        ValueRecordView view;
        ASSERT_TRUE(parseValueRecord(record.data(), uint32_t(record.size()), view));
        if (view.header.sessionTag == 78) replies.emplace_back(view.header.sequenceTag, view.asInteger());
        if (view.header.kind == DATATYPE_GETVALUE) changeFirst = replies.empty();
        EXPECT_NE(view.header.sessionTag, 77) << "the setting session's read passed its set";
    }
    EXPECT_TRUE(changeFirst) << "the subscriber's answer went ahead of the change";
    EXPECT_EQ(replies,
              (std::vector<std::pair<uint16_t, int64_t>>{{904, *otherValue}, {901, *address}, {902, *otherValue}}))
        << "the reads waited for another session's set";

    EXPECT_TRUE(instrument->device->completeRunning(0, 24));
    EXPECT_EQ(answers.load(), 3u);
    EXPECT_EQ(readNow(rawAddress), *address + 0x40);
    registry.setDirectReplyDeliverer(nullptr);
}

// Reads of a session that subscribes to nothing answer a copy of the reply
// made under the state lock for as long as the device thread has not been in
// since: never while it holds the lock, and never a value it has changed.
TEST_F(DeviceLoopTest, AReadAnswersACopyOfTheReplyOnlyWhileTheDeviceThreadHasNotBeenInSince) {
    startWithDesignRunning();
    test::drainRecords(*impl().outputFifo());
    findRawEndpoints();
    familyDataOf(state());
    const DispatcherTree::DirectRead read = impl().directRead();
    const auto readNow = [&]() -> std::optional<int64_t> {
        std::optional<int64_t> value;
        if (!read(900, 78, rawAddress, false, [&](const uint8_t* record, uint32_t length) {
                ValueRecordView view;
                if (parseValueRecord(record, length, view) && view.header.sequenceTag == 900 &&
                    view.header.sessionTag == 78)
                    value = view.asInteger();
            }))
            return std::nullopt;
        return value;
    };
    const std::optional<int64_t> first = readNow();
    ASSERT_TRUE(first);
    EXPECT_EQ(readNow(), first);
    // The device thread in: the read waits for it rather than answer the copy.
    WriterFirstMutex& stateLock = impl().stateLockForTest();
    stateLock.lock();
    std::future<std::optional<int64_t>> reading = std::async(std::launch::async, readNow);
    const bool waited = reading.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
    stateLock.unlock();
    EXPECT_TRUE(waited) << "a copy was answered while the device thread held the state";
    EXPECT_EQ(reading.get(), first);
    // A value the device thread changed, its write not taken yet: the value
    // before, answered again from its copy; once the instrument has taken
    // the write (the hold changes, the device thread not in), the new one.
    registry.setDirectReplyDeliverer([](const Endpoint&, const uint8_t*, uint32_t) { return true; });
    postSet(1, rawWrite);
    postSet(2, rawAddress, *first + 0x40);
    instrument->device->pushWrite(Reply{0, Completion::never, {}});
    impl().run();
    EXPECT_EQ(readNow(), first);
    EXPECT_EQ(readNow(), first);
    EXPECT_TRUE(instrument->device->completeRunning(0, 24));
    EXPECT_EQ(readNow(), *first + 0x40);
    EXPECT_EQ(readNow(), *first + 0x40);
    registry.setDirectReplyDeliverer(nullptr);
}

// A subscriber's read never shows a value whose push has not reached it yet:
// while the answer of a confirmed change is being handed over (its push to
// follow), neither that change's value nor the value before a later set is
// the answer, but the one before the change, at once.
TEST_F(DeviceLoopTest, AHeldValueReadDoesNotPassThePushOfAChangeWhoseAnswerIsBeingHandedOver) {
    startWithDesignRunning();
    test::drainRecords(*impl().outputFifo());
    findRawEndpoints();
    familyDataOf(state());
    const DispatcherTree::DirectRead read = impl().directRead();
    // The value a subscriber's read answers at once; nullopt when it is left
    // to the device thread.
    const auto readAtOnce = [&]() -> std::optional<int64_t> {
        std::optional<int64_t> value;
        if (!read(900, 78, rawAddress, true, [&](const uint8_t* record, uint32_t length) {
                ValueRecordView view;
                if (parseValueRecord(record, length, view)) value = view.asInteger();
            }))
            return std::nullopt;
        EXPECT_TRUE(value) << "answered, but not straight away";
        return value;
    };
    const std::optional<int64_t> initial = readAtOnce();
    ASSERT_TRUE(initial);
    ASSERT_NE(*initial, 0x40);
    // Another session subscribes to the address: a change of it is pushed.
    const std::shared_ptr<Endpoint> address = DispatcherTreeFindEndpoint(*state().tree, rawAddress);
    ASSERT_TRUE(address);
    address->subscriberCount.store(1);
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false, handing = false;
    const auto releaseHandOver = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        changed.notify_all();
    };
    // The hand-over lasts until the test lets it go, however late a loaded
    // machine runs the read below.
    registry.setDirectReplyDeliverer([&](const Endpoint&, const uint8_t*, uint32_t) {
        std::unique_lock<std::mutex> lock(mutex);
        handing = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return true;
    });
    postSet(1, rawWrite);
    postSet(2, rawAddress, 0x40);
    instrument->device->pushWrite(Reply{0, Completion::never, {}});
    impl().run();
    postSet(3, rawWrite);
    postSet(4, rawAddress, 0x80);
    impl().run();  // waits for the first write, with the value before it: 0x40
    std::future<bool> completing =
        std::async(std::launch::async, [&] { return instrument->device->completeRunning(0, 28); });
    // Let go on every way out, before the thread is waited for.
    const std::shared_ptr<void> released(nullptr, [&](void*) { releaseHandOver(); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return handing; }));
    }
    // Answered at once with the value the subscriber was last pushed, the
    // one before the change to 0x40, not with 0x40 ahead of its push.
    EXPECT_EQ(readAtOnce(), initial) << "answered before the push of the change to 0x40, or not at once";
    // A session that subscribes to nothing is answered what the instrument
    // holds: 0x40, taken, and not yet 0x80.
    std::optional<int64_t> held;
    EXPECT_TRUE(read(901, 79, rawAddress, false, [&](const uint8_t* record, uint32_t length) {
        ValueRecordView view;
        if (parseValueRecord(record, length, view)) held = view.asInteger();
    }));
    EXPECT_EQ(held, 0x40);
    releaseHandOver();
    EXPECT_TRUE(completing.get());
    registry.setDirectReplyDeliverer(nullptr);
    address->subscriberCount.store(0);
}

// A session that subscribes while the answer of a confirmed change is being
// handed over, taken out when nobody subscribed, gets no push of it: its read
// is answered the value the instrument holds, not the one before the change.
TEST_F(DeviceLoopTest, AReadOfASubscriberThatCameWhileAnUnpushedChangeIsHandedOverGetsItsValue) {
    startWithDesignRunning();
    test::drainRecords(*impl().outputFifo());
    findRawEndpoints();
    familyDataOf(state());
    const DispatcherTree::DirectRead read = impl().directRead();
    const auto subscriberReads = [&]() -> std::optional<int64_t> {
        std::optional<int64_t> value;
        EXPECT_TRUE(read(900, 78, rawAddress, true, [&](const uint8_t* record, uint32_t length) {
            ValueRecordView view;
            if (parseValueRecord(record, length, view)) value = view.asInteger();
        })) << "a subscriber's read was left to the device thread";
        return value;
    };
    const std::optional<int64_t> initial = subscriberReads();
    ASSERT_TRUE(initial);
    ASSERT_NE(*initial, 0x40);
    const std::shared_ptr<Endpoint> address = DispatcherTreeFindEndpoint(*state().tree, rawAddress);
    ASSERT_TRUE(address);
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false, handing = false;
    registry.setDirectReplyDeliverer([&](const Endpoint&, const uint8_t*, uint32_t) {
        std::unique_lock<std::mutex> lock(mutex);
        handing = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        return true;
    });
    postSet(1, rawWrite);
    postSet(2, rawAddress, 0x40);
    instrument->device->pushWrite(Reply{0, Completion::never, {}});
    impl().run();
    std::future<bool> completing =
        std::async(std::launch::async, [&] { return instrument->device->completeRunning(0, 28); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return handing; }));
    }
    // Subscribes once the change was taken out without a push.
    address->subscriberCount.store(1);
    EXPECT_EQ(subscriberReads(), 0x40) << "answered the value before a change whose push will never come";
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    EXPECT_TRUE(completing.get());
    impl().run();
    for (const auto& record : test::drainRecords(*impl().outputFifo())) {
        ValueRecordView view;
        if (parseValueRecord(record.data(), uint32_t(record.size()), view)) {
            EXPECT_NE(view.header.endpointId, uint32_t(rawAddress)) << "a push of the change came after all";
        }
    }
    registry.setDirectReplyDeliverer(nullptr);
    address->subscriberCount.store(0);
}

// The device thread looks at the room for answers in the output FIFO without
// the state lock, while a subscriber's read may be writing its answer there
// behind a change: the FIFO's write side admits one of them at a time, and a
// read that met the look there would go behind the queue, or both would
// write at once.
TEST_F(DeviceLoopTest, ASubscribersReadQueuedBehindAChangeIsNotPutOffByTheDeviceThreadLookingAtTheRoom) {
    startWithDesignRunning();
    test::drainRecords(*impl().outputFifo());
    const int32_t endpoint = state().statsEPIds[STATS_BYTES_SENT];
    familyDataOf(state());
    const DispatcherTree::DirectRead read = impl().directRead();
    uint8_t change[kValueRecordHeaderSize];
    ValueRecordHeader header;
    header.endpointId = uint32_t(endpoint);
    header.kind = DATATYPE_DOUBLE;
    putValueRecordHeader(change, header);
    constexpr int kRounds = 100;
    constexpr int kReadsPerRound = 32;
    int leftToDeviceThread = 0;
    int answeredAhead = 0;
    for (int round = 0; round < kRounds; ++round) {
        {
            FifoWriter writer(*impl().outputFifo(), sizeof change);
            ASSERT_TRUE(writer.isValid());
            writer.commit(change, sizeof change);
        }
        std::atomic<bool> looking{false};
        std::atomic<bool> reading{true};
        test::JoinedThread deviceThread([&] {
            looking.store(true);
            while (reading.load()) impl().canQueueAnswersForTest();
        });
        ASSERT_TRUE(test::waitUntil([&] { return looking.load(); }));
        for (int i = 0; i < kReadsPerRound; ++i) {
            if (!read(uint16_t(i + 1), 78, endpoint, true, [&](const uint8_t*, uint32_t) { ++answeredAhead; }))
                ++leftToDeviceThread;
        }
        reading.store(false);
        deviceThread.join();
        const auto records = test::drainRecords(*impl().outputFifo());
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.size(), std::size_t(1 + kReadsPerRound - leftToDeviceThread));
    }
    EXPECT_EQ(leftToDeviceThread, 0) << "reads put behind the queue by the device thread's look at the room";
    EXPECT_EQ(answeredAhead, 0) << "answers that went ahead of the queued change";
}

TEST_F(DeviceLoopTest, AHeldValueReadThatFindsRequestsBeingTakenGetsInBetweenTwoOfThem) {
    // The read spins for the lock while the device thread lets it in: on one
    // CPU the spin would only keep the device thread from running.
    const std::vector<int> cpus = test::allowedCpus();
    if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
    startWithDesignRunning();
    test::drainRecords(*impl().outputFifo());
    const int32_t endpoint = state().statsEPIds[STATS_BYTES_SENT];
    const uint32_t batch = tarnix::impl::DeviceEncFX2Impl::kMaxRequestsPerPass;
    const auto postGets = [&](uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) postGet(uint16_t(i + 1), endpoint);
    };
    // The records that a device's groups make at their first use: this
    // device has no groups.
    familyDataOf(state());
    const DispatcherTree::DirectRead read = impl().directRead();
    // Spins until `done`, for at most a few seconds, keeping its CPU: neither
    // thread may sleep or give its CPU away (on a busy machine a yield hands
    // it to another program for milliseconds), or the read's look would be
    // over before the other thread sees it.
    const auto spinUntil = [](const std::atomic<bool>& done) {
        return platform::spinFor([&] { return done.load(); }, std::chrono::seconds(5));
    };
    const test::PinnedToCpu deviceCpu(cpus[0]);
    ASSERT_TRUE(deviceCpu.pinned());
    std::atomic<uint32_t> delivered{0};
    uint32_t deliveredBeforeTheRead = 0;
    // Rounds whose read came only after the batch, or went behind it.
    int afterTheBatch = 0, behind = 0;
    // The read is asked while the device thread hands over the first answer
    // of a batch, the state lock held, and looks for the lock only for
    // microseconds: a machine that holds up the device thread just then
    // makes it give up, one that holds up the read lets the batch end first.
    // Many batches give it its chance; a pass with a message each keeps the
    // device from taking the silence for a dead instrument.
    for (int round = 0; round < 200 && deliveredBeforeTheRead == 0; ++round) {
        // A change queued by an earlier pass (the statistics' tick, due
        // sooner on a slow machine) would send every read behind it.
        test::drainRecords(*impl().outputFifo());
        delivered.store(0);
        std::atomic<bool> batchRuns{false}, reading{false};
        registry.setDirectReplyDeliverer([&](const Endpoint&, const uint8_t*, uint32_t) {
            if (delivered.fetch_add(1) == 0) {
                batchRuns.store(true);
                EXPECT_TRUE(spinUntil(reading));
            }
            return true;
        });
        postGets(batch);
        deliver(messageRun(0x1000, 1));
        std::future<void> reader = std::async(std::launch::async, [&] {
            const test::PinnedToCpu readerCpu(cpus[1]);
            if (!spinUntil(batchRuns)) return;
            reading.store(true);
            uint32_t seen = 0;
            const bool atOnce = read(900, 78, endpoint, true, [&](const uint8_t*, uint32_t) { seen = delivered.load(); });
            if (atOnce && seen < batch) deliveredBeforeTheRead = seen;
            ++(atOnce ? afterTheBatch : behind);
        });
        impl().run();
        reader.get();
        registry.setDirectReplyDeliverer(nullptr);
        ASSERT_EQ(delivered.load(), batch);
    }
    EXPECT_GT(deliveredBeforeTheRead, 0u) << "the read never got in before the batch had ended (" << afterTheBatch
                                          << " rounds after it, " << behind << " behind it)";
}

TEST_F(DeviceLoopTest, ARequestWithoutAnswerIsAnsweredAsFailedAndWaitsWhileTheOutputFifoIsFull) {
    startWithDesignRunning();
    const std::shared_ptr<QVFifo> output = impl().outputFifo();
    test::drainRecords(*output);
    constexpr int32_t kNoSuchEndpoint = 999999;
    postGet(5, kNoSuchEndpoint);
    impl().run();
    auto answers = test::drainRecords(*output);
    ASSERT_EQ(answers.size(), 1u);
    const ValueRecordHeader failed = getValueRecordHeader(answers[0].data());
    EXPECT_EQ(failed.kind, DATATYPE_REQUEST_FAILED);
    EXPECT_EQ(failed.sequenceTag, 5);
    EXPECT_EQ(failed.sessionTag, 77);

    // With no room for its answer the request stays queued, and is answered
    // once room is made.
    for (;;) {
        QVFifo::DataAccessor<QVFifo::WriterPolicy> filler(output, 4096);
        if (!filler.isValid()) break;
        filler.commitAll();
    }
    postGet(6, kNoSuchEndpoint);
    impl().run();
    EXPECT_EQ(impl().requestFifo()->used(), 1u);
    output->reset();
    impl().run();
    EXPECT_EQ(impl().requestFifo()->used(), 0u);
    answers = test::drainRecords(*output);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(getValueRecordHeader(answers[0].data()).sequenceTag, 6);
}

TEST_F(DeviceLoopTest, ClientRequestsWaitForTheStartUpValuesAndForOneThatNeverComesOnlyAWhile) {
    startWithDesignRunning();
    // A start-up value that was asked for; its answer is still on its way.
    const int32_t id = state().statsEPIds[STATS_BYTES_SENT];
    EPNodePtr ep = DeviceStateEPNodesFind(state().epNodes, id);
    ASSERT_TRUE(ep);
    ep->requestData = [](DeviceAccess&, const EPNodePtr&, uint32_t) { return QV_STATUS(QV_NO_ERROR); };
    const std::shared_ptr<QVFifo> output = impl().outputFifo();
    const auto pass = [&] {
        deliver(messageRun(0x1000, 1));  // an instrument that answers, so that it counts as alive
        impl().run();
        // Nobody dispatches here: answers left in the output would hold the
        // requests back once they fill the owner's answer window.
        output->reset();
    };
    ASSERT_EQ(DeviceStateRequestEP(impl(), id), QV_NO_ERROR);
    postRequests(3);
    pass();
    pass();
    EXPECT_EQ(impl().requestFifo()->used(), 3u) << "taken before the start-up values were in";
    ASSERT_EQ(DeviceStateClearAwaiting(impl(), id), QV_NO_ERROR);
    pass();
    EXPECT_EQ(impl().requestFifo()->used(), 0u);

    ASSERT_EQ(DeviceStateRequestEP(impl(), id), QV_NO_ERROR);
    const auto start = std::chrono::steady_clock::now();
    pass();
    postRequests(3);
    EXPECT_TRUE(test::waitUntil(
        [&] {
            pass();
            return impl().requestFifo()->used() == 0;
        },
        impl::DeviceEncFX2Impl::kStartUpHoldLimit + std::chrono::seconds(5)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, impl::DeviceEncFX2Impl::kStartUpHoldLimit);
    EXPECT_TRUE(DeviceStateAwaitsInitialValues(impl()));
}

TEST_F(DeviceLoopTest, TheReadPhaseTakes500MessagesOrGivesWayToWaitingRequestsAfter50) {
    startWithDesignRunning();
    deliver(messageRun(0x2000, 600));
    uint64_t before = messagesRead();
    impl().run();
    EXPECT_EQ(messagesRead() - before, 500u);

    postRequests(51);  // one still waits during the read phase
    before = messagesRead();
    impl().run();
    EXPECT_EQ(messagesRead() - before, 50u);
    before = messagesRead();
    impl().run();
    EXPECT_EQ(messagesRead() - before, 50u);
}

TEST_F(DeviceLoopTest, AFeatureListStepEndsTheReadPhaseAtOnceSoThatItsRequestGoesOut) {
    startWithDesignRunning();
    // The aperture header: the tag, then the length of the list behind it.
    std::vector<uint8_t> header{'F', 'E', 'A', 'T', 'U', 'R', 'E', ' ', 0, 0, 0, 0};
    le::put32(&header[8], 100);
    std::vector<uint8_t> transfer = deviceMessage(kApertureAddress, header, 1);
    append(transfer, {0, 0});
    deliver(transfer);
    // After it the instrument stays quiet: reads end only when cancelled.
    instrument->device->setReadDefault(Reply{platform::usb::kErrorSemaphoreTimeout, Completion::never, {}});
    // A pass, on a thread of its own; whether it ended within `patience`,
    // before its reads were ended.
    const auto runPass = [&](std::chrono::seconds patience) {
        std::promise<void> passDone;
        std::future<void> passEnded = passDone.get_future();
        test::JoinedThread pass([&] {
            impl().run();
            passDone.set_value();
        });
        const bool endedEarly = passEnded.wait_for(patience) == std::future_status::ready;
        // Otherwise the reads are ended here; a pass that does not end even
        // then is reported before the join below waits for it.
        EXPECT_TRUE(test::waitUntil(
            [&] {
                if (passEnded.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) return true;
                instrument->device->completeRunning(platform::usb::kErrorSemaphoreTimeout, 0);
                return false;
            },
            std::chrono::seconds(30)))
            << "the pass did not end with its reads cancelled";
        pass.join();
        return endedEarly;
    };
    EXPECT_TRUE(runPass(kPassEnds)) << "the read phase waited for the instrument";
    EXPECT_EQ(messagesRead(), 2u);
    EXPECT_EQ(readRequestsSent(kApertureAddress, 12), 1u);
    // The next pass's write carries it; its read phase has nothing to end it.
    runPass(std::chrono::seconds(0));
    EXPECT_EQ(readRequestsSent(kApertureAddress, 112), 1u) << "the whole list is asked for next";
}

TEST_F(DeviceLoopTest, AnInvalidAddressEndsTheReadPhaseAndTheNextPassFetchesTheFeatureListAgain) {
    startWithDesignRunning();
    std::vector<uint8_t> transfer = deviceMessage(0x2000, pattern(4, 1), 1);
    append(transfer, deviceMessage(0x14000000, pattern(4, 2), 2));
    append(transfer, deviceMessage(0x13FFFFFC, pattern(4, 3), 3));
    append(transfer, {0, 0});
    deliver(transfer);
    test::LogCapture log;
    impl().run();
    EXPECT_TRUE(impl().gotBadMessage());
    EXPECT_EQ(messagesRead(), 1u + 2u) << "the read phase goes on after the invalid message";
    EXPECT_TRUE(log.contains(kAbout + "Got invalid address 0x14000000."));
    EXPECT_TRUE(log.contains(kAbout + "Resetting FX2 controller."));
    EXPECT_EQ(readRequestsSent(kApertureAddress, 12), 1u);

    impl().run();
    EXPECT_FALSE(impl().gotBadMessage());
    EXPECT_EQ(readRequestsSent(kApertureAddress, 12), 2u);
    EXPECT_EQ(messagesRead(), 4u) << "an address below 0x14000000 is dispatched";
}

TEST_F(DeviceLoopTest, EmptyPassesAreCountedNetOfPassesWithMessages) {
    startWithDesignRunning();
    for (int i = 0; i < 40; ++i) impl().run();
    EXPECT_EQ(impl().aliveCounter(), 40u);
    deliver(messageRun(0x2000, 1));
    impl().run();
    EXPECT_EQ(impl().aliveCounter(), 39u);
}

TEST_F(DeviceLoopTest, TheFiftySecondEmptyPassClearsThePipesAndEndsTheDevice) {
    startWithDesignRunning();
    test::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 51; ++i) ASSERT_NO_THROW(impl().run()) << "pass " << i + 1;
    EXPECT_EQ(impl().aliveCounter(), 51u);
    // Every empty pass warns, but at most five lines a second reach the log:
    // passes without their pause come far faster.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const std::size_t warnings = messagesStartingWith(log, kAbout + "Warning: Incrementing aliveCounter_i ...").size();
    EXPECT_GE(warnings, 5u);
    EXPECT_LE(warnings, 5u * std::size_t(seconds.count() + 1));
    try {
        impl().run();
        FAIL() << "the 52nd empty pass went on";
    } catch (const QVDeviceException& e) {
        EXPECT_STREQ(e.what(), "Device does no more receive write data.");
    }
    EXPECT_TRUE(log.contains(kAbout + "Warning: Clearing bulk pipes ... (51)"));
    const auto clears = instrument->device->controlCalls(platform::usb::kFnClearPipe);
    ASSERT_EQ(clears.size(), 2u);
    EXPECT_EQ(clears[0].input, std::vector<uint8_t>{0});
    EXPECT_EQ(clears[1].input, std::vector<uint8_t>{1});
}

TEST_F(DeviceLoopTest, AStalledWriteClearsThePipesAndEndsTheDevice) {
    startWithDesignRunning();
    instrument->device->pushWrite(Reply{platform::usb::kErrorSemaphoreTimeout, Completion::immediate, {}});
    test::LogCapture log;
    EXPECT_THROW(impl().run(), QVDeviceException);
    EXPECT_TRUE(log.contains(kAbout + "Warning: Clearing bulk pipes ..."));
    EXPECT_EQ(instrument->device->controlCalls(platform::usb::kFnClearPipe).size(), 2u);
}

TEST_F(DeviceLoopTest, SuppliesAndTemperatureAreReportedInVoltsAndUnscaled) {
    const uint16_t words[6] = {1200, 1800, 2500, 3300, 5000, 45};
    for (int i = 0; i < 6; ++i) le::put16(&instrument->registers[16 + 2 * i], words[i]);
    DeviceLoopTiming timing = fastTiming();
    timing.slowStatsPeriod = std::chrono::microseconds(0);
    impl().setLoopTimingForTest(timing);
    startWithDesignRunning();
    impl().run();
    EXPECT_DOUBLE_EQ(stat(STATS_SUPPLY_1V2), 1.2);
    EXPECT_DOUBLE_EQ(stat(STATS_SUPPLY_1V8), 1.8);
    EXPECT_DOUBLE_EQ(stat(STATS_SUPPLY_2V5), 2.5);
    EXPECT_DOUBLE_EQ(stat(STATS_SUPPLY_3V3), 3.3);
    EXPECT_DOUBLE_EQ(stat(STATS_SUPPLY_5V0), 5.0);
    EXPECT_DOUBLE_EQ(stat(STATS_TEMPERATURE), 45.0);
}

TEST_F(DeviceLoopTest, TransferStatisticsCountEveryWriteAndEveryReadByte) {
    DeviceLoopTiming timing = fastTiming();
    timing.fastStatsPeriod = std::chrono::microseconds(0);
    impl().setLoopTimingForTest(timing);
    startWithDesignRunning();
    deliver(messageRun(0x2000, 3));
    impl().run();
    // The pass wrote the 12-byte aperture request through the write buffer.
    EXPECT_EQ(stat(STATS_BYTES_SENT), 12.0);
    EXPECT_EQ(stat(STATS_BYTES_RECEIVED), double(impl().usb().readEngine().bytesConsumed()));
    EXPECT_EQ(stat(STATS_MEAN_MSG_COUNT), 3.0);
    EXPECT_EQ(stat(STATS_MEAN_POLL_COUNT), 1.0);
}

TEST_F(DeviceLoopTest, AByteCountDroppedForAFullOutputFifoIsReportedAtTheNextTick) {
    DeviceLoopTiming timing = fastTiming();
    timing.fastStatsPeriod = std::chrono::microseconds(0);
    impl().setLoopTimingForTest(timing);
    startWithDesignRunning();
    const std::shared_ptr<QVFifo> output = impl().outputFifo();
    for (uint32_t block : {4096u, 16u}) {
        for (;;) {
            QVFifo::DataAccessor<QVFifo::WriterPolicy> filler(output, block);
            if (!filler.isValid()) break;
            filler.commitAll();
        }
    }
    impl().run();  // sends the 12-byte aperture request; its report finds no room
    EXPECT_EQ(stat(STATS_BYTES_SENT), 0.0);
    output->reset();
    impl().run();  // nothing more sent: the count stands as it was dropped
    EXPECT_EQ(stat(STATS_BYTES_SENT), double(impl().usb().bytesSent()));
    EXPECT_GT(stat(STATS_BYTES_SENT), 0.0);
}

TEST_F(DeviceLoopTest, TheClassLogDumpsFlagsCountersAndTheMessageBuffer) {
    startWithDesignRunning();
    deliver(messageRun(0x2000, 1));
    impl().run();
    test::LogCapture log;
    impl().logClassData();
    const auto messages = log.messages();
    const std::vector<std::string> expected = {
        "-- Class Log Data Start -----------------------------",
        "Class name:    DeviceEncFX2",
        "Children:      0",
        "Flags: illgal: 0",
        "      stopped: 1",
        "      running: 1",
        "   programmed: 0",
        "   initalized: 0",
        " need program: 0",
        "Got bad msg:   0",
        "Device serial: 16909060",
        "Alive counter: 0",
    };
    ASSERT_GE(messages.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + expected.size()), expected);
    const auto dump = messagesStartingWith(log, "Msg buffer:    ");
    ASSERT_EQ(dump.size(), 1u);
    // The payload {0, 3, 6, 9} of the last message, then the zeroed rest.
    EXPECT_EQ(dump[0].substr(0, 40), "Msg buffer:    0100 0103 0106 0109 ff00 ");
    EXPECT_EQ(messages.back(), "-- Class Log Data End   -----------------------------");
}

}  // namespace
}  // namespace tarnix
