// How the simulator takes the host's frames off a connection: whole and in
// order however the bytes arrive, and without being woken by the host
// reading the simulator's answers.
#include "FrameReader.h"
#include "platform/usb/WireProtocol.h"
#include "support/JoinedThread.h"
#include "support/SocketPair.h"
#include "support/ThreadState.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace tarnix {
namespace {

namespace wire = platform::usb::wire;
using sim::FrameReader;

struct Frame {
    uint8_t type;
    uint32_t tag;
    std::vector<uint8_t> payload;
};

std::vector<uint8_t> encoded(const Frame& frame) {
    std::vector<uint8_t> bytes(wire::kHeaderSize);
    wire::encodeHeader(bytes.data(), wire::FrameHeader{frame.type, frame.tag, uint32_t(frame.payload.size())});
    bytes.insert(bytes.end(), frame.payload.begin(), frame.payload.end());
    return bytes;
}

std::vector<uint8_t> numbered(std::size_t length, uint8_t seed) {
    std::vector<uint8_t> data(length);
    for (std::size_t i = 0; i < length; ++i) data[i] = uint8_t(seed + i * 7 + i / 251);
    return data;
}

// Sends `bytes` in pieces of `piece` bytes (0: at once), from a thread of its
// own, so that a payload beyond the socket's buffer flows while it is read.
std::future<void> sendInPieces(int fd, std::vector<uint8_t> bytes, std::size_t piece) {
    return std::async(std::launch::async, [fd, bytes = std::move(bytes), piece] {
        const std::size_t step = piece == 0 ? bytes.size() : piece;
        for (std::size_t at = 0; at < bytes.size(); at += step)
            ASSERT_TRUE(wire::sendAll(fd, bytes.data() + at, std::min(step, bytes.size() - at)));
    });
}

TEST(FrameReaderTest, FramesComeWholeAndInOrderHoweverTheBytesArrive) {
    const std::vector<Frame> frames{{wire::kCancel, 1, {}},
                                    {wire::kOut, 2, numbered(37, 3)},
                                    {wire::kOut, 3, numbered(3 * FrameReader::kChunk + 5, 9)},
                                    {wire::kIn, 4, numbered(4, 1)}};
    struct Case {
        std::size_t piece;  // 0: all at once
        std::size_t frames;
    };
    // Byte by byte only the small frames: a syscall per byte costs.
    for (const Case c : {Case{1, 2}, Case{7, 4}, Case{4093, 4}, Case{0, 4}}) {
        SCOPED_TRACE("pieces of " + std::to_string(c.piece));
        test::SocketPair pair;  // the host's end, the instrument's
        std::vector<uint8_t> stream;
        for (std::size_t i = 0; i < c.frames; ++i) {
            const std::vector<uint8_t> bytes = encoded(frames[i]);
            stream.insert(stream.end(), bytes.begin(), bytes.end());
        }
        std::future<void> sent = sendInPieces(pair.first.get(), stream, c.piece);
        // On every way out the instrument's end closes, which ends a sender
        // still blocked on a full socket.
        const std::shared_ptr<void> instrumentEnds(nullptr,
                                                   [&pair](void*) { ::shutdown(pair.second.get(), SHUT_RDWR); });
        FrameReader reader(pair.second.get());
        for (std::size_t i = 0; i < c.frames; ++i) {
            wire::FrameHeader header;
            std::vector<uint8_t> payload{0xEE};
            ASSERT_TRUE(reader.next(header, payload));
            EXPECT_EQ(header.type, frames[i].type);
            EXPECT_EQ(header.tag, frames[i].tag);
            EXPECT_EQ(payload, frames[i].payload);
        }
        sent.get();
        pair.first.close();
        wire::FrameHeader header;
        std::vector<uint8_t> payload;
        EXPECT_FALSE(reader.next(header, payload));
    }
}

TEST(FrameReaderTest, AHostGoneWithinAFrameOrAnnouncingTooMuchEndsTheConnection) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> tooLarge(wire::kHeaderSize);
    wire::encodeHeader(tooLarge.data(), wire::FrameHeader{wire::kOut, 1, wire::kMaxPayload + 1});
    std::vector<uint8_t> cutPayload = encoded(Frame{wire::kOut, 1, numbered(100, 0)});
    cutPayload.resize(cutPayload.size() - 1);
    const std::vector<Case> cases{{"a header cut", std::vector<uint8_t>(wire::kHeaderSize - 1, 0)},
                                  {"a payload cut", cutPayload},
                                  {"a payload beyond the limit", tooLarge}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::SocketPair pair;  // the host's end, the instrument's
        ASSERT_TRUE(wire::sendAll(pair.first.get(), c.bytes.data(), c.bytes.size()));
        ::shutdown(pair.first.get(), SHUT_WR);
        FrameReader reader(pair.second.get());
        wire::FrameHeader header;
        std::vector<uint8_t> payload;
        EXPECT_FALSE(reader.next(header, payload));
    }
}

TEST(FrameReaderTest, TheHostReadingAnswersDoesNotWakeTheReader) {
    test::SocketPair pair;  // the host's end, the instrument's
    const int host = pair.first.get(), instrument = pair.second.get();
    std::atomic<pid_t> readerTid{0};
    bool readLast = false;
    test::JoinedThread reading([&] {
        readerTid = test::currentThreadId();
        FrameReader reader(instrument);
        wire::FrameHeader header;
        std::vector<uint8_t> payload;
        readLast = reader.next(header, payload) && header.tag == 99;
    });
    // On every way out the host stops sending, which ends a reader still
    // waiting for a frame.
    const std::shared_ptr<void> hostEnds(nullptr, [host](void*) { ::shutdown(host, SHUT_WR); });
    // Each read is made while the reader sleeps, so that each could wake it.
    const auto waitForSleep = [&] {
        return test::waitUntil([&] { return readerTid != 0 && test::threadSleeps(readerTid); });
    };
    ASSERT_TRUE(waitForSleep()) << "the reader never waited";
    const long before = test::sleepsOf(readerTid);
    // Answers go out on the instrument's side of the socket while the reader
    // waits for the host; the host reads each one.
    constexpr int kAnswers = 200;
    const std::vector<uint8_t> answer = encoded(Frame{wire::kInDone, 1, numbered(64, 5)});
    for (int i = 0; i < kAnswers; ++i) {
        ASSERT_TRUE(wire::sendAll(instrument, answer.data(), answer.size()));
        std::vector<uint8_t> received(answer.size());
        ASSERT_TRUE(waitForSleep()) << "the reader did not wait again";
        ASSERT_TRUE(wire::recvAll(host, received.data(), received.size()));
    }
    const long woken = test::sleepsOf(readerTid) - before;
    const std::vector<uint8_t> last = encoded(Frame{wire::kCancel, 99, {}});
    ASSERT_TRUE(wire::sendAll(host, last.data(), last.size()));
    reading.join();
    EXPECT_TRUE(readLast);
    // A reader asleep in recv is woken by every one of those reads.
    EXPECT_LT(woken, kAnswers / 10) << "the reader was woken " << woken << " times by " << kAnswers << " reads";
}

}  // namespace
}  // namespace tarnix
