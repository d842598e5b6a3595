// The dispatcher's passes over a device tree of its own, delivering to
// session records that only record what they get.
#include "ServerTestSupport.h"
#include "core/LogCapture.h"
#include "core/ValueRecord.h"
#include "core/component/ExceptionCarrier.h"
#include "core/fifo/BufferFifo.h"
#include "core/tree/DispatcherTreeLock.h"
#include "core/tree/NodeDef.h"
#include "core/tree/TreeEndpoints.h"
#include "server/dispatcher/Dispatcher.h"
#include "server/dispatcher/DispatcherImpl.h"
#include "server/binary/BinaryEncoders.h"
#include "server/binary/BinaryProtocol.h"
#include "core/tree/FailedRequests.h"
#include "core/tree/RequestGate.h"
#include "core/tree/TreeTestSupport.h"
#include "wire/BinaryWire.h"
#include "server/text/AsciiProtocol.h"
#include "support/JoinedThread.h"
#include "support/ThreadState.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

namespace tarnix {
namespace {

// One write a session received: the write class the dispatcher gave it and the bytes as a string,
// which also holds binary payloads unchanged.
struct Delivery {
    int32_t dataClass;
    std::string text;
};

// A session as the dispatcher sees it.
class RecordingSession : public SessionActionsInterface {
public:
    // Registers the client in the registry's session list, under that list's mutex, so the
    // dispatcher can find it by session id. The write function routes every write back through
    // client.context to this object's write and reports 0.
    RecordingSession(ServerContext& serverContext, uint16_t id, InterfaceType type) : context(serverContext) {
        client.sessionId = id;
        client.interfaceType.store(type);
        client.context = this;
        client.writeFunction = [](const uint8_t* d, uint32_t n, SessionActionsInterface* c, int32_t cls) {
            c->write(d, n, cls);
            return 0;
        };
        UniqueLock<SharedMutex> lock(context.treeRegistry().sessionListMutex());
        context.treeRegistry().sessionClientList().append(client);
    }
    // Leaving goes through DispatcherRemoveClient and ignores its status; tests that reset a
    // session rely on this to make it leave the registry and its subscriptions.
    ~RecordingSession() override { DispatcherRemoveClient(context.treeRegistry(), &client).ignore(); }

    // The interface type is read from the atomic on each call, so a test can make a session look
    // as if it were between protocols with INTERFACE_NONE.
    InterfaceType getInterface() const override { return InterfaceType(client.interfaceType.load()); }
    void requestInterface(InterfaceType) override {}
    void close() override {}
    void write(const uint8_t* data, uint32_t length, int32_t dataClass) override {
        got.push_back({dataClass, std::string(reinterpret_cast<const char*>(data), length)});
    }
    SessionClient* getClient() override { return &client; }
    ServerContext& serverContext() override { return context; }
    // Counts attachments so a test can check that a subscriber that stays is attached only once,
    // even when other subscribers of the same stream leave.
    void attachStream(std::shared_ptr<StreamFeedReader> reader) override {
        ++attached;
        streams.attach(std::move(reader));
    }
    // The dispatcher runs on the test's thread: its stream messages are
    // taken at once, as if sent.
    void streamReady() override {
        streams.collect([this](const uint8_t* data, uint32_t length) {
            got.push_back({WRITE_CLASS_STREAM, std::string(reinterpret_cast<const char*>(data), length)});
        });
    }

    ServerContext& context;
    SessionClient client;
    std::vector<Delivery> got;
    test::StreamCollector streams;
    int attached = 0;
};

// Each test gets a fresh context, dispatcher and device tree, and drives passes itself unless it
// starts the dispatcher's own thread.
class DispatcherFixture : public ::testing::Test {
protected:
    void SetUp() override {
        test::StandInProtocol::install(context.protocols());
        dispatcher = std::make_shared<Dispatcher>(carrier, context);
        // Builds device tree 4321 over the output fifo (records from the device) and the request
        // fifo.
        DispatcherTreeCreator creator(context.treeRegistry(), TreeId::device(4321), output, request);
        tree = creator.getTree();
        // ids and nodes share one index: 0 is VALUE, 1 is OTHER, 2 is SAMPLE.
        for (const char* name : {"VALUE", "OTHER", "SAMPLE"}) {
            auto node = std::make_shared<TreeNode>();
            applyNodeIdentity(*node, name, NodeNameKind::Plain, 1, 99);
            TreeNode::addChild(creator.getNode(), node);
            // Starts at -1 so an add that fails leaves an id that is plainly invalid.
            int32_t id = -1;
            EXPECT_EQ(DispatcherTreeAddEndpoint(tree, node, 0, &id), QV_NO_ERROR);
            ids.push_back(id);
            nodes.push_back(node);
        }
        // SAMPLE's endpoint also gets a buffer of demodulator samples, which the tests fill as the
        // stream.
        stream = DispatcherTreeBufferEndpoint(tree, ids[2], DATATYPE_DEMODSAMPLE);
    }
    void TearDown() override {
        { DispatcherTreeRemover remover(tree); }
        // Default hooks undo any hooks a test installed for either protocol.
        setProtocolHooks(context.protocols(), INTERFACE_TEXT, ProtocolHooks());
        setProtocolHooks(context.protocols(), INTERFACE_BINARY, ProtocolHooks());
    }

    // Subscriptions change only while the subscription mutex is held exclusively. The node
    // argument is an index into nodes.
    void subscribe(RecordingSession& s, int node) {
        UniqueLock<SharedTimedMutex> lock(context.treeRegistry().treeSubscriptionMutex());
        EXPECT_EQ(EndpointAddClient(nodes[size_t(node)]->endpoint(), &s.client), QV_NO_ERROR);
    }
    // Writes a value record into the output fifo just as the device side would: sequence, session
    // tag, endpoint id, flags and value. ASSERT_EQ inside a helper ends only the helper, not the
    // test.
    void push(uint16_t seq, uint16_t session, int32_t id, uint16_t flags, int64_t value) {
        ASSERT_EQ(ReturnParamValueInteger(*output, seq, session, uint32_t(id), flags, value), QV_NO_ERROR);
    }
    // Every byte is 0x5A, so the content carries no meaning; only the byte counts are checked.
    void appendSamples(uint32_t bytes) {
        FifoWriter writer(*stream, bytes);
        ASSERT_TRUE(writer.isValid());
        std::memset(writer.data(), 0x5A, bytes);
        writer.commitAll();
    }
    // Runs one dispatcher pass on the test's thread and returns the count it reports. Only a
    // stream pass moves stream data.
    uint32_t pass(bool streamPass = false) { return dispatcher->impl().pass(streamPass); }

    ServerContext context;
    exception::ExceptionCarrier carrier;
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<QVFifo> output = std::make_shared<BufferFifo<1024, 1 << 20>>();
    std::shared_ptr<QVFifo> request = std::make_shared<BufferFifo<16, 4096>>();
    std::shared_ptr<DispatcherTree> tree;
    std::shared_ptr<BufferFifoBase> stream;
    std::vector<int32_t> ids;
    std::vector<TreeNode::Ptr> nodes;
};

// Both sessions subscribe to VALUE, yet a reply-only record is written only to session 11, the
// session that asked, with the reply class.
TEST_F(DispatcherFixture, AReplyReachesOnlyTheSessionThatAsked) {
    RecordingSession a(context, 11, INTERFACE_TEXT), b(context, 12, INTERFACE_TEXT);
    subscribe(a, 0);
    subscribe(b, 0);
    push(5, 11, ids[0], VALUE_FLAG_REPLY_ONLY, 7);
    EXPECT_EQ(pass(), 1u);
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_EQ(a.got[0].dataClass, WRITE_CLASS_REPLY);
    EXPECT_EQ(a.got[0].text, "/DEV4321/VALUE seq=5 kind=2 7\n");
    EXPECT_TRUE(b.got.empty());
}

// The name becomes the test's suffix, so it must be a unique identifier.
struct ChangeCase {
    bool askerSubscribed;
    bool otherSubscribed;
    uint16_t flags;
    const char* name;
};

class ValueChanges : public DispatcherFixture, public ::testing::WithParamInterface<ChangeCase> {};

// The text asker always gets a reply with its own sequence 9, subscribed or not. Each binary
// subscriber gets the change as a push with sequence 0.
TEST_P(ValueChanges, TheAskerGetsItsSequenceAndOthersAPush) {
    const ChangeCase& c = GetParam();
    RecordingSession asker(context, 21, INTERFACE_TEXT), other(context, 22, INTERFACE_BINARY),
        third(context, 23, INTERFACE_BINARY);
    if (c.askerSubscribed) subscribe(asker, 0);
    if (c.otherSubscribed) {
        subscribe(other, 0);
        subscribe(third, 0);
    }
    push(9, 21, ids[0], c.flags, -3);
    EXPECT_EQ(pass(), 1u);
    ASSERT_EQ(asker.got.size(), 1u);
    EXPECT_EQ(asker.got[0].dataClass, WRITE_CLASS_REPLY);
    EXPECT_EQ(asker.got[0].text, "/DEV4321/VALUE seq=9 kind=2 -3\n");
    // Only the droppable flag turns the push into the droppable class; every other case here
    // expects the push class.
    const int32_t pushClass = c.flags == VALUE_FLAG_DROPPABLE ? WRITE_CLASS_DROPPABLE : WRITE_CLASS_PUSH;
    for (RecordingSession* s : {&other, &third}) {
        ASSERT_EQ(s->got.size(), c.otherSubscribed ? 1u : 0u);
        if (!c.otherSubscribed) continue;
        EXPECT_EQ(s->got[0].dataClass, pushClass);
        EXPECT_EQ(s->got[0].text, "/DEV4321/VALUE seq=0 kind=2 -3\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ValueChanges,
                         ::testing::Values(ChangeCase{true, true, VALUE_FLAG_CHANGED, "both"},
                                           ChangeCase{false, true, VALUE_FLAG_CHANGED, "othersOnly"},
                                           ChangeCase{true, false, VALUE_FLAG_CHANGED, "askerOnly"},
                                           ChangeCase{false, false, VALUE_FLAG_CHANGED, "nobody"},
                                           ChangeCase{true, true, VALUE_FLAG_DROPPABLE, "droppable"}),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// Neither record from session 30 has a live asker. Its change still reaches the subscriber, and
// its reply-only record is dropped.
TEST_F(DispatcherFixture, UnsolicitedChangesAndClosedAskersReachOnlySubscribers) {
    RecordingSession subscriber(context, 31, INTERFACE_TEXT);
    subscribe(subscriber, 1);
    push(0, kUnsolicitedSessionTag, ids[1], VALUE_FLAG_CHANGED, 1);
    push(3, 30, ids[1], VALUE_FLAG_CHANGED, 2);  // session 30 is gone
    push(4, 30, ids[1], VALUE_FLAG_REPLY_ONLY, 3);
    // The three passes together must report all three records, and a fourth pass over the empty
    // fifo must report none.
    EXPECT_EQ(pass() + pass() + pass(), 3u);
    ASSERT_EQ(subscriber.got.size(), 2u);
    EXPECT_EQ(subscriber.got[0].text, "/DEV4321/OTHER seq=0 kind=2 1\n");
    EXPECT_EQ(subscriber.got[1].text, "/DEV4321/OTHER seq=0 kind=2 2\n");
    EXPECT_EQ(pass(), 0u);
}

TEST_F(DispatcherFixture, AFailedRequestIsAnsweredAsAnErrorToTheAskerOnly) {
    // The binary protocol answers a failed request with an error reply; the
    // text protocol says nothing.
    ProtocolHooks binary = test::StandInProtocol::hooks(INTERFACE_BINARY);
    binary.errorEncode = BinaryErrorEncode;
    setProtocolHooks(context.protocols(), INTERFACE_BINARY, binary);
    // Of the three sessions, only the binary asker 11 should receive anything. Subscriber 12 must
    // not see failures, and text session 13's failure is not answered.
    RecordingSession asker(context, 11, INTERFACE_BINARY), subscriber(context, 12, INTERFACE_BINARY),
        text(context, 13, INTERFACE_TEXT);
    subscribe(subscriber, 0);
    // An endpoint that does not exist (any more) is answered all the same,
    // also when its value came.
    push(8, 11, 999, VALUE_FLAG_REPLY_ONLY, 5);
    ASSERT_EQ(ReturnParamRequestFailed(*output, 9, 11, 999, QV_VALUE_NOT_FOUND), QV_NO_ERROR);
    ASSERT_EQ(ReturnParamRequestFailed(*output, 10, 11, uint32_t(ids[0]), QV_ERR_GENERAL), QV_NO_ERROR);
    // This failure belongs to text session 13, whose protocol gives no error reply.
    ASSERT_EQ(ReturnParamRequestFailed(*output, 3, 13, uint32_t(ids[0]), QV_ERR_GENERAL), QV_NO_ERROR);
    // Requests left queued by an owner that ended go the same way.
    RequestGate gate(std::make_shared<test::SmallFifo>());
    // Twelve bytes hold the value record header; a get-value request for session 11 with sequence
    // 12.
    uint8_t record[12];
    ValueRecordHeader h;
    h.sequenceTag = 12;
    h.sessionTag = 11;
    h.kind = DATATYPE_GETVALUE;
    putValueRecordHeader(record, h);
    ASSERT_EQ(gate.post(11, record, sizeof record), RequestGate::PostResult::Queued);
    // Failing the gate's queued requests yields the answer for sequence 12, which the test expects
    // ahead of the three answers already in the output fifo.
    DispatcherFailQueuedRequests(context.treeRegistry(), gate);
    for (int i = 0; i < 4; ++i) pass();

    ASSERT_EQ(asker.got.size(), 4u);
    struct Expected {
        uint16_t sequence;
        uint16_t code;
    };
    // QV_VALUE_NOT_FOUND and an unknown endpoint both map to the not-found code; QV_ERR_GENERAL
    // maps to the command-failed code.
    const Expected expected[] = {
        {12, wire::ERROR_NOT_FOUND}, {8, wire::ERROR_NOT_FOUND}, {9, wire::ERROR_NOT_FOUND}, {10, wire::ERROR_COMMAND_FAILED}};
    for (size_t i = 0; i < 4; ++i) {
        const std::string& reply = asker.got[i].text;
        // Every error reply has the fixed error reply size, and its code sits at kErrorCodeAt as a
        // 16-bit little-endian value.
        ASSERT_EQ(reply.size(), wire::kErrorReplySize);
        const auto* bytes = reinterpret_cast<const uint8_t*>(reply.data());
        EXPECT_EQ(wire::decodeHeader(bytes).type, wire::MSG_ERROR_REPLY);
        EXPECT_EQ(wire::decodeHeader(bytes).sequenceId, expected[i].sequence);
        EXPECT_EQ(le::get16(bytes + wire::kErrorCodeAt), expected[i].code);
        EXPECT_EQ(asker.got[i].dataClass, WRITE_CLASS_REPLY);
    }
    EXPECT_TRUE(subscriber.got.empty());
    EXPECT_TRUE(text.got.empty());
}

TEST_F(DispatcherFixture, SessionsBetweenProtocolsAreSkipped) {
    // Session 41 subscribes while it has no protocol, so neither its change push nor its reply may
    // reach it.
    RecordingSession switching(context, 41, INTERFACE_NONE), plain(context, 42, INTERFACE_TEXT);
    subscribe(switching, 0);
    subscribe(plain, 0);
    push(1, 41, ids[0], VALUE_FLAG_CHANGED, 5);
    push(2, 41, ids[0], VALUE_FLAG_REPLY_ONLY, 5);
    pass();
    pass();
    EXPECT_TRUE(switching.got.empty());
    // The plain session gets only the change; the reply-only record was for session 41.
    EXPECT_EQ(plain.got.size(), 1u);
}

TEST_F(DispatcherFixture, RecordsOfRemovedEndpointsAreConsumed) {
    RecordingSession s(context, 51, INTERFACE_TEXT);
    subscribe(s, 0);
    // Adding 100 to the first id gives an id that the tree never assigned.
    push(1, 51, ids[0] + 100, VALUE_FLAG_CHANGED, 1);  // never handed out
    {
        // Children are removed only under the tree locker. Removing OTHER's children withdraws
        // endpoint ids[1].
        DispatcherTreeLocker lock(tree);
        EXPECT_EQ(DispatcherTreeRemoveNodeChildren(tree, nodes[1]), QV_NO_ERROR);
    }
    push(2, 51, ids[1], VALUE_FLAG_REPLY_ONLY, 2);  // removed
    push(3, 51, ids[0], VALUE_FLAG_REPLY_ONLY, 3);
    // Records for the unknown and the removed endpoints still count as passed, and all three leave
    // the fifo, as the check on used() shows.
    EXPECT_EQ(pass() + pass() + pass(), 3u);
    ASSERT_EQ(s.got.size(), 1u);
    EXPECT_EQ(s.got[0].text, "/DEV4321/VALUE seq=3 kind=2 3\n");
    EXPECT_EQ(output->used(), 0u);
}

TEST_F(DispatcherFixture, StreamBlocksTravelTogetherOncePerProtocolOnStreamPasses) {
    RecordingSession t1(context, 61, INTERFACE_TEXT), t2(context, 62, INTERFACE_TEXT),
        b1(context, 63, INTERFACE_BINARY);
    for (RecordingSession* s : {&t1, &t2, &b1}) subscribe(*s, 2);
    // Ten appends of 64 bytes give 640 bytes, which each subscriber must receive in one block of
    // 640.
    for (int i = 0; i < 10; ++i) appendSamples(64);
    // A pass that is not a stream pass leaves the samples queued and delivers nothing.
    EXPECT_EQ(pass(false), 0u);
    EXPECT_TRUE(t1.got.empty());
    EXPECT_EQ(pass(true), 0u);  // stream data does not count as records
    for (RecordingSession* s : {&t1, &t2, &b1}) {
        ASSERT_EQ(s->got.size(), 1u);
        EXPECT_EQ(s->got[0].dataClass, WRITE_CLASS_STREAM);
        EXPECT_EQ(s->got[0].text, "/DEV4321/SAMPLE stream 640\n");
    }
    EXPECT_EQ(stream->used(), 0u);
}

// When many of a stream's subscribers leave at once, the others keep the
// readers they have and miss nothing.
TEST_F(DispatcherFixture, SubscribersThatStayKeepTheirStreamWhenOthersLeave) {
    std::vector<std::unique_ptr<RecordingSession>> sessions;
    // Sessions 0, 3, 6 and 9 use binary and the rest use text. The survivors 0, 4 and 8 therefore
    // cover both protocols.
    for (uint16_t i = 0; i < 12; ++i) {
        sessions.push_back(
            std::make_unique<RecordingSession>(context, uint16_t(70 + i), i % 3 ? INTERFACE_TEXT : INTERFACE_BINARY));
        subscribe(*sessions.back(), 2);
    }
    appendSamples(64);
    pass(true);
    // Nine of the twelve subscribers leave between the two stream passes.
    for (size_t i = 0; i < sessions.size(); ++i)
        if (i % 4 != 0) sessions[i].reset();
    appendSamples(128);
    pass(true);
    for (size_t i = 0; i < sessions.size(); i += 4) {
        const RecordingSession& s = *sessions[i];
        // A single attach shows that the survivors kept their reader and were not attached again.
        EXPECT_EQ(s.attached, 1);
        ASSERT_EQ(s.got.size(), 2u);
        EXPECT_EQ(s.got[0].text, "/DEV4321/SAMPLE stream 64\n");
        EXPECT_EQ(s.got[1].text, "/DEV4321/SAMPLE stream 128\n");
    }
}

TEST_F(DispatcherFixture, StreamDataFlowsInChunksAndAcrossTheRingEndWithoutLoss) {
    RecordingSession s(context, 71, INTERFACE_TEXT);
    subscribe(s, 2);
    const uint32_t mib = 1 << 20;
    // A reader of zero bytes followed by commitAll discards everything queued, which moves the
    // read position without any delivery.
    auto drainAll = [&] {
        FifoReader r(*stream, 0);
        if (r.isValid()) r.commitAll();
    };
    auto deliveredBytes = [&] {
        uint64_t total = 0;
        for (const Delivery& d : s.got) {
            // The prefix "/DEV4321/SAMPLE stream " is 23 characters long; the byte count follows
            // it.
            EXPECT_EQ(d.text.compare(0, 23, "/DEV4321/SAMPLE stream "), 0) << d.text;
            const uint64_t bytes = std::stoull(d.text.substr(23));
            // No single delivery may exceed the dispatcher's stream chunk.
            EXPECT_LE(bytes, impl::DispatcherImpl::kStreamChunk);
            total += bytes;
        }
        return total;
    };
    // Move the write position to 3 MiB of the 4 MiB ring, then 0.5 MiB at the
    // end of the ring and 1 MiB wrapping to its start.
    appendSamples(3 * mib);
    drainAll();
    appendSamples(mib / 2);
    appendSamples(mib);
    pass(true);
    EXPECT_EQ(stream->used(), 0u);
    // Only the 1.5 MiB written after the drain is delivered, half before the ring's end and one
    // MiB after its start.
    EXPECT_EQ(deliveredBytes(), mib + mib / 2);
    // Chunks of one pass are bounded; the rest follows on the next passes.
    s.got.clear();
    // Starting at 0.5 MiB, 2,200,000 bytes are drained; then 800,000 plus 1,500,000 bytes are
    // written, and they cross the ring's end again.
    appendSamples(2200000);
    drainAll();
    appendSamples(800000);
    appendSamples(1500000);
    // The pass limit only stops a stream that would never drain; each pass is bounded by the chunk
    // size.
    for (int i = 0; i < 1000 && stream->used() != 0; ++i) pass(true);
    ASSERT_EQ(stream->used(), 0u) << "the stream was not drained within 1000 passes";
    EXPECT_EQ(deliveredBytes(), 2300000u);
}

TEST_F(DispatcherFixture, ABurstTooLargeForOneEventArrivesWholeInSeveral) {
    setProtocolHooks(context.protocols(), INTERFACE_TEXT, makeAsciiProtocolHooks());
    setProtocolHooks(context.protocols(), INTERFACE_BINARY, makeBinaryProtocolHooks());
    RecordingSession text(context, 91, INTERFACE_TEXT), binary(context, 92, INTERFACE_BINARY);
    subscribe(text, 2);
    subscribe(binary, 2);
    // Two full MiB of demodulator samples: as text far more than one event
    // holds, and in binary the event header does not fit beside them either.
    const uint32_t samples = (2u << 20) / kDemodSampleSize;
    appendSamples(samples * kDemodSampleSize);
    pass(true);
    EXPECT_EQ(stream->used(), 0u);

    uint32_t textLines = 0;
    for (const Delivery& d : text.got) {
        // Each CRLF ends a line. One line per event is its path line, and the rest are one line
        // per sample.
        for (size_t at = d.text.find("\r\n"); at != std::string::npos; at = d.text.find("\r\n", at + 2)) ++textLines;
        --textLines;  // each event starts with its path line
    }
    EXPECT_GT(text.got.size(), 1u);
    EXPECT_EQ(textLines, samples);

    uint32_t binarySamples = 0;
    for (const Delivery& d : binary.got) {
        wire::ValueEventView event;
        ASSERT_TRUE(wire::decodeValueEvent(reinterpret_cast<const uint8_t*>(d.text.data()), uint32_t(d.text.size()),
                                           event));
        // In every binary event, the data length must match its sample count times the sample
        // size, so no event holds part of a sample.
        EXPECT_EQ(event.dataLength, event.count * kDemodSampleSize);
        binarySamples += event.count;
    }
    EXPECT_EQ(binarySamples, samples);
}

TEST_F(DispatcherFixture, AFailingConverterIsLoggedAndItsOutputStillSent) {
    test::LogCapture log;
    ProtocolHooks failing = test::StandInProtocol::hooks(INTERFACE_TEXT);
    // The converter writes one byte and reports a buffer too small. Its capacity must never exceed
    // the dispatcher's buffer size.
    failing.valueEncode = [](const std::string&, uint16_t, uint16_t, uint16_t, uint8_t* out, uint32_t capacity,
                             uint32_t& length, const uint8_t*, uint32_t) {
        EXPECT_LE(capacity, impl::DispatcherImpl::kBufferSize);
        out[0] = 'p';
        length = 1;
        return QV_STATUS(QV_BUFFER_TOO_SMALL);
    };
    setProtocolHooks(context.protocols(), INTERFACE_TEXT, failing);
    RecordingSession asker(context, 81, INTERFACE_TEXT), other(context, 82, INTERFACE_TEXT);
    subscribe(other, 0);
    push(1, 81, ids[0], VALUE_FLAG_CHANGED, 1);
    pass();
    ASSERT_EQ(asker.got.size(), 1u);
    // The partial output "p" is still written to the asker, and the push to the subscriber still
    // happens.
    EXPECT_EQ(asker.got[0].text, "p");
    ASSERT_EQ(other.got.size(), 1u);
    EXPECT_TRUE(log.contains("Error in conversion (referenced)."));
    EXPECT_TRUE(log.contains("Error in conversion (normal)."));
}

// A session that notes, for each of its answers, how many sessions of a crowd
// had left when it came (on the dispatcher's thread).
class CountingAsker : public RecordingSession {
public:
    CountingAsker(ServerContext& serverContext, uint16_t id, const std::atomic<int>& left)
        : RecordingSession(serverContext, id, INTERFACE_TEXT), left_(left) {}
    // Records the count at the time the answer arrives, but only for a whole header with a
    // sequence tag below 4, so leftAt is never indexed out of range.
    void answerRecord(const Endpoint&, const uint8_t* record, uint32_t length) override {
        if (length >= kValueRecordHeaderSize && getValueRecordHeader(record).sequenceTag < leftAt.size())
            leftAt[getValueRecordHeader(record).sequenceTag] = left_.load();
    }
    // Per sequence id: the sessions that had left when its answer came; -1
    // while it has not come.
    std::array<std::atomic<int>, 4> leftAt{{{-1}, {-1}, {-1}, {-1}}};

private:
    const std::atomic<int>& left_;
};

// A crowd that leaves at once, while something else holds the subscription
// lock, does not line up for that lock in front of the dispatcher: the
// sessions wait for its next pass, which answers a request about another
// instrument before it lets any of them go, and takes them all out.
TEST_F(DispatcherFixture, ACrowdThatLeavesAtOnceWaitsForTheDispatcherNotForTheSubscriptionLock) {
    // A second tree, device 4322, has a single RATE endpoint, and asker 60 gets the answers about
    // it.
    TreeRegistry& trees = context.treeRegistry();
    auto otherOutput = std::make_shared<BufferFifo<1024, 1 << 20>>();
    std::shared_ptr<DispatcherTree> other;
    int32_t rate = -1;
    {
        DispatcherTreeCreator creator(trees, TreeId::device(4322), otherOutput,
                                      std::make_shared<BufferFifo<16, 4096>>());
        other = creator.getTree();
        auto node = std::make_shared<TreeNode>();
        applyNodeIdentity(*node, "RATE", NodeNameKind::Plain, 1, 99);
        TreeNode::addChild(creator.getNode(), node);
        ASSERT_EQ(DispatcherTreeAddEndpoint(other, node, 0, &rate), QV_NO_ERROR);
    }
    constexpr int kCrowd = 40;
    std::atomic<int> left{0};
    CountingAsker asker(context, 60, left);
    std::vector<std::unique_ptr<RecordingSession>> crowd;
    for (int i = 0; i < kCrowd; ++i) {
        crowd.push_back(std::make_unique<RecordingSession>(context, uint16_t(100 + i), INTERFACE_TEXT));
        subscribe(*crowd.back(), 0);
    }
    // Writes a reply-only RATE value for session 60 and wakes the dispatcher's own thread to run a
    // pass.
    const auto answer = [&](uint16_t sequence) {
        ASSERT_EQ(ReturnParamValueInteger(*otherOutput, sequence, 60, uint32_t(rate), VALUE_FLAG_REPLY_ONLY, 7),
                  QV_NO_ERROR);
        trees.wakeSignal().notify();
    };
    // From here on, passes run on the dispatcher's thread, not the test's.
    dispatcher->start();
    // Its first answer shows that the dispatcher's thread runs its passes.
    answer(1);
    ASSERT_TRUE(test::waitUntil([&] { return asker.leftAt[1] >= 0; }));

    std::vector<std::atomic<pid_t>> leavers(kCrowd);
    std::vector<test::JoinedThread> leaving;
    {
        // While this exclusive lock is held, all 40 sessions leave on their own threads.
        UniqueLock<SharedTimedMutex> busy(trees.treeSubscriptionMutex());
        for (int i = 0; i < kCrowd; ++i) {
            leaving.emplace_back([&, i] {
                leavers[size_t(i)] = test::currentThreadId();
                crowd[size_t(i)].reset();
                ++left;
            });
        }
        // The test waits until every leaving thread has recorded its id and sleeps.
        ASSERT_TRUE(test::waitUntil([&] {
            return std::all_of(leavers.begin(), leavers.end(),
                               [](const std::atomic<pid_t>& tid) { return tid != 0 && test::threadSleeps(tid); });
        }));
        // A sleeping leaver must be waiting for the dispatcher, not lined up for the subscription
        // lock.
        EXPECT_FALSE(trees.subscriptionTurns().waiting()) << "sessions that leave wait for the subscription lock";
        // The second answer is posted while the lock is still held.
        answer(2);
    }
    EXPECT_TRUE(test::waitUntil([&] { return asker.leftAt[2] >= 0; }));
    // Zero means the answer about the other device came before any leaving session was let go.
    EXPECT_EQ(asker.leftAt[2], 0) << "the answer waited for sessions that left";
    for (test::JoinedThread& t : leaving) t.join();
    EXPECT_EQ(left, kCrowd);
    {
        // Once all have left, VALUE has no subscribers, and only the asker is still in the session
        // list.
        UniqueLock<SharedTimedMutex> lock(trees.treeSubscriptionMutex());
        const std::shared_ptr<Endpoint> value = DispatcherTreeFindEndpoint(*tree, ids[0]);
        EXPECT_TRUE(value->subscribers.empty());
        UniqueLock<SharedMutex> sessions(trees.sessionListMutex());
        EXPECT_EQ(trees.sessionClientList().size(), 1u);
    }
    // The dispatcher's thread stops before the second tree is taken down.
    dispatcher->stop();
    DispatcherTreeRemover remover(other);
}

}  // namespace
}  // namespace tarnix
