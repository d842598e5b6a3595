// The server's own tree "QV": its nodes and the answers of the server node,
// driven request by request on the test's thread.
#include "core/ClientNumbers.h"
#include "platform/endian/ByteOrder.h"
#include "core/QVException.h"
#include "core/fifo/QVFifo.h"
#include "core/LogCapture.h"
#include "core/ValueRecord.h"
#include "core/component/ExceptionCarrier.h"
#include "core/tree/PathResolution.h"
#include "server/listener/Listener.h"
#include "server/node/ServerNode.h"
#include "server/node/ServerNodeImpl.h"
#include "server/server/ServerContext.h"
#include "support/ThreadState.h"
#include "support/Wait.h"

#include <limits>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <vector>

namespace tarnix {
namespace {

// The severities of the captured records with this message, in order.
std::vector<int> severitiesOf(const test::LogCapture& log, const std::string& message) {
    // Repeats are kept, so a message logged twice gives two entries, and an empty result means it
    // was never logged.
    std::vector<int> found;
    for (const test::CapturedRecord& record : log.records())
        if (record.message == message) found.push_back(record.severity);
    return found;
}

// A reply copied out of the output FIFO. The header is parsed from the first 12 bytes, integer()
// and number() read the 8-byte little-endian value at offset 12, and text() takes everything from
// offset 16 to the end.
struct Answer {
    ValueRecordHeader header;
    std::vector<uint8_t> bytes;
    int64_t integer() const { return int64_t(le::get64(bytes.data() + 12)); }
    double number() const { return le::getDouble(bytes.data() + 12); }
    std::string text() const { return std::string(bytes.begin() + 16, bytes.end()); }
};

class ServerNodeFixture : public ::testing::Test {
protected:
    // The listener is handed to the node before createTree. The endpoint ids are read only after
    // the tree exists, and the tests address every endpoint through them.
    void SetUp() override {
        listener = std::make_shared<Listener>(carrier, context);
        node = std::make_shared<ServerNode>(carrier, context);
        node->impl().setListener(listener);
        node->impl().createTree();
        ids = node->impl().endpointIds();
    }
    // The log threshold is process-wide and level writes change it, so each test puts it back to
    // 3, the default the tree gives the level.
    void TearDown() override { logging::setLogLevel(3); }

    // Writes one whole record into the request FIFO and serves exactly one request on the test
    // thread. A request that could not be served fails the test.
    void post(const std::vector<uint8_t>& record) {
        FifoWriter writer(*node->impl().requestFifo(), uint32_t(record.size()));
        ASSERT_TRUE(writer.isValid());
        writer.commit(record.data(), uint32_t(record.size()));
        ASSERT_TRUE(node->impl().serveOneRequest());
    }
    // Fixed tags 17 and 5 let each test check that a reply echoes its request's sequence and
    // session tags.
    static ValueRecordHeader header(int32_t id, uint16_t kind) {
        ValueRecordHeader h;
        h.sequenceTag = 17;
        h.sessionTag = 5;
        h.endpointId = uint32_t(id);
        h.kind = kind;
        return h;
    }
    // A read is the 12-byte header alone, with kind DATATYPE_GETVALUE.
    void read(int32_t id) {
        std::vector<uint8_t> r(12);
        putValueRecordHeader(r.data(), header(id, DATATYPE_GETVALUE));
        post(r);
    }
    // 20 bytes: the 12-byte header followed by the 8-byte value at offset 12.
    void writeInteger(int32_t id, int64_t value) {
        std::vector<uint8_t> r(20);
        putValueRecordInteger(r.data(), header(id, 0), value);
        post(r);
    }
    void writeDouble(int32_t id, double value) {
        std::vector<uint8_t> r(20);
        putValueRecordDouble(r.data(), header(id, 0), value);
        post(r);
    }
    // Drains the output FIFO, committing each record after copying it, and returns when none is
    // left. Each call therefore sees only the replies queued since the previous call.
    std::vector<Answer> answers() {
        std::vector<Answer> all;
        for (;;) {
            FifoReader reader(*node->impl().outputFifo(), 0);
            if (!reader.isValid()) return all;
            Answer a;
            a.header = getValueRecordHeader(reader.data());
            a.bytes.assign(reader.data(), reader.data() + reader.length());
            all.push_back(a);
            reader.commitAll();
        }
    }
    // One failed-request answer per id, in order, with the request's tags.
    void expectFailedAnswers(const std::vector<int32_t>& expected) {
        auto all = answers();
        ASSERT_EQ(all.size(), expected.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(all[i].header.kind, DATATYPE_REQUEST_FAILED);
            EXPECT_EQ(all[i].header.flags, VALUE_FLAG_REPLY_ONLY);
            EXPECT_EQ(all[i].header.sequenceTag, 17);
            EXPECT_EQ(all[i].header.sessionTag, 5);
            EXPECT_EQ(all[i].header.endpointId, uint32_t(expected[i]));
        }
    }
    // Fails the test unless exactly one reply is queued.
    Answer single() {
        auto all = answers();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Answer{} : all[0];
    }

    ServerContext context;
    exception::ExceptionCarrier carrier;
    std::shared_ptr<Listener> listener;
    std::shared_ptr<ServerNode> node;
    impl::ServerNodeImpl::EndpointIds ids;
};

// The five children come in this order. Endpoint ids run from 0 for TREES to 9 for CLOCKBASE, in
// the order listed below, and each endpoint's path is the upper-case path.
TEST_F(ServerNodeFixture, TheTreeHasItsNodesInOrderWithEndpointsAndHelp) {
    NodeSet qv;
    DispatcherResolvePathList(context.treeRegistry(), qv, "", "/qv");
    ASSERT_EQ(qv.size(), 1u);
    const TreeNode::Ptr& root = *qv.begin();
    EXPECT_EQ(root->getName(), "QV");
    EXPECT_EQ(root->type(), 2);
    EXPECT_EQ(root->properties().count("note"), 0u);
    std::vector<std::string> names;
    for (auto& child : root->children()) names.push_back(child->getName());
    EXPECT_EQ(names, (std::vector<std::string>{"ABOUT", "CONFIG", "TREES", "DEBUG", "CLOCKBASE"}));

    struct Expected {
        const char* path;
        int32_t type;
        int32_t id;
    };
    for (const Expected& e : {Expected{"/QV/TREES", 11, 0}, Expected{"/QV/ABOUT/VERSION", 4, 1},
                              Expected{"/QV/ABOUT/REVISION", 5, 2}, Expected{"/QV/ABOUT/FWREVISION", 6, 3},
                              Expected{"/QV/ABOUT/COPYRIGHT", 7, 4}, Expected{"/QV/CONFIG/PORT", 9, 5},
                              Expected{"/QV/CONFIG/OPEN", 10, 6}, Expected{"/QV/DEBUG/LEVEL", 13, 7},
                              Expected{"/QV/DEBUG/OUT", 14, 8}, Expected{"/QV/CLOCKBASE", 15, 9}}) {
        NodeSet set;
        DispatcherResolvePathList(context.treeRegistry(), set, "", e.path);
        ASSERT_EQ(set.size(), 1u) << e.path;
        const TreeNode::Ptr& n = *set.begin();
        EXPECT_EQ(n->type(), e.type) << e.path;
        ASSERT_TRUE(n->endpoint()) << e.path;
        EXPECT_EQ(n->endpoint()->id, e.id) << e.path;
        EXPECT_EQ(n->endpoint()->path, e.path);
        EXPECT_TRUE(n->properties().count("short")) << e.path;
    }

    NodeSet debugNodes;
    // One string names three paths separated by spaces, and all three nodes carry nolist set to
    // true.
    DispatcherResolvePathList(context.treeRegistry(), debugNodes, "", "/qv/debug /qv/debug/level /qv/debug/out");
    for (const auto& n : debugNodes) {
        bool nolist = false;
        EXPECT_TRUE(n->getProperty("nolist", nolist) && nolist) << n->getName();
    }
    // What PORT and LEVEL take (LEVEL: 0 to 6; a server starts at 3 without
    // the option "debug").
    const struct {
        const char* path;
        int64_t from, to, byDefault;
    } ranges[] = {{"/qv/config/port", 1024, 65535, 8005}, {"/qv/debug/level", 0, 6, 3}};
    for (const auto& range : ranges) {
        NodeSet set;
        DispatcherResolvePathList(context.treeRegistry(), set, "", range.path);
        ASSERT_EQ(set.size(), 1u) << range.path;
        const TreeNode& n = **set.begin();
        EXPECT_EQ(n.properties().at("from").get<int64_t>(), range.from) << range.path;
        EXPECT_EQ(n.properties().at("to").get<int64_t>(), range.to) << range.path;
        EXPECT_EQ(n.properties().at("default").get<int64_t>(), range.byDefault) << range.path;
    }
    NodeSet open;
    DispatcherResolvePathList(context.treeRegistry(), open, "", "/qv/config/open");
    const NodeValueList& values = (*open.begin())->properties().at("values").get<NodeValueList>();
    ASSERT_EQ(values.count, 2u);
    EXPECT_EQ(values.entries[1].description, "server is open for connections from outside");
    // Exactly one of the tree's endpoints is buffered.
    EXPECT_EQ(node->impl().tree()->bufferedEndpoints.size(), 1u);
}

TEST_F(ServerNodeFixture, ReadsAnswerWithRepliesOfTheRightKind) {
    // The port read comes from the listener, so a port set there shows through the node's reply.
    listener->setPort(40123);
    struct ReadCase {
        int32_t id;
        uint16_t kind;
        std::string value;
    };
    for (const ReadCase& c : {ReadCase{ids.port, DATATYPE_INTEGER, "40123"}, ReadCase{ids.open, DATATYPE_INTEGER, "0"},
                              ReadCase{ids.level, DATATYPE_INTEGER, "3"},
                              ReadCase{ids.revision, DATATYPE_INTEGER, "17045"},
                              ReadCase{ids.fwRevision, DATATYPE_INTEGER, "14939"},
                              ReadCase{ids.version, DATATYPE_BYTEARRAY, "12.08"},
                              ReadCase{ids.clockBase, DATATYPE_DOUBLE, "10"}}) {
        read(c.id);
        Answer a = single();
        EXPECT_EQ(a.header.sequenceTag, 17);
        EXPECT_EQ(a.header.sessionTag, 5);
        EXPECT_EQ(a.header.endpointId, uint32_t(c.id));
        EXPECT_EQ(a.header.flags, VALUE_FLAG_REPLY_ONLY);
        ASSERT_EQ(a.header.kind, c.kind) << c.id;
        // The double is cut to an int before printing, so a clock base of 10.0 compares as "10".
        const std::string value = c.kind == DATATYPE_INTEGER ? std::to_string(a.integer())
                                  : c.kind == DATATYPE_DOUBLE ? std::to_string(int(a.number()))
                                                              : a.text();
        EXPECT_EQ(value, c.value);
    }
    read(ids.copyright);
    EXPECT_EQ(single().text(), "Copyright (C) The LQ3 host software authors");

    // Nodes that cannot be read still answer, as failed requests, so a client
    // told to expect a value is not left waiting.
    test::LogCapture log;
    // TREES and OUT cannot be read. Each still gets a failed-request reply, and each logs a
    // warning.
    read(ids.trees);
    read(ids.out);
    expectFailedAnswers({ids.trees, ids.out});
    // The client's mistake, not the server's error.
    EXPECT_EQ(severitiesOf(log, "DATATYPE_GETVALUE: Unknown node."),
              (std::vector<int>{logging::warning, logging::warning}));
}

// `node` points to a member of EndpointIds and is resolved against the fixture's ids once the tree
// exists. `flags` and `answer` are what the single reply must carry.
struct WriteCase {
    const char* name;
    int32_t impl::ServerNodeImpl::EndpointIds::*node;
    bool asDouble;
    double value;
    uint16_t flags;
    int64_t answer;
};

class ServerNodeWrites : public ServerNodeFixture, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ServerNodeWrites, ClampAndAnswer) {
    const WriteCase& c = GetParam();
    const int32_t id = ids.*c.node;
    if (c.asDouble)
        writeDouble(id, c.value);
    else
        writeInteger(id, int64_t(c.value));
    Answer a = single();
    EXPECT_EQ(a.header.flags, c.flags);
    EXPECT_EQ(a.integer(), c.answer);
}

using Ids = impl::ServerNodeImpl::EndpointIds;
// Writes are clamped to the setting's range, and the reply carries the stored value. Port 80
// becomes 1024 and 70000 becomes 65535; 9000.9 is cut to 9000 and infinity clamps to 65535; open 2
// becomes 1; level 9 becomes 6. A write equal to the current value is answered reply-only, and
// level -1 leaves the level at 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerNodeWrites,
    ::testing::Values(WriteCase{"portLow", &Ids::port, false, 80, VALUE_FLAG_CHANGED, 1024},
                      WriteCase{"portHigh", &Ids::port, false, 70000, VALUE_FLAG_CHANGED, 65535},
                      WriteCase{"portSame", &Ids::port, false, 8005, VALUE_FLAG_REPLY_ONLY, 8005},
                      WriteCase{"portDouble", &Ids::port, true, 9000.9, VALUE_FLAG_CHANGED, 9000},
                      WriteCase{"portInfinite", &Ids::port, true, INFINITY, VALUE_FLAG_CHANGED, 65535},
                      WriteCase{"openTwo", &Ids::open, false, 2, VALUE_FLAG_CHANGED, 1},
                      WriteCase{"openZero", &Ids::open, false, 0, VALUE_FLAG_REPLY_ONLY, 0},
                      WriteCase{"levelHigh", &Ids::level, false, 9, VALUE_FLAG_CHANGED, 6},
                      WriteCase{"levelSame", &Ids::level, false, 3, VALUE_FLAG_REPLY_ONLY, 3},
                      WriteCase{"levelNegative", &Ids::level, false, -1, VALUE_FLAG_REPLY_ONLY, 3}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

// NaN and integers wider than 32 bits, such as 2^32+1 or the int64 extremes, get a failed reply
// with kRefusedValueStatus at offset 12. A read afterwards shows the value from before.
TEST_F(ServerNodeFixture, NumbersThatFitNoSettingWordAreRefusedAndChangeNothing) {
    for (int32_t id : {ids.port, ids.open, ids.level}) {
        SCOPED_TRACE(id);
        read(id);
        const int64_t before = single().integer();
        writeDouble(id, NAN);
        expectFailedAnswers({id});
        for (int64_t wide : {(int64_t(1) << 32) + 1, std::numeric_limits<int64_t>::min(),
                             std::numeric_limits<int64_t>::max()}) {
            writeInteger(id, wide);
            auto all = answers();
            ASSERT_EQ(all.size(), 1u);
            EXPECT_EQ(all[0].header.kind, DATATYPE_REQUEST_FAILED);
            EXPECT_EQ(le::get32(all[0].bytes.data() + 12), uint32_t(kRefusedValueStatus));
        }
        read(id);
        EXPECT_EQ(single().integer(), before);
    }
}

TEST_F(ServerNodeFixture, LevelWritesSetTheThresholdAndLeaveControlCodes) {
    writeInteger(ids.level, 5);
    EXPECT_EQ(single().integer(), 5);
    EXPECT_EQ(logging::logLevel(), 5);
    EXPECT_EQ(node->impl().debugLevel(), 5);

    // A negative level is kept as a pending control code and leaves the level alone.
    // takeControlCode is true only for the pending code and clears it, so a second take of -99
    // fails.
    writeInteger(ids.level, -99);
    EXPECT_EQ(single().header.flags, VALUE_FLAG_REPLY_ONLY);
    EXPECT_FALSE(node->takeControlCode(-97));
    EXPECT_TRUE(node->takeControlCode(-99));
    EXPECT_FALSE(node->takeControlCode(-99));

    // A second code before the server thread looks replaces the first.
    writeInteger(ids.level, -99);
    // -97.5 sent as a double is taken as -97 and replaces the pending -99.
    writeDouble(ids.level, -97.5);
    // Drains both replies so they do not stay in the output FIFO.
    answers();
    EXPECT_FALSE(node->takeControlCode(-99));
    EXPECT_TRUE(node->takeControlCode(-97));
    EXPECT_EQ(logging::logLevel(), 5);
}

// Each write to an endpoint that takes no writes logs exactly one warning and gets a failed reply.
TEST_F(ServerNodeFixture, OtherWritesAreAnsweredAsFailedWithOrWithoutALog) {
    test::LogCapture log;
    writeInteger(ids.version, 1);
    writeDouble(ids.trees, 1.0);
    writeInteger(ids.out, 1);
    EXPECT_EQ(log.messages().size(), 3u);
    EXPECT_EQ(severitiesOf(log, "Unknown node."),
              (std::vector<int>{logging::warning, logging::warning, logging::warning}));
    expectFailedAnswers({ids.version, ids.trees, ids.out});

    // A byte array sent to the port is refused without a log line, and the listener keeps its
    // default port.
    std::vector<uint8_t> bytes(20);
    putValueRecordByteArray(bytes.data(), header(ids.port, 0), "1234", 4);
    post(bytes);
    expectFailedAnswers({ids.port});
    EXPECT_EQ(log.messages().size(), 3u);
    EXPECT_EQ(listener->getPort(), Listener::kDefaultPort);
}

// The record for DEV1234 is 48 bytes. The 16-bit fields at offsets 0, 2, 8 and 10 hold 0, 0xFFFF,
// 16 and 0, the trees endpoint id sits at 4 and the code at 12, and from 16 comes the
// zero-terminated indexed name joined with its index. A 40-character name keeps only 32.
TEST_F(ServerNodeFixture, TreeChangeRecordsCarryCodeAndDisplayName) {
    auto device = std::make_shared<TreeNode>();
    device->setIndexedName("DEV");
    device->setIndex(1234);
    node->pushDeviceMessage(device, 1);
    auto longName = std::make_shared<TreeNode>();
    longName->setName(std::string(40, 'N'));
    node->pushDeviceMessage(longName, 2);

    auto all = answers();
    ASSERT_EQ(all.size(), 2u);
    const std::vector<uint8_t>& r = all[0].bytes;
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(le::get16(&r[0]), 0);
    EXPECT_EQ(le::get16(&r[2]), 0xFFFF);
    EXPECT_EQ(le::get32(&r[4]), uint32_t(ids.trees));
    EXPECT_EQ(le::get16(&r[8]), 16);
    EXPECT_EQ(le::get16(&r[10]), 0);
    EXPECT_EQ(le::get32(&r[12]), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[16])), "DEV1234");
    EXPECT_EQ(std::string(all[1].bytes.begin() + 16, all[1].bytes.end()), std::string(32, 'N'));

    // A null node throws instead of queuing a record.
    EXPECT_THROW(node->pushDeviceMessage(nullptr, 0), QVException);
}

TEST_F(ServerNodeFixture, AFullOutputFifoLosesNoticesButARequestWaitsForRoom) {
    test::LogCapture log;
    auto device = std::make_shared<TreeNode>();
    device->setName("DEV1");
    // kFifoBlocks notices fill the output FIFO, so the next push is dropped with a log line and no
    // exception.
    for (uint32_t i = 0; i < impl::ServerNodeImpl::kFifoBlocks; ++i) node->pushDeviceMessage(device, 1);
    EXPECT_NO_THROW(node->pushDeviceMessage(device, 0));
    bool dropped = false;
    for (const std::string& m : log.messages()) dropped = dropped || m.find("PushDeviceMessage: output FIFO full") == 0;
    EXPECT_TRUE(dropped);

    // The request is not taken while its answer could not be queued ...
    std::vector<uint8_t> r(12);
    putValueRecordHeader(r.data(), header(ids.revision, DATATYPE_GETVALUE));
    FifoWriter writer(*node->impl().requestFifo(), uint32_t(r.size()));
    ASSERT_TRUE(writer.isValid());
    writer.commit(r.data(), uint32_t(r.size()));
    // serveOneRequest returns false and leaves the request in its FIFO while its answer has no
    // room.
    EXPECT_FALSE(node->impl().serveOneRequest());
    EXPECT_EQ(node->impl().requestFifo()->used(), 1u);
    // ... and is answered once the dispatcher has made room.
    EXPECT_EQ(answers().size(), impl::ServerNodeImpl::kFifoBlocks);
    EXPECT_TRUE(node->impl().serveOneRequest());
    Answer a = single();
    EXPECT_EQ(a.header.endpointId, uint32_t(ids.revision));
    EXPECT_EQ(a.integer(), 17045);
}

TEST_F(ServerNodeFixture, AReadAnsweredAtOncePassesNothingQueuedBeforeItAndNothingQueuedAfterPassesIt) {
    const auto& directRead = node->impl().tree()->directRead;
    ASSERT_TRUE(bool(directRead));
    std::vector<std::vector<uint8_t>> got;
    const auto keep = [&](const uint8_t* record, uint32_t length) { got.emplace_back(record, record + length); };
    // Nothing queued: answered at once.
    EXPECT_TRUE(directRead(17, 5, ids.revision, true, keep));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(int64_t(le::get64(got[0].data() + 12)), 17045);
    // The push of a change waits for the dispatcher: the read goes behind it.
    writeInteger(ids.level, 5);
    // With a reply still queued, directRead returns false and never calls the callback, and the
    // output FIFO holds only the write's answer.
    EXPECT_FALSE(directRead(18, 5, ids.level, true, keep));
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(answers().size(), 1u);
    // A record the tree queues while an answer is handed over comes after it.
    auto device = std::make_shared<TreeNode>();
    device->setName("DEV1");
    std::atomic<pid_t> pusher{0};
    std::future<void> pushed;
    EXPECT_TRUE(directRead(19, 5, ids.level, true, [&](const uint8_t* record, uint32_t length) {
        keep(record, length);
        // The push is started inside the callback, so it has to wait until the handed-over answer
        // is done.
        pushed = std::async(std::launch::async, [&] {
            pusher.store(test::currentThreadId());
            node->pushDeviceMessage(device, 1);
        });
        // Waits until the pushing thread sleeps, meaning it is blocked, and checks that it has
        // queued nothing while the callback runs.
        EXPECT_TRUE(test::waitUntil([&] { return pusher.load() != 0 && test::threadSleeps(pusher.load()); }));
        EXPECT_EQ(node->impl().outputFifo()->used(), 0u);
    }));
    ASSERT_TRUE(pushed.valid());
    // Once the callback returns the push goes through. The level answer, 5, is second in `got`,
    // and the notice is the one record in the FIFO.
    pushed.wait();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(int64_t(le::get64(got[1].data() + 12)), 5);
    EXPECT_EQ(answers().size(), 1u);
}

}  // namespace
}  // namespace tarnix
