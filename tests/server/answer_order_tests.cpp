// The order of a session's answers: answers that come out of order leave in
// the order of their requests, the session's own output waits behind the
// answers due, a large kept answer waits for the session thread, and an
// answer that does not come is given up, its late arrival dropped.
#include "core/fifo/RingFifo.h"
#include "server/session/AnswerOrder.h"
#include "server/session/ProtocolTable.h"
#include "support/JoinedThread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using Placed = AnswerOrder::Placed;

struct AnswerOrderFixture : ::testing::Test {
    std::shared_ptr<QVFifo> fifo = std::make_shared<RingFifo<1 << 20>>();
    SessionOutput output{fifo, 7};
    AnswerOrder order{output};

    void SetUp() override { order.setProtocol(std::make_shared<ProtocolHooks>()); }

    // What the output holds, taken out.
    std::string sent() {
        std::string text;
        FifoReader reader(*fifo, 0);
        if (reader.isValid()) {
            text.assign(reinterpret_cast<const char*>(reader.data()), reader.length());
            reader.commitAll();
        }
        return text;
    }
    // The session thread's own output: written at once when in turn.
    void own(const std::string& text) {
        if (order.placeOwn(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size())))
            output.writeImportantDeferred(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
    }
    static AnswerOrder::Encoder says(const std::string& text) {
        return [text](const ProtocolHooks&, uint16_t replyId, std::vector<uint8_t>& out) {
            const std::string line = text + "#" + std::to_string(replyId) + " ";
            out.insert(out.end(), line.begin(), line.end());
        };
    }
    // A request with `count` answers due from other threads.
    uint16_t request(uint16_t replyId, int32_t count) {
        return order.ticketFor(replyId, uint32_t(count));
    }
};

TEST_F(AnswerOrderFixture, AnswersThatComeOutOfOrderLeaveInTheOrderOfTheirRequests) {
    const uint16_t first = request(11, 1);
    own("error ");
    const uint16_t second = request(12, 2);
    own("listing ");
    EXPECT_EQ(order.answer(second, says("b")), Placed::Kept);
    EXPECT_EQ(order.answer(second, says("c")), Placed::Kept);
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(order.due(), 1u);
    // The first answer ends the wait: all that was kept follows it.
    EXPECT_EQ(order.answer(first, says("a")), Placed::InTurn);
    EXPECT_EQ(sent(), "a#11 error b#12 c#12 listing ");
    EXPECT_TRUE(order.settled());
    // In turn again, output goes out at once.
    const uint16_t third = request(13, 1);
    EXPECT_EQ(order.answer(third, says("d")), Placed::InTurn);
    own("end ");
    EXPECT_EQ(sent(), "d#13 end ");
}

// One request of four nodes: the first read at once, the second owed by an
// owner, the third and fourth answered by others before it.
TEST_F(AnswerOrderFixture, AnswersOfOneRequestPlacedBehindAnOwedOneLeaveInTheOrderOfItsNodes) {
    const uint16_t first = request(1, 4);
    // Nothing owed yet: the same ticket.
    EXPECT_EQ(order.placeBehindOwed(first, 4), first);
    EXPECT_EQ(order.answer(first, says("n0")), Placed::InTurn);
    // Node 1 is owed by an owner; nodes 2 and 3 go behind it.
    const uint16_t behind = order.placeBehindOwed(first, 2);
    EXPECT_NE(behind, first);
    EXPECT_EQ(order.answer(behind, says("n2")), Placed::Kept);
    EXPECT_EQ(order.placeBehindOwed(behind, 1), behind);
    EXPECT_EQ(order.answer(behind, says("n3")), Placed::Kept);
    own("next ");
    EXPECT_EQ(sent(), "n0#1 ");
    EXPECT_EQ(order.due(), 1u);
    EXPECT_EQ(order.answer(first, says("n1")), Placed::InTurn);
    EXPECT_EQ(sent(), "n1#1 n2#1 n3#1 next ");
    EXPECT_TRUE(order.settled());
}

TEST_F(AnswerOrderFixture, ALargeKeptAnswerWaitsForTheSessionThreadToMoveIt) {
    const uint16_t first = request(1, 1);
    const std::string large(AnswerOrder::kMovedByAnyThread + 1, 'x');
    own(large);
    EXPECT_EQ(order.answer(first, says("a")), Placed::InTurn);
    EXPECT_EQ(sent(), "a#1 ");
    EXPECT_TRUE(order.moveDue());
    EXPECT_FALSE(order.settled());
    std::string moved;
    order.moveInTurn([&](const uint8_t* data, uint32_t length) { moved.append(reinterpret_cast<const char*>(data), length); });
    EXPECT_EQ(moved, large);
    EXPECT_FALSE(order.moveDue());
    EXPECT_TRUE(order.settled());
}

TEST_F(AnswerOrderFixture, AnAnswerThatDoesNotComeIsGivenUpAndDroppedShouldItComeLate) {
    const uint16_t first = request(5, 2);
    own("after ");
    EXPECT_EQ(order.answer(first, says("a")), Placed::InTurn);
    const auto now = AnswerOrder::Clock::now();
    EXPECT_EQ(order.giveUpOverdue(now, 10s, says("failed")), 0u);
    EXPECT_EQ(order.giveUpOverdue(now + 11s, 10s, says("failed")), 1u);
    EXPECT_EQ(sent(), "a#5 failed#5 after ");
    EXPECT_EQ(order.answer(first, says("late")), Placed::Unknown);
    EXPECT_EQ(sent(), "");
    EXPECT_TRUE(order.settled());
}

TEST_F(AnswerOrderFixture, AnswersFromManyThreadsKeepTheOrderOfTheirRequests) {
    constexpr int kRequests = 2000;
    std::vector<uint16_t> tickets;
    std::string expected;
    for (int i = 0; i < kRequests; ++i) {
        tickets.push_back(request(uint16_t(i), 1));
        expected += "v#" + std::to_string(i) + " ";
    }
    // Odd and even requests are answered by two threads, each in its own order.
    std::vector<test::JoinedThread> answering;
    for (int parity = 0; parity < 2; ++parity) {
        answering.emplace_back([&, parity] {
            for (int i = kRequests - 1 - parity; i >= 0; i -= 2) order.answer(tickets[size_t(i)], says("v"));
        });
    }
    for (test::JoinedThread& t : answering) t.join();
    EXPECT_EQ(sent(), expected);
    EXPECT_TRUE(order.settled());
}

}  // namespace
}  // namespace tarnix
