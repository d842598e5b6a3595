// The simulator's side of one host connection: the order in which answers
// reach the host, over a socket pair whose host end the test reads.
#include "SimConnection.h"
#include "AnswerFrames.h"
#include "platform/endian/ByteOrder.h"
#include "platform/usb/UsbErrors.h"
#include "platform/usb/WireProtocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tarnix {
namespace {

using namespace std::chrono_literals;
namespace wire = platform::usb::wire;
using sim::SimConnection;

using Frame = test::AnswerFrame;

constexpr uint32_t kAborted = platform::usb::kErrorOperationAborted;

class SimConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        host_ = ends[0];
        // A frame that never comes fails the read instead of hanging the test.
        timeval limit{10, 0};
        ::setsockopt(host_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        connection_ = std::make_shared<SimConnection>(ends[1]);
    }
    void TearDown() override {
        connection_.reset();
        ::close(host_);
    }

    // Data whose every byte tells where it lies, so a frame cut or mixed
    // with another shows.
    static std::vector<uint8_t> numbered(std::size_t length, uint8_t seed) {
        std::vector<uint8_t> data(length);
        for (std::size_t i = 0; i < length; ++i) data[i] = uint8_t(seed + i * 7 + i / 251);
        return data;
    }
    bool hostReadable(std::chrono::milliseconds limit) {
        pollfd p{host_, POLLIN, 0};
        return ::poll(&p, 1, int(limit.count())) == 1;
    }
    // Reads `count` whole frames from the host end.
    std::vector<Frame> readFrames(std::size_t count) {
        std::vector<Frame> frames;
        for (Frame frame; frames.size() < count && test::readAnswerFrame(host_, frame);) frames.push_back(frame);
        return frames;
    }

    int host_ = -1;
    std::shared_ptr<SimConnection> connection_;
};

// While a large answer is being sent to a host that does not read yet, the
// answers made meanwhile wait; those that carry no IN data (a control answer,
// an OUT done, a cancelled read's end) go ahead of the IN data, in the order
// they were made, the IN data keeps its order, and every answer arrives whole.
// Their maker does not wait for the host: the thread that sends takes them.
TEST_F(SimConnectionTest, AnswersWithoutInDataGoAheadOfTheInDataWaitingToBeSentWhichKeepsItsOrder) {
    const std::vector<uint8_t> first = numbered(4 << 20, 1), second = numbered(100000, 2), third = numbered(50, 3),
                               fourth = numbered(3000, 4);
    connection_->answer(wire::kInDone, 1, 0, first.data(), first.size());
    std::future<void> sending = std::async(std::launch::async, [&] { connection_->send(); });
    // On every way out the host's end closes, which ends a sender still
    // waiting for the host to read.
    const std::shared_ptr<void> hostEnds(nullptr, [this](void*) { ::shutdown(host_, SHUT_RDWR); });
    // The first answer is on its way: more than the socket holds, so its
    // sender waits for the host.
    ASSERT_TRUE(hostReadable(10s));
    ASSERT_EQ(sending.wait_for(50ms), std::future_status::timeout) << "the socket took the whole answer at once";
    const uint8_t accepted[4] = {20, 0, 0, 0};
    connection_->answer(wire::kInDone, 2, 0, second.data(), second.size());
    connection_->answer(wire::kControlDone, 3, 0, third.data(), third.size());
    connection_->answer(wire::kInDone, 4, 0, fourth.data(), fourth.size());
    connection_->answer(wire::kOutDone, 5, 0, accepted, sizeof accepted);
    connection_->answer(wire::kInDone, 6, kAborted, nullptr, 0);
    connection_->send();
    // This thread is back while the host has still read nothing, and the
    // first answer still waits for it.
    EXPECT_EQ(sending.wait_for(0s), std::future_status::timeout) << "the answers' maker waited for the host";

    const std::vector<Frame> frames = readFrames(6);
    sending.get();
    ASSERT_EQ(frames.size(), 6u);
    std::vector<uint32_t> tags;
    for (const Frame& frame : frames) tags.push_back(frame.tag);
    EXPECT_EQ(tags, (std::vector<uint32_t>{1, 3, 5, 6, 2, 4}));
    EXPECT_EQ(frames[0].data, first);
    EXPECT_EQ(frames[1].type, wire::kControlDone);
    EXPECT_EQ(frames[1].data, third);
    EXPECT_EQ(frames[2].type, wire::kOutDone);
    EXPECT_EQ(le::get32(frames[2].data.data()), 20u);
    EXPECT_EQ(frames[3].type, wire::kInDone);
    EXPECT_EQ(frames[3].status, kAborted);
    EXPECT_TRUE(frames[3].data.empty());
    EXPECT_EQ(frames[4].data, second);
    EXPECT_EQ(frames[5].data, fourth);
}

// With nothing being sent, an answer goes out before send() returns.
TEST_F(SimConnectionTest, AnAnswerGoesOutAtOnceWhenNothingElseIsBeingSent) {
    const std::vector<uint8_t> data = numbered(64, 5);
    connection_->answer(wire::kInDone, 7, 0, data.data(), data.size());
    connection_->send();
    ASSERT_TRUE(hostReadable(0ms));
    const std::vector<Frame> frames = readFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].tag, 7u);
    EXPECT_EQ(frames[0].data, data);
}

}  // namespace
}  // namespace tarnix
