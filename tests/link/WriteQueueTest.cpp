/*
 * Tests the framing, state checks, batching and asynchronous flushing of IOLQ3_USBImpl's write
 * queue against FakeInstrument. Messages are queued with queueWriteBegin/queueWriteData or
 * queueRequestData, or raw bytes with appendWrite. The queue goes out with sendWriteQueue or
 * startWriteQueue. Tests compare the fake's recorded writes, bytesSent and the still unsent
 * currentWrite.
 */
#include "FakeInstrument.h"
#include "link/IOExceptions.h"
#include "support/JoinedThread.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnix {
namespace {

using testing::FakeInstrument;
using Bytes = std::vector<uint8_t>;

class WriteQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        usbImpl = fake.open();
        // Records from opening the device are dropped so only the test's own writes are seen.
        fake.device->clearRecords();
    }
    // Sends the queue and returns every write since the last call.
    std::vector<Bytes> sent() {
        // The flush comes first, so the writes returned include what it sent. Clearing afterwards
        // makes the next call return only newer writes.
        usbImpl->sendWriteQueue();
        auto writes = fake.device->writes();
        fake.device->clearRecords();
        return writes;
    }

    FakeInstrument fake;
    std::shared_ptr<impl::IOLQ3_USBImpl> usbImpl;
};

TEST_F(WriteQueueTest, WritesAndReadRequestsAreFramedByteForByte) {
    const Bytes payload = {1, 2, 3, 4, 5, 6, 7, 8};
    usbImpl->queueWriteBegin(0x1003, 8);
    usbImpl->queueWriteData(payload.data(), 3);
    usbImpl->queueWriteData(payload.data() + 3, 5);
    usbImpl->queueRequestData(0x08020000, 4);
    const auto writes = sent();
    ASSERT_EQ(writes.size(), 1u);
    // Each message is two marker bytes, two zeros and a little-endian 32-bit word, then the
    // address little-endian. The write's word is 9 for its 8 bytes, and its address appears as
    // 0x1000 although 0x1003 was given. The read request's word is 4 and no payload follows it.
    const Bytes expected = {0x47, 0x5A, 0, 0, 0x09, 0, 0, 0, 0x00, 0x10, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                            0x47, 0x5A, 0, 0, 0x04, 0, 0, 0, 0x00, 0x00, 0x02, 0x08};
    EXPECT_EQ(writes[0], expected);
    EXPECT_TRUE(sent().empty());  // nothing queued, nothing sent
}

TEST_F(WriteQueueTest, TheWriteStateGuardsTheMessage) {
    const Bytes payload(12, 0xAB);
    usbImpl->queueWriteBegin(0x2000, 8);
    // The 12 offered bytes complete the 8-byte message, and a second message is then opened.
    usbImpl->queueWriteData(payload.data(), 12);  // only the announced 8 are taken
    usbImpl->queueWriteBegin(0x2000, 4);
    const auto expectFailure = [](const std::function<void()>& call, const char* text) {
        try {
            call();
            ADD_FAILURE() << "accepted: " << text;
        } catch (const QVIOInternalException& e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    // While a message still waits for its 4 bytes, beginning another or queuing a request is
    // refused, and so is a null data pointer.
    expectFailure([&] { usbImpl->queueWriteBegin(0x3000, 4); }, "Wrong state of WR state engine during write begin.");
    expectFailure([&] { usbImpl->queueRequestData(0x3000, 4); },
                  "Wrong state of WR state engine during queing data request.");
    expectFailure([&] { usbImpl->queueWriteData(nullptr, 4); }, "Detected a NULL pointer during WR.");
    usbImpl->queueWriteData(payload.data(), 4);
    // Once the 4 bytes have completed the message, further data without a new begin is refused.
    expectFailure([&] { usbImpl->queueWriteData(payload.data(), 4); },
                  "Wrong state of WR state engine during queing write data.");
    const auto writes = sent();
    ASSERT_EQ(writes.size(), 1u);
    // Two 12-byte headers with 8 and 4 payload bytes: the refused calls added nothing.
    EXPECT_EQ(writes[0].size(), 12u + 8u + 12u + 4u);
}

TEST_F(WriteQueueTest, BatchingEdges) {
    const Bytes big(40000, 0x5C);
    usbImpl->appendWrite(big.data(), uint32_t(big.size()));
    auto writes = fake.device->writes();
    ASSERT_EQ(writes.size(), 1u);
    // A 40000-byte append sends 32768 bytes at once and keeps the remaining 7232 buffered until
    // the flush.
    EXPECT_EQ(writes[0].size(), 32768u);
    EXPECT_EQ(usbImpl->bytesSent(), 32768u);
    EXPECT_EQ(usbImpl->usbInterface().currentWrite().size(), 7232u);
    fake.device->clearRecords();
    writes = sent();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].size(), 7232u);
    EXPECT_EQ(usbImpl->bytesSent(), 40000u);

    // Exactly 16384 bytes fill the buffer without sending it. The next append of one byte sends
    // the 16384 and keeps that byte.
    usbImpl->appendWrite(big.data(), 16384);  // a full buffer waits for the next append or flush
    EXPECT_TRUE(fake.device->writes().empty());
    usbImpl->appendWrite(big.data(), 1);
    writes = fake.device->writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].size(), 16384u);
    EXPECT_EQ(usbImpl->usbInterface().currentWrite().size(), 1u);
    sent();

    // 16300 + 100 = 16400 bytes. The full 16384 go out and 16 stay buffered.
    usbImpl->appendWrite(big.data(), 16300);
    usbImpl->appendWrite(big.data(), 100);
    writes = fake.device->writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].size(), 16384u);
    EXPECT_EQ(usbImpl->usbInterface().currentWrite().size(), 16u);
    // Every completed write counts: the full buffers and the single byte sent in between.
    EXPECT_EQ(usbImpl->bytesSent(), 40000u + 16384u + 1u + 16384u);
}

TEST_F(WriteQueueTest, AWriteTimeOutWhilePayloadIsQueuedIsReportedAndTheQueueStartsAfresh) {
    const Bytes filler(16370, 0);
    // 16370 bytes plus the 12-byte header leave 2 bytes of room. The 8-byte payload crosses the
    // buffer's end and forces a write, which the fake fails at once with code 121.
    usbImpl->appendWrite(filler.data(), uint32_t(filler.size()));
    usbImpl->queueWriteBegin(0x4000, 8);
    fake.device->pushWrite({121, platform::usb::FakeDevice::Completion::immediate, {}});
    const Bytes payload(8, 1);
    EXPECT_THROW(usbImpl->queueWriteData(payload.data(), 8), QVIOTimeoutException);
    // After the failure the queue is empty and accepts a new begin, with no half-written message
    // left over.
    EXPECT_TRUE(usbImpl->writeQueueEmpty());
    EXPECT_NO_THROW(usbImpl->queueWriteBegin(0x4000, 4));
}

TEST_F(WriteQueueTest, FlushTimeOutsPassThrough) {
    usbImpl->queueRequestData(0x1000, 4);
    // Here the failing write stays pending rather than failing at once, and sendWriteQueue still
    // turns it into a timeout exception.
    fake.device->pushWrite({121, platform::usb::FakeDevice::Completion::pending, {}});
    try {
        usbImpl->sendWriteQueue();
        FAIL();
    } catch (const QVIOTimeoutException& e) {
        EXPECT_STREQ(e.what(), "Write timeout during waitAsync().");
    }
}

// The queue sent without waiting: its end is heard once, where the transfer
// completes (on this thread when it completes at once), and the next send
// waits for it; a failure is heard and thrown by the next look at it.
TEST_F(WriteQueueTest, AQueueSentWithoutWaitingHearsTheEndOfItsTransferOnceWhereItCompletes) {
    using Completion = platform::usb::FakeDevice::Completion;
    // Records how often the end callback ran, what it reported and which thread ran it.
    struct Heard {
        int count = 0;
        bool taken = false;
        std::thread::id on;
    };
    const auto start = [&](Heard& heard) {
        return usbImpl->startWriteQueue([&heard](bool taken) {
            ++heard.count;
            heard.taken = taken;
            heard.on = std::this_thread::get_id();
        });
    };
    Heard empty;
    // An empty queue starts no transfer, so startWriteQueue returns false and the callback never
    // runs.
    EXPECT_FALSE(start(empty));
    EXPECT_EQ(empty.count, 0);

    Heard atOnce;
    usbImpl->queueRequestData(0x1000, 4);
    // A transfer that completes at once runs the callback inside startWriteQueue on this thread
    // and adds its 12 bytes.
    EXPECT_TRUE(start(atOnce));
    EXPECT_EQ(atOnce.count, 1);
    EXPECT_TRUE(atOnce.taken);
    EXPECT_EQ(atOnce.on, std::this_thread::get_id());
    EXPECT_EQ(usbImpl->bytesSent(), 12u);

    for (const uint32_t error : {platform::usb::kErrorSuccess, platform::usb::kErrorSemaphoreTimeout}) {
        SCOPED_TRACE(error);
        Heard later;
        usbImpl->queueRequestData(0x1000, 4);
        // For both codes the transfer never completes by itself: the callback must wait and
        // finishEndedWrite must not throw while it runs.
        fake.device->pushWrite({error, Completion::never, {}});
        EXPECT_TRUE(start(later));
        EXPECT_EQ(later.count, 0);
        EXPECT_NO_THROW(usbImpl->finishEndedWrite());
        // Completing the transfer from another thread runs the callback there. Only success
        // reports taken.
        test::JoinedThread completer([&] { EXPECT_TRUE(fake.device->completeRunning(error, error ? 0 : 12)); });
        const std::thread::id completerId = completer.get_id();
        completer.join();
        EXPECT_EQ(later.count, 1);
        EXPECT_EQ(later.taken, error == platform::usb::kErrorSuccess);
        EXPECT_EQ(later.on, completerId);
        if (error == platform::usb::kErrorSuccess) {
            EXPECT_NO_THROW(usbImpl->finishEndedWrite());
        } else {
            // A failed transfer is thrown from the first finishEndedWrite after it ended.
            EXPECT_THROW(usbImpl->finishEndedWrite(), QVIOTimeoutException);
        }
    }
    // Only the two successful 12-byte transfers count, and the failed one does not.
    EXPECT_EQ(usbImpl->bytesSent(), 24u);

    // One that fails to start is thrown and never heard.
    Heard failed;
    usbImpl->queueRequestData(0x1000, 4);
    fake.device->pushWrite({platform::usb::kErrorSemaphoreTimeout, Completion::immediate, {}});
    // A transfer that fails on starting throws from startWriteQueue itself and never runs the
    // callback.
    EXPECT_THROW(start(failed), QVIOTimeoutException);
    EXPECT_EQ(failed.count, 0);
}

}  // namespace
}  // namespace tarnix
