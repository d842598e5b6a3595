// A read's answer that takes long to build gives way to the host's next
// request: a control request or a cancel is answered at once, the read ends
// where its answer stood, and the next read goes on from there.
#include "AnswerFrames.h"
#include "SimHarness.h"
#include "StreamSource.h"
#include "platform/endian/ByteOrder.h"
#include "platform/usb/DriverCodes.h"
#include "platform/usb/SocketBackend.h"
#include "platform/usb/UsbErrors.h"
#include "platform/usb/WireProtocol.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnix {
namespace {

using namespace std::chrono_literals;
namespace usb = platform::usb;
namespace wire = platform::usb::wire;

constexpr uint32_t kAddress = 0x01002400;

// Numbered messages, one a millisecond: a machine too busy to build a large
// answer in good time. Due whenever `due` says so.
class SlowSource : public sim::StreamSource {
public:
    bool due() override { return dueNow; }
    void produce(sim::RegisterSpace&, const Send& send) override {
        started = true;
        for (;;) {
            // The slowness is what the test is about, not a wait.
            if (!fast) std::this_thread::sleep_for(1ms);
            uint8_t payload[4];
            le::put32(payload, next_);
            if (!send(kAddress, payload, sizeof payload)) return;
            ++next_;
        }
    }
    std::atomic<bool> dueNow{true};
    std::atomic<bool> started{false};
    std::atomic<bool> fast{false};

private:
    uint32_t next_ = 0;  // the instrument is held while it changes
};

using Answer = test::AnswerFrame;

// The numbers of the messages of one read's answer, which must be whole
// messages closed by the end word.
std::vector<uint32_t> numbersIn(const std::vector<uint8_t>& data) {
    std::vector<uint32_t> numbers;
    std::size_t p = 0;
    while (p + 2 <= data.size() && le::get16(&data[p]) == 0x5A47) {
        EXPECT_LE(p + 20, data.size()) << "a message cut short";
        if (p + 20 > data.size()) return numbers;
        EXPECT_EQ(le::get32(&data[p + 4]), 4u);
        EXPECT_EQ(le::get32(&data[p + 8]), kAddress);
        numbers.push_back(le::get32(&data[p + 12]));
        p += 20;
    }
    EXPECT_EQ(p + 2, data.size()) << "no end word after the last message";
    if (p + 2 <= data.size()) {
        EXPECT_EQ(le::get16(&data[p]), 0);
    }
    return numbers;
}

enum class BuiltBy { theHostsRead, theStreamsOwnCall };
enum class Waiting { control, cancel };

struct Case {
    const char* name;
    BuiltBy builtBy;
    Waiting waiting;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class GiveWayTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        sim::InstrumentConfig config;
        config.serial = 4321;
        config.fpgaRunning = true;
        simulator_ = std::make_unique<tarnix::testing::InProcessSim>(dir_, config);
        source_ = std::make_shared<SlowSource>();
        simulator_->instrument().addStreamSource(source_);
        host_ = usb::connectUnixSocket(simulator_->path());
        ASSERT_GE(host_, 0);
    }
    void TearDown() override {
        source_->fast = true;  // whatever is still being built ends at once
        if (building_.valid()) building_.get();
        ::close(host_);
        simulator_.reset();
    }

    void request(uint8_t type, uint32_t tag, const std::vector<uint8_t>& payload = {}) {
        uint8_t header[wire::kHeaderSize];
        wire::encodeHeader(header, wire::FrameHeader{type, tag, uint32_t(payload.size())});
        ASSERT_TRUE(wire::sendAll(host_, header, sizeof header, payload.data(), payload.size()));
    }
    void read(uint32_t tag, uint32_t maxBytes) {
        uint8_t most[4];
        le::put32(most, maxBytes);
        request(wire::kIn, tag, std::vector<uint8_t>(most, most + 4));
    }
    void control(uint32_t tag) {
        uint8_t code[4];
        le::put32(code, usb::controlCode(usb::kFnGetVersions));
        request(wire::kControl, tag, std::vector<uint8_t>(code, code + 4));
    }
    // The next answer, if one begins within `limit`.
    bool answer(Answer& out, std::chrono::milliseconds limit) {
        pollfd watched{host_, POLLIN, 0};
        return ::poll(&watched, 1, int(limit.count())) == 1 && test::readAnswerFrame(host_, out);
    }

    tarnix::testing::InstrumentDir dir_;
    std::unique_ptr<tarnix::testing::InProcessSim> simulator_;
    std::shared_ptr<SlowSource> source_;
    std::future<void> building_;
    int host_ = -1;
};

// Half a megabyte of these messages takes the slow source over 26 s; the
// request is answered within a few looks at the clock.
TEST_P(GiveWayTest, AHostRequestIsAnsweredWhileALongReadIsBuiltAndTheNextReadGoesOnWhereItEnded) {
    const Case& c = GetParam();
    constexpr uint32_t kLongRead = 512 * 1024;
    if (c.builtBy == BuiltBy::theStreamsOwnCall) {
        // The read waits with nothing due; then the stream's own call builds it.
        source_->dueNow = false;
        read(1, kLongRead);
        // Requests are taken in turn: once this one is answered, the read waits.
        control(9);
        Answer fence;
        ASSERT_TRUE(answer(fence, 5s));
        ASSERT_EQ(fence.tag, 9u);
        ASSERT_FALSE(source_->started) << "built with nothing due";
        source_->dueNow = true;
        building_ = std::async(std::launch::async, [this] { simulator_->instrument().dataDue(); });
    } else {
        read(1, kLongRead);
    }
    ASSERT_TRUE(test::waitUntil([&] { return source_->started.load(); }, 5s));

    if (c.waiting == Waiting::control) {
        control(2);
    } else {
        request(wire::kCancel, 1);
    }
    // The read's end, and the control request's answer.
    Answer readEnd, controlDone;
    const std::size_t wanted = c.waiting == Waiting::control ? 2 : 1;
    for (std::size_t got = 0; got < wanted;) {
        Answer next;
        ASSERT_TRUE(answer(next, 5s)) << "no answer within 5 s of the request";
        (next.tag == 1 ? readEnd : controlDone) = next;
        ++got;
    }

    // The read ended with the whole messages built so far: the cancel came
    // after its answer, which it finds nothing left to end.
    EXPECT_EQ(readEnd.type, wire::kInDone);
    EXPECT_EQ(readEnd.status, usb::kErrorSuccess);
    const std::vector<uint32_t> first = numbersIn(readEnd.data);
    ASSERT_FALSE(first.empty());
    EXPECT_LT(readEnd.data.size(), kLongRead / 2);
    for (std::size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], i);
    if (c.waiting == Waiting::control) {
        EXPECT_EQ(controlDone.type, wire::kControlDone);
        EXPECT_EQ(controlDone.status, usb::kErrorSuccess);
        EXPECT_EQ(controlDone.data.size(), usb::kControlAnswerSize);
    }

    // Nothing was lost: the next read starts at the message after the last.
    source_->fast = true;
    read(3, 200);
    Answer next;
    ASSERT_TRUE(answer(next, 5s));
    EXPECT_EQ(next.tag, 3u);
    const std::vector<uint32_t> more = numbersIn(next.data);
    ASSERT_FALSE(more.empty());
    EXPECT_EQ(more.front(), first.back() + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, GiveWayTest,
    ::testing::Values(Case{"HostsReadThenControl", BuiltBy::theHostsRead, Waiting::control},
                      Case{"HostsReadThenCancel", BuiltBy::theHostsRead, Waiting::cancel},
                      Case{"StreamsCallThenControl", BuiltBy::theStreamsOwnCall, Waiting::control},
                      Case{"StreamsCallThenCancel", BuiltBy::theStreamsOwnCall, Waiting::cancel}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnix
