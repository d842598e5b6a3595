// The binary protocol on a session: message assembly, the replies it writes
// and the requests it posts into a device tree.
#include "BinaryTestSupport.h"
#include "TextTestSupport.h"
#include "core/DataTypes.h"
#include "core/LogCapture.h"
#include "core/ValueRecord.h"
#include "core/fifo/BufferFifo.h"
#include "core/tree/TreeNotices.h"
#include "core/tree/TreeTestSupport.h"
#include "server/binary/IFaceDataBinary.h"
#include "support/JoinedThread.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnix {
namespace {

using test::Bytes;
using test::hex;
using test::message;
using test::pathBody;

// The device number the test tree is registered under, which is why every request path below
// starts with /dev1234.
constexpr uint32_t kSerial = 1234;
// A child name longer than a listing entry takes: with flags 0 the listing expects it cut to 127
// characters, and with flags 2 it expects no entry at all.
const std::string kLongName(130, 'L');

// The demo device (DEMODS/0..3/{TIMECONSTANT,RATE,SAMPLE}, SIGINS/0/RANGE)
// with settings on RATE, HIDE whose two children are hidden from listings
// (the first has a visible child), and a node with a 130-character name.
void buildDevice(const DispatcherTreeLock& lock) {
    test::buildDemoDevice(lock);
    // childAt(0) is DEMODS and each demodulator's childAt(1) is RATE, so exactly the four RATE
    // nodes carry "setting"; the listing with flags 9 returns those four and nothing else.
    for (const TreeNode::Ptr& demod : lock.getNode()->childAt(0)->children())
        demod->childAt(1)->properties()["setting"] = true;
    TreeNode::Ptr hide = test::addNode(lock.getNode(), "HIDE", 9);
    // A and B are marked nolist, but C below A is not, so a walk of HIDE with flags 1 lists only C
    // while a plain listing of the device still shows HIDE.
    for (const char* name : {"A", "B"}) test::addNode(hide, name)->properties()["nolist"] = true;
    test::addNode(hide->childAt(0), "C");
    test::addNode(test::addNode(lock.getNode(), "LONG", 10), kLongName);
}

// Each test gets a fresh context, a device tree whose requests land in a FIFO, and a fake session
// with the binary protocol already past its hello.
class BinaryRequestTest : public ::testing::Test {
protected:
    // The request FIFO takes a request of the largest message size.
    BinaryRequestTest()
        : tree_(context.treeRegistry(), TreeId::device(kSerial), buildDevice,
                std::make_shared<BufferFifo<128, 2 * 1048576>>()),
          binary_(session_) {
        // The hello that announces the protocol is written and thrown away, and the recorded write
        // classes emptied, so each test sees only the bytes and classes of its own requests.
        session_.current = INTERFACE_BINARY;
        binary_.hello().ignore();
        session_.take();
        session_.classes.clear();
    }

    // Feeds the bytes as one chunk and returns what the protocol wrote.
    std::string send(const Bytes& bytes, int32_t* status = nullptr) {
        // Output left over from before is dropped first, so the returned string holds only the
        // answers to this chunk.
        session_.take();
        int32_t result = binary_.input(bytes.data(), uint32_t(bytes.size()));
        if (status) *status = result;
        return session_.take();
    }

    // Drains the tree's request FIFO, so each call sees only the records posted since the previous
    // call.
    std::vector<Bytes> requests() { return test::drainRecords(tree_.requests()); }

    // The expected answer that gives how many nodes a request reached, for example GET_VALUE_REPLY
    // with 4 for the four TIMECONSTANT nodes matched by one wildcard.
    static std::string countReply(uint16_t type, uint16_t sequenceId, uint32_t count) {
        Bytes reply(wire::kCountReplySize);
        wire::encodeCountReply(reply.data(), type, sequenceId, count);
        return std::string(reply.begin(), reply.end());
    }

    static std::string errorReply(uint16_t sequenceId, uint16_t code) {
        Bytes reply(wire::kErrorReplySize);
        wire::encodeErrorReply(reply.data(), sequenceId, code);
        return std::string(reply.begin(), reply.end());
    }

    // The header carries the total size, header plus text, and the names follow it as they are,
    // with no terminator.
    static std::string listReply(uint16_t sequenceId, const std::string& text) {
        Bytes reply(wire::listNodesReplySize(uint32_t(text.size())));
        wire::encodeHeader(reply.data(), wire::MSG_LIST_NODES_REPLY, uint32_t(reply.size()), sequenceId);
        return std::string(reply.begin(), reply.begin() + wire::kHeaderSize) + text;
    }

    // Members are built in declaration order: the context that the tree and session need comes
    // first, and the protocol, which is handed the session, comes last.
    ServerContext context;
    test::ScopedTree tree_;
    test::FakeSession session_{context};
    IFaceDataBinary binary_;
};

TEST_F(BinaryRequestTest, HelloIsTheEighteenBytesAndResetsTheInput) {
    test::FakeSession session{context};
    IFaceDataBinary binary(session);
    // Six bytes are less than a header, so a partial message is pending when the hello is written;
    // the hello must discard it.
    const Bytes half(6, 0xAB);
    binary.input(half.data(), uint32_t(half.size()));
    EXPECT_EQ(BinaryHello(binary), QV_NO_ERROR);
    // The length field at offset 4 reads 0x12, the 18 bytes of the hello itself.
    EXPECT_EQ(hex(session.take()), "01 00 00 00 12 00 00 00 00 00 00 00 0c 00 08 00 95 42");
    EXPECT_EQ(session.classes, std::vector<int32_t>{WRITE_CLASS_TEXT});
    EXPECT_EQ(binary.received(), 0u);
    EXPECT_EQ(binary.inputState(), IFaceDataBinary::INPUT_HEADER);
}

TEST_F(BinaryRequestTest, GetAnswersTheCountAndPostsWithItsSequenceId) {
    // One node matched: type 6, length 16, the sequence id 0x0102 as the bytes 02 01, and a count
    // of 1.
    EXPECT_EQ(hex(send(message(wire::MSG_GET_VALUE, 0x0102, pathBody("/dev1234/demods/0/rate")))),
              "06 00 00 00 10 00 00 00 02 01 00 00 01 00 00 00");
    EXPECT_EQ(session_.classes, std::vector<int32_t>{WRITE_CLASS_REPLY});
    auto records = requests();
    ASSERT_EQ(records.size(), 1u);
    ValueRecordHeader h = getValueRecordHeader(records[0].data());
    EXPECT_EQ(h.sequenceTag, 0x0102);
    // 77 is the tag the fixture's session posts under, so the tree's answer can find its way back
    // to that session.
    EXPECT_EQ(h.sessionTag, 77);
    EXPECT_EQ(h.kind, DATATYPE_GETVALUE);

    EXPECT_EQ(send(message(wire::MSG_GET_VALUE, 9, pathBody("/dev1234/demods/*/timeconstant"))),
              countReply(wire::MSG_GET_VALUE_REPLY, 9, 4));
    records = requests();
    ASSERT_EQ(records.size(), 4u);
    for (const Bytes& r : records) EXPECT_EQ(getValueRecordHeader(r.data()).sequenceTag, 9);

    // A path that names a group rather than a value matches nothing: the count is 0 and no record
    // is posted.
    EXPECT_EQ(send(message(wire::MSG_GET_VALUE, 10, pathBody("/dev1234/demods"))),
              countReply(wire::MSG_GET_VALUE_REPLY, 10, 0));
    EXPECT_TRUE(requests().empty());
}

TEST_F(BinaryRequestTest, PollAnswersWithItsIdButPostsSequenceZero) {
    // The path field holds two paths separated by a space; the second, written without the dev
    // prefix, is still counted, which gives 2.
    EXPECT_EQ(send(message(wire::MSG_GET_VALUE_POLL, 33, pathBody("/dev1234/demods/1/rate /1234/sigins/0/range"))),
              countReply(wire::MSG_GET_VALUE_REPLY, 33, 2));
    auto records = requests();
    ASSERT_EQ(records.size(), 2u);
    // Unlike a get, the records of a poll carry sequence 0 even though the reply carries the
    // request's id 33.
    for (const Bytes& r : records) EXPECT_EQ(getValueRecordHeader(r.data()).sequenceTag, 0);
}

struct SetCase {
    uint16_t type;
    Bytes valueField;  // what follows the path in the body
    uint16_t kind;
    Bytes recordValue;  // the record after its 12-byte head
};

Bytes le64(uint64_t v) {
    Bytes b(8);
    le::put64(b.data(), v);
    return b;
}
Bytes leDouble(double v) {
    Bytes b(8);
    le::putDouble(b.data(), v);
    return b;
}

TEST_F(BinaryRequestTest, SetsPostTheirValuesAsWholeIntegersDoublesAndBytes) {
    // The integers lie on both sides of the range a setting accepts: 0xFFFFFFFF, 0x80000000 and -5
    // are taken, while the next test refuses 2^32+1 and -2147483649. Byte arrays are a 4-byte
    // length followed by the bytes, and a length of 0 is valid.
    const SetCase cases[] = {
        {wire::MSG_SET_INTEGER, le64(0xFFFFFFFFull), DATATYPE_INTEGER, le64(0xFFFFFFFFull)},
        {wire::MSG_SET_INTEGER_ALT, le64(uint64_t(-5)), DATATYPE_INTEGER, le64(uint64_t(-5))},
        {wire::MSG_SET_INTEGER, le64(0x80000000u), DATATYPE_INTEGER, le64(0x80000000u)},
        {wire::MSG_SET_DOUBLE, leDouble(1.5), DATATYPE_DOUBLE, leDouble(1.5)},
        {wire::MSG_SET_DOUBLE_ALT, leDouble(-2e9), DATATYPE_DOUBLE, leDouble(-2e9)},
        {wire::MSG_SET_BYTES, Bytes{3, 0, 0, 0, 'a', 'b', 'c'}, DATATYPE_BYTEARRAY, Bytes{3, 0, 0, 0, 'a', 'b', 'c'}},
        {wire::MSG_SET_BYTES_ALT, Bytes{0, 0, 0, 0}, DATATYPE_BYTEARRAY, Bytes{0, 0, 0, 0}},
    };
    // The id is stepped for each case so a reply or record can be matched to the case that
    // produced it.
    uint16_t sequenceId = 100;
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.type);
        ++sequenceId;
        Bytes body = test::concat({pathBody("/dev1234/sigins/0/range"), c.valueField});
        EXPECT_EQ(send(message(c.type, sequenceId, body)), countReply(wire::MSG_SET_VALUE_REPLY, sequenceId, 1));
        auto records = requests();
        ASSERT_EQ(records.size(), 1u);
        ValueRecordHeader h = getValueRecordHeader(records[0].data());
        EXPECT_EQ(h.sequenceTag, sequenceId);
        EXPECT_EQ(h.sessionTag, 77);
        EXPECT_EQ(h.kind, c.kind);
        // The expected record is the 12-byte head followed by exactly the value field that was
        // sent.
        EXPECT_EQ(hex(Bytes(records[0].begin() + 12, records[0].end())), hex(c.recordValue));
    }
}

TEST_F(BinaryRequestTest, ANumberNoSettingTakesIsCountedAndAnsweredAsFailedButNotPosted) {
    const Bytes path = pathBody("/dev1234/sigins/0/range");
    const std::pair<uint16_t, Bytes> cases[] = {
        {wire::MSG_SET_INTEGER, le64((1ull << 32) + 1)},
        {wire::MSG_SET_INTEGER_ALT, le64(uint64_t(-2147483649ll))},
        {wire::MSG_SET_DOUBLE, leDouble(std::nan(""))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.second));
        // The count of one node is written before the error under the same id, so a client waiting
        // for the count also receives the failure.
        EXPECT_EQ(hex(send(message(c.first, 6, test::concat({path, c.second})))),
                  hex(countReply(wire::MSG_SET_VALUE_REPLY, 6, 1) + errorReply(6, wire::ERROR_COMMAND_FAILED)));
        EXPECT_TRUE(requests().empty());
    }
}

TEST_F(BinaryRequestTest, ShortBodiesAreAnsweredAsFailedAndChangeNothing) {
    // Each body stops short of what its type needs: a path length with no path, a path shorter
    // than its length, listing flags absent or only 3 of 4 bytes, 7 of 8 integer bytes, no double,
    // or a byte array shorter than its length.
    const std::pair<uint16_t, Bytes> cases[] = {
        {wire::MSG_GET_VALUE, Bytes{5}},
        {wire::MSG_GET_VALUE, Bytes{30, 0, '/', 'd'}},
        {wire::MSG_SUBSCRIBE, Bytes{}},
        {wire::MSG_LIST_NODES, pathBody("/dev1234")},
        {wire::MSG_LIST_NODES, test::concat({pathBody("/dev1234"), Bytes{1, 0, 0}})},
        {wire::MSG_SET_INTEGER, test::concat({pathBody("/dev1234/sigins/0/range"), Bytes(7, 1)})},
        {wire::MSG_SET_DOUBLE_ALT, pathBody("/dev1234/sigins/0/range")},
        {wire::MSG_SET_BYTES, test::concat({pathBody("/dev1234/sigins/0/range"), Bytes{1, 0}})},
        {wire::MSG_SET_BYTES_ALT, test::concat({pathBody("/dev1234/sigins/0/range"), Bytes{4, 0, 0, 0, 'a', 'b'}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.second));
        int32_t status = 0;
        EXPECT_EQ(hex(send(message(c.first, 5, c.second), &status)), hex(errorReply(5, wire::ERROR_COMMAND_FAILED)));
        EXPECT_EQ(status, int32_t(QV_BUFFER_TOO_SMALL));
        EXPECT_TRUE(requests().empty());
        // After a short body the input is back at a header with nothing buffered, so the next
        // message is parsed from its first byte.
        EXPECT_EQ(binary_.inputState(), IFaceDataBinary::INPUT_HEADER);
        EXPECT_EQ(binary_.received(), 0u);
    }
    // childAt(1)->childAt(0)->childAt(0) is SIGINS/0/RANGE; the refused subscribe with an empty
    // body left it without subscribers.
    EXPECT_TRUE(tree_.root()->childAt(1)->childAt(0)->childAt(0)->endpoint()->subscribers.empty());
}

TEST_F(BinaryRequestTest, AFailedRequestIsRunOnceAndTheRestOfTheChunkGoesOn) {
    Bytes chunk = test::concat({message(wire::MSG_GET_VALUE, 1, Bytes{7}),
                                message(wire::MSG_GET_VALUE, 2, pathBody("/dev1234/sigins/0/range"))});
    int32_t status = 0;
    // The first request fails and is answered once, while the second in the same chunk is still
    // run; the chunk's status reports the failure.
    EXPECT_EQ(send(chunk, &status),
              errorReply(1, wire::ERROR_COMMAND_FAILED) + countReply(wire::MSG_GET_VALUE_REPLY, 2, 1));
    EXPECT_EQ(status, int32_t(QV_BUFFER_TOO_SMALL));
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(send(message(wire::MSG_GET_VALUE, 3, pathBody("/dev1234/sigins/0/range")), &status),
              countReply(wire::MSG_GET_VALUE_REPLY, 3, 1));
    // The failure does not carry over, so the next chunk returns 0.
    EXPECT_EQ(status, 0);
}

TEST_F(BinaryRequestTest, TwoRequestsInOneReadAndOneSplitOverManyReads) {
    Bytes first = message(wire::MSG_GET_VALUE, 1, pathBody("/dev1234/demods/0/rate"));
    Bytes second = message(wire::MSG_SET_DOUBLE, 2, test::withDouble(pathBody("/dev1234/demods/1/rate"), 2.0));
    EXPECT_EQ(send(test::concat({first, second})),
              countReply(wire::MSG_GET_VALUE_REPLY, 1, 1) + countReply(wire::MSG_SET_VALUE_REPLY, 2, 1));
    EXPECT_EQ(requests().size(), 2u);

    // Byte by byte, with a message of the header alone in between.
    Bytes stream = test::concat({second, message(wire::MSG_UNSUBSCRIBE_REPLY, 4, Bytes{}), first});
    std::string written;
    for (size_t i = 0; i < stream.size(); ++i) {
        written += send(Bytes{stream[i]});
        // Nothing may be written until the last byte of the first message arrives; i + 1 < size
        // holds for every earlier byte.
        if (i + 1 < second.size()) {
            EXPECT_EQ(written, "") << i;
        }
    }
    EXPECT_EQ(written, countReply(wire::MSG_SET_VALUE_REPLY, 2, 1) + errorReply(4, wire::ERROR_COMMAND_FAILED) +
                           countReply(wire::MSG_GET_VALUE_REPLY, 1, 1));
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(BinaryRequestTest, TypesWithoutHandlerAreAnsweredAsFailedAndTheSessionGoesOn) {
    for (uint16_t type : {uint16_t(0), uint16_t(1), uint16_t(3), uint16_t(6), uint16_t(15), uint16_t(16),
                          uint16_t(18), uint16_t(22), uint16_t(30), uint16_t(0xFFFF)}) {
        int32_t status = -1;
        EXPECT_EQ(send(message(type, 8, pathBody("/dev1234/sigins/0/range")), &status),
                  errorReply(8, wire::ERROR_COMMAND_FAILED))
            << type;
        // Unlike a short body, an unknown type returns status 0, and the session keeps taking
        // requests.
        EXPECT_EQ(status, 0);
    }
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(send(message(wire::MSG_GET_VALUE, 9, pathBody("/dev1234/sigins/0/range"))),
              countReply(wire::MSG_GET_VALUE_REPLY, 9, 1));
}

TEST_F(BinaryRequestTest, ImpossibleLengthsCloseTheSessionAndEndTheInput) {
    for (uint32_t total : {0u, 11u, IFaceDataBinary::kInputBufferSize + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(total);
        test::FakeSession session{context};
        IFaceDataBinary binary(session);
        // The fourth argument sets the length field the header carries, so the header states a
        // size that cannot be right; the valid request after it in the same chunk must never run.
        Bytes chunk = test::concat({message(wire::MSG_GET_VALUE, 1, Bytes{}, total),
                                    message(wire::MSG_GET_VALUE, 2, pathBody("/dev1234/sigins/0/range"))});
        EXPECT_NE(binary.input(chunk.data(), uint32_t(chunk.size())), 0);
        EXPECT_EQ(session.closeCalls, 1);
        EXPECT_TRUE(binary.refused());
        // Once refused, further input returns 0 and neither writes nor posts anything; the refusal
        // itself writes no error reply either.
        EXPECT_EQ(binary.input(chunk.data(), uint32_t(chunk.size())), 0);
        EXPECT_EQ(session.take(), "");
        EXPECT_TRUE(requests().empty());
    }
}

TEST_F(BinaryRequestTest, LargestMessageIsAccepted) {
    Bytes body = test::concat({pathBody("/dev1234/sigins/0/range"), Bytes(4, 0)});
    // The payload fills whatever the path and its 4-byte length leave, so header plus body equal
    // kInputBufferSize exactly.
    const uint32_t bytes = IFaceDataBinary::kInputBufferSize - wire::kHeaderSize - uint32_t(body.size());
    le::put32(&body[body.size() - 4], bytes);
    body.resize(body.size() + bytes, 'x');
    EXPECT_EQ(send(message(wire::MSG_SET_BYTES, 4, body)), countReply(wire::MSG_SET_VALUE_REPLY, 4, 1));
    auto records = requests();
    ASSERT_EQ(records.size(), 1u);
    // The record is its 12-byte head, the 4-byte length and the payload.
    EXPECT_EQ(records[0].size(), 16u + bytes);
}

TEST_F(BinaryRequestTest, UpdateDevicesAnswersItsReplyOrErrorCodeOne) {
    context.treeRegistry().setDeviceUpdateHook([] { return QV_STATUS(QV_NO_ERROR); });
    // Success is a header-only reply: type 0x12, length 12 and the id 0x0A0B; a failed hook
    // instead gives a 14-byte error reply with code 1.
    EXPECT_EQ(hex(send(message(wire::MSG_UPDATE_DEVICES, 0x0A0B, Bytes{}))), "12 00 00 00 0c 00 00 00 0b 0a 00 00");
    context.treeRegistry().setDeviceUpdateHook([] { return QV_STATUS(QV_USB_FAILED); });
    EXPECT_EQ(hex(send(message(wire::MSG_UPDATE_DEVICES, 7, Bytes{}))),
              "10 00 00 00 0e 00 00 00 07 00 00 00 01 00");
    context.treeRegistry().setDeviceUpdateHook(nullptr);
}

TEST_F(BinaryRequestTest, SubscribeAndUnsubscribeAnswerAndChangeTheSubscribers) {
    const std::shared_ptr<Endpoint>& range = tree_.root()->childAt(1)->childAt(0)->childAt(0)->endpoint();
    // A subscribe to a group reaches the endpoints below it, which here means RANGE, and the
    // answer is a 12-byte header-only reply.
    EXPECT_EQ(hex(send(message(wire::MSG_SUBSCRIBE, 5, pathBody("/dev1234/sigins")))),
              "0c 00 00 00 0c 00 00 00 05 00 00 00");
    EXPECT_EQ(range->subscribers.inOrder(), std::list<SessionClient*>{&session_.client});
    EXPECT_EQ(hex(send(message(wire::MSG_UNSUBSCRIBE, 6, pathBody("/dev1234/sigins/0/range")))),
              "0e 00 00 00 0c 00 00 00 06 00 00 00");
    EXPECT_TRUE(range->subscribers.empty());
}

// A session that notes, at every write, whether it is subscribed to an
// endpoint and whether another thread could take the tree structure lock.
class WatchingSession : public test::FakeSession {
public:
    struct Seen {
        bool subscribed;
        bool structureFree;
    };
    WatchingSession(ServerContext& context, std::shared_ptr<Endpoint> endpoint)
        : FakeSession(context, 78), endpoint_(std::move(endpoint)) {}
    // Records the state at the moment the protocol writes, then passes the bytes on so take()
    // still returns them.
    void write(const uint8_t* data, uint32_t length, int32_t dataClass) override {
        const auto& subscribers = endpoint_->subscribers;
        const bool subscribed = std::find(subscribers.begin(), subscribers.end(), &client) != subscribers.end();
        // The lock is tried from another thread because this thread may itself hold it;
        // try_to_lock means the write never blocks waiting for it.
        const bool structureFree = std::async(std::launch::async, [this] {
                                       std::unique_lock<SharedTimedMutex::Native> lock(
                                           context.treeRegistry().treeStructureMutex().native(), std::try_to_lock);
                                       return lock.owns_lock();
                                   }).get();
        seen.push_back(Seen{subscribed, structureFree});
        FakeSession::write(data, length, dataClass);
    }
    std::vector<Seen> seen;

private:
    std::shared_ptr<Endpoint> endpoint_;
};

TEST_F(BinaryRequestTest, ASubscribeIsAnsweredOnceDoneAsFailedWhenItFailedAndOutsideTheTreeLocks) {
    const std::shared_ptr<Endpoint> range = tree_.root()->childAt(1)->childAt(0)->childAt(0)->endpoint();
    WatchingSession session(context, range);
    IFaceDataBinary binary(session);
    binary.hello().ignore();
    session.take();
    session.seen.clear();

    const Bytes subscribe = message(wire::MSG_SUBSCRIBE, 5, pathBody("/dev1234/sigins"));
    // The single write must come after the subscription is in place and after the structure lock
    // has been released.
    EXPECT_EQ(binary.input(subscribe.data(), uint32_t(subscribe.size())), 0);
    EXPECT_EQ(hex(session.take()), "0c 00 00 00 0c 00 00 00 05 00 00 00");
    ASSERT_EQ(session.seen.size(), 1u);
    EXPECT_TRUE(session.seen[0].subscribed) << "answered before it was done";
    EXPECT_TRUE(session.seen[0].structureFree) << "answered under the structure lock";

    // The subscription lock stays taken beyond the time-out: the unsubscribe
    // fails, leaves the session subscribed, and says so.
    TreeRegistry& registry = context.treeRegistry();
    const std::chrono::milliseconds timeout = registry.subscriptionLockTimeout();
    // A short time-out lets the unsubscribe give up quickly; the saved value is put back once the
    // holder has been joined.
    registry.setSubscriptionLockTimeout(std::chrono::milliseconds(20));
    std::promise<void> taken, release;
    test::JoinedThread holder([&] {
        UniqueLock<SharedTimedMutex> lock(registry.treeSubscriptionMutex());
        taken.set_value();
        // A deadline of its own: the test lets go long before.
        release.get_future().wait_for(std::chrono::seconds(30));
    });
    // The unsubscribe starts only once the holder has the lock, so it cannot get in first.
    taken.get_future().wait();
    const Bytes unsubscribe = message(wire::MSG_UNSUBSCRIBE, 6, pathBody("/dev1234/sigins/0/range"));
    EXPECT_EQ(binary.input(unsubscribe.data(), uint32_t(unsubscribe.size())), int32_t(QV_COMMAND_SERVER_FAILED));
    release.set_value();
    holder.join();
    registry.setSubscriptionLockTimeout(timeout);
    EXPECT_EQ(hex(session.take()), "10 00 00 00 0e 00 00 00 06 00 00 00 01 00");
    ASSERT_EQ(session.seen.size(), 2u);
    // The failed unsubscribe left the session subscribed, and its error reply was also written
    // outside the structure lock.
    EXPECT_TRUE(session.seen[1].subscribed);
    EXPECT_TRUE(session.seen[1].structureFree) << "answered under the structure lock";
}

// Every endpoint of the node and below it.
void collectEndpoints(const TreeNode::Ptr& node, std::vector<std::shared_ptr<Endpoint>>& endpoints) {
    if (node->endpoint()) endpoints.push_back(node->endpoint());
    for (const TreeNode::Ptr& child : node->children()) collectEndpoints(child, endpoints);
}

TEST_F(BinaryRequestTest, ASubscribeThatTimesOutPartWayLeavesNothingSubscribed) {
    std::vector<std::shared_ptr<Endpoint>> endpoints;
    collectEndpoints(tree_.root(), endpoints);
    // With more than five endpoints a subscribe takes several steps, so a time-out can strike
    // after some of them are done.
    ASSERT_GT(endpoints.size(), 5u);
    // Another thread takes the subscription lock again and again, each time
    // for longer than a subscribe waits for it.
    TreeRegistry& registry = context.treeRegistry();
    const std::chrono::milliseconds timeout = registry.subscriptionLockTimeout();
    // Each hold of 2 ms outlasts the 1 ms a subscribe waits, and the short gaps between holds let
    // some subscribes get through part of the way.
    registry.setSubscriptionLockTimeout(std::chrono::milliseconds(1));
    std::atomic<bool> stop{false};
    std::atomic<int> holds{0};
    test::JoinedThread holder([&] {
        while (!stop.load()) {
            UniqueLock<SharedTimedMutex> lock(registry.treeSubscriptionMutex());
            ++holds;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    EXPECT_TRUE(test::waitUntil([&] { return holds.load() > 0; }, std::chrono::seconds(5)));
    int failed = 0, partial = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (uint16_t sequenceId = 1; std::chrono::steady_clock::now() < end && failed < 40; ++sequenceId) {
        const std::string answer = send(message(wire::MSG_SUBSCRIBE, sequenceId, pathBody("/dev1234")));
        // Taking the lock here waits for the holder; clearing every endpoint then starts each
        // attempt from no subscribers.
        UniqueLock<SharedTimedMutex> lock(registry.treeSubscriptionMutex());
        size_t subscribed = 0;
        for (const auto& endpoint : endpoints) {
            // All endpoints share the registry's subscription mutex, so this one lock covers
            // reading and clearing all of them.
            assertSameMutex(registry.treeSubscriptionMutex(), endpoint->subscriptionMutex);
            subscribed += endpoint->subscribers.size();
            endpoint->subscribers.clear();
        }
        if (answer == errorReply(sequenceId, wire::ERROR_COMMAND_FAILED)) {
            ++failed;
            if (subscribed != 0) ++partial;
        } else {
            EXPECT_EQ(hex(answer), hex(message(wire::MSG_SUBSCRIBE_REPLY, sequenceId, Bytes{})));
            // A subscribe that succeeds must reach every endpoint, never just some of them.
            EXPECT_EQ(subscribed, endpoints.size());
        }
    }
    stop.store(true);
    holder.join();
    registry.setSubscriptionLockTimeout(timeout);
    EXPECT_GT(failed, 0);
    // A failed subscribe must undo whatever it had done, so a failure with any subscriber left
    // counts as partial.
    EXPECT_EQ(partial, 0) << "failed subscribes that left endpoints subscribed, of " << failed;
}

struct ListCase {
    const char* path;
    uint32_t flags;
    std::string text;
};

TEST_F(BinaryRequestTest, ListingsFollowTheFlags) {
    const std::string rates = "RATE\nRATE\nRATE\nRATE\n";
    // By the expected texts: bit 1 walks the subtree, bit 2 gives full upper-case paths, bit 4
    // keeps only the demo device's value nodes (neither C nor the long name), and bit 8 keeps only
    // nodes marked as settings; 15 combines all four over two paths.
    const ListCase cases[] = {
        {"/dev1234", 0, "DEMODS\nSIGINS\nHIDE\nLONG\n"},
        {"/dev1234/hide", 1, "C\n"},
        {"/dev1234/sigins", 1, "0\nRANGE\n"},
        {"/dev1234/sigins", 3, "/DEV1234/SIGINS/0\n/DEV1234/SIGINS/0/RANGE\n"},
        {"/dev1234/demods/0", 4, "TIMECONSTANT\nRATE\nSAMPLE\n"},
        {"/dev1234/demods", 4, ""},
        {"/dev1234", 5, "TIMECONSTANT\nRATE\nSAMPLE\nTIMECONSTANT\nRATE\nSAMPLE\nTIMECONSTANT\nRATE\nSAMPLE\n"
                        "TIMECONSTANT\nRATE\nSAMPLE\nRANGE\n"},
        {"/dev1234/demods", 9, rates},
        {"/dev1234/demods/2 /dev1234/sigins", 15, "/DEV1234/DEMODS/2/RATE\n"},
        {"/dev1234/long", 0, std::string(127, 'L') + "\n"},
        {"/dev1234/long", 2, ""},
    };
    uint16_t sequenceId = 40;
    for (const ListCase& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " flags " + std::to_string(c.flags));
        ++sequenceId;
        EXPECT_EQ(send(message(wire::MSG_LIST_NODES, sequenceId, test::withU32(pathBody(c.path), c.flags))),
                  listReply(sequenceId, c.text));
    }
    // A path that reaches no node gives a not-found error instead of an empty listing.
    EXPECT_EQ(send(message(wire::MSG_LIST_NODES, 60, test::withU32(pathBody("/nothing"), 1))),
              errorReply(60, wire::ERROR_NOT_FOUND));
}

TEST_F(BinaryRequestTest, PathsUpTo256CharactersAreTakenWholeAndLongerOnesRefused) {
    const uint32_t rangeId = tree_.root()->childAt(1)->childAt(0)->childAt(0)->endpoint()->id;
    const uint32_t rateId = tree_.root()->childAt(0)->childAt(0)->childAt(1)->endpoint()->id;
    // The second path of the list lies beyond character 127, the last one ends at 256.
    std::string path = "/dev1234/sigins/0/range";
    // Spaces pad the list so the second path begins at character 200, beyond 127, and the whole
    // field ends at exactly 256.
    path.resize(200, ' ');
    path += "/dev1234/demods/0/rate";
    path.resize(256, ' ');
    EXPECT_EQ(send(message(wire::MSG_SET_INTEGER, 3, test::withU64(pathBody(path), 42))),
              countReply(wire::MSG_SET_VALUE_REPLY, 3, 2));
    auto records = requests();
    ASSERT_EQ(records.size(), 2u);
    std::set<uint32_t> targets;
    for (const Bytes& record : records) {
        // Both records carry the value 42 right after their 12-byte head, one aimed at RANGE and
        // one at RATE.
        EXPECT_EQ(le::get64(&record[12]), 42u);
        targets.insert(getValueRecordHeader(record.data()).endpointId);
    }
    EXPECT_EQ(targets, (std::set<uint32_t>{rangeId, rateId}));
    // One character more: refused whole with an error reply, nothing posted.
    path += ' ';
    Bytes error(wire::kErrorReplySize);
    wire::encodeErrorReply(error.data(), 4, wire::ERROR_COMMAND_FAILED);
    for (uint16_t type : {wire::MSG_SET_INTEGER, wire::MSG_GET_VALUE, wire::MSG_LIST_NODES, wire::MSG_SUBSCRIBE}) {
        SCOPED_TRACE(type);
        Bytes body = pathBody(path);
        if (type == wire::MSG_SET_INTEGER) body = test::withU64(body, 42);
        if (type == wire::MSG_LIST_NODES) body = test::withU32(body, 0);
        EXPECT_EQ(hex(send(message(type, 4, body))), hex(std::string(error.begin(), error.end())));
        EXPECT_TRUE(requests().empty());
    }
}

TEST_F(BinaryRequestTest, ATooLongPathIsAnsweredAndLoggedOnce) {
    test::LogCapture log;
    int32_t status = -1;
    EXPECT_EQ(send(message(wire::MSG_GET_VALUE, 4, pathBody(std::string(257, '/'))), &status),
              errorReply(4, wire::ERROR_COMMAND_FAILED));
    // Unlike a short body, the refused path returns status 0.
    EXPECT_EQ(status, 0);
    std::size_t lines = 0;
    for (const std::string& line : log.messages()) {
        // The general input error must not appear, so the refusal is reported only by its own
        // line, and only once.
        EXPECT_EQ(line.find("Error in InputBinaryMessage"), std::string::npos) << line;
        lines += line.find("Request path longer than 256 characters refused.") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(lines, 1u);
}

TEST(BinaryListing, AListingBeyondTheOutputBufferIsRefusedWithAnError) {
    ServerContext context;
    // About 1.09 MB of names.
    test::ScopedTree big(context.treeRegistry(), TreeId::device(99), [](const DispatcherTreeLock& lock) {
        TreeNode::Ptr group = test::addNode(lock.getNode(), "MANY");
        // 9000 names of 120 characters plus a newline come to 1,089,000 bytes of listing text.
        for (int i = 0; i < 9000; ++i) {
            std::string name = std::to_string(i);
            name.resize(120, 'N');
            test::addNode(group, name);
        }
    });
    test::FakeSession session{context};
    IFaceDataBinary binary(session);
    Bytes request = message(wire::MSG_LIST_NODES, 77, test::withU32(pathBody("/dev99/many"), 0));
    EXPECT_EQ(binary.input(request.data(), uint32_t(request.size())), int32_t(QV_BUFFER_TOO_SMALL));
    // Refused with a 14-byte error reply under id 0x4d (77) and code 1, and the call returns
    // QV_BUFFER_TOO_SMALL.
    EXPECT_EQ(hex(session.take()), "10 00 00 00 0e 00 00 00 4d 00 00 00 01 00");

    // A listing below the limit goes out whole.
    request = message(wire::MSG_LIST_NODES, 78, test::withU32(pathBody("/dev99"), 0));
    EXPECT_EQ(binary.input(request.data(), uint32_t(request.size())), 0);
    // The device root lists only MANY: 12 header bytes plus "MANY\n" make the 17 (0x11) bytes,
    // under id 78.
    EXPECT_EQ(session.take(), std::string("\x03\0\0\0\x11\0\0\0\x4e\0\0\0MANY\n", 17));
}

TEST(BinaryListing, AListingLongerThan64KiBArrivesWholeWithItsFullLength) {
    ServerContext context;
    std::string names;
    test::ScopedTree tree(context.treeRegistry(), TreeId::device(98), [&names](const DispatcherTreeLock& lock) {
        TreeNode::Ptr group = test::addNode(lock.getNode(), "SOME");
        // 1000 names of 121 bytes each come to 121,000 bytes, well above 65,536.
        for (int i = 0; i < 1000; ++i) {
            std::string name = std::to_string(i);
            name.resize(120, 'N');
            test::addNode(group, name);
            names += name + "\n";
        }
    });
    test::FakeSession session{context};
    IFaceDataBinary binary(session);
    const Bytes request = message(wire::MSG_LIST_NODES, 79, test::withU32(pathBody("/dev98/some"), 0));
    EXPECT_EQ(binary.input(request.data(), uint32_t(request.size())), 0);
    const std::string reply = session.take();
    ASSERT_EQ(reply.size(), wire::kHeaderSize + names.size());
    // The length field holds the full size rather than a value cut to 16 bits, and the names
    // follow in the order they were added.
    EXPECT_EQ(le::get32(reinterpret_cast<const uint8_t*>(reply.data()) + 4), uint32_t(reply.size()));
    EXPECT_EQ(reply.substr(wire::kHeaderSize), names);
}

}  // namespace
}  // namespace tarnix
