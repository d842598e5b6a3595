/*
 * Tests the request path of the device trees. Node sets resolved from path strings are posted as
 * little-endian records into the request FIFO of each target's tree, and the file also covers how
 * TreeWrite treats a full or empty write, session subscriptions to endpoints and their removal,
 * the timed subscription lock, the order of answers across direct reads and posted requests, and
 * the session client list. The RequestPosting fixture registers two trees and a client with a
 * fixed session id, and Subscriptions adds a count of one session's subscriptions over every tree.
 * Posted records are checked through header(), which reads the 12-byte record header.
 */
#include "TreeTestSupport.h"

#include "platform/endian/ByteOrder.h"
#include "core/LogCapture.h"
#include "core/tree/PathResolution.h"
#include "core/tree/RequestPosting.h"
#include "core/tree/Subscriptions.h"
#include "support/JoinedThread.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include <algorithm>
#include <future>
#include <iterator>
#include <list>
#include <memory>

namespace tarnix {
namespace {

using test::ScopedTree;

// Collects every node that the path list names. One string may hold several space-separated paths
// and wildcards, and group nodes come back as well as leaves.
NodeSet resolve(TreeRegistry& registry, const std::string& path) {
    NodeSet set;
    DispatcherResolvePathList(registry, set, "", path);
    return set;
}

// Header fields of one request record. length is the size of the whole vector, not a field stored
// in the record.
struct Record {
    uint16_t sequence, session;
    uint32_t endpoint;
    uint16_t kind, flags;
    size_t length;
};

// Reads little-endian: sequence at byte 0, session at 2, endpoint at 4, kind at 8 and flags at 10,
// with any value starting at 12. Callers pass only whole records of at least 12 bytes.
Record header(const std::vector<uint8_t>& r) {
    return {le::get16(&r[0]), le::get16(&r[2]), le::get32(&r[4]), le::get16(&r[8]), le::get16(&r[10]), r.size()};
}

class RequestPosting : public ::testing::Test {
protected:
    // Every record this client posts must carry 0x1234 in its session field.
    RequestPosting() { client_.sessionId = 0x1234; }
    TreeRegistry registry;
    // DEV99 is built with two demodulators; DEV1234 is built by ScopedTree without an explicit
    // builder.
    ScopedTree small_{registry, TreeId::device(99),
                      [](const DispatcherTreeLock& lock) { test::buildDemoDevice(lock, 2); }};
    ScopedTree device_{registry, TreeId::device(1234)};
    SessionClient client_;
};

// The last path is a group node and posts nothing, so three leaves give three records: two in
// DEV1234's FIFO and one in DEV99's, each 12 header bytes plus an 8-byte double, which makes 20.
TEST_F(RequestPosting, SetDoubleWritesOneRecordPerEndpointIntoItsTree) {
    NodeSet set =
        resolve(registry, "/dev1234/demods/0/rate /dev1234/demods/1/rate /dev99/demods/1/rate /dev1234/demods");
    EXPECT_EQ(QV_NO_ERROR, DispatcherPostSetDouble(7, client_, set, 2.5));

    const auto big = test::drainRecords(device_.requests());
    const auto small = test::drainRecords(small_.requests());
    ASSERT_EQ(2u, big.size());
    ASSERT_EQ(1u, small.size());
    std::vector<uint32_t> ids;
    for (const auto* records : {&big, &small}) {
        for (const auto& r : *records) {
            const Record h = header(r);
            EXPECT_EQ(20u, h.length);
            EXPECT_EQ(7, h.sequence);
            EXPECT_EQ(0x1234, h.session);
            EXPECT_EQ(DATATYPE_DOUBLE, h.kind);
            EXPECT_EQ(0, h.flags);
            EXPECT_EQ(2.5, le::getDouble(&r[12]));
            ids.push_back(h.endpoint);
        }
    }
    // RATE is the second leaf of each instance: ids 1 and 4 in DEV1234, 4 in DEV99.
    EXPECT_EQ((std::vector<uint32_t>{1, 4, 4}), ids);
}

TEST_F(RequestPosting, GroupNodesPostNothing) {
    // A device node and a wildcard over demodulator instances resolve only to groups, so the call
    // succeeds while writing nothing.
    EXPECT_EQ(QV_NO_ERROR, DispatcherPostGetRequest(1, client_, resolve(registry, "/dev1234 /dev1234/demods/*")));
    EXPECT_TRUE(test::drainRecords(device_.requests()).empty());
}

// Five posts to one leaf. A get is the header alone (12 bytes), an integer adds 8 bytes (20), and
// a byte array adds a 4-byte count and then its data (16 + n). Sequence tags 1 to 5 come out in
// posting order.
TEST_F(RequestPosting, RecordsHaveTheLayoutOfTheirKind) {
    const NodeSet rate = resolve(registry, "/dev1234/demods/0/rate");
    const uint8_t bytes[3] = {0xAA, 0xBB, 0xCC};
    EXPECT_EQ(DispatcherPostGetRequest(1, client_, rate), QV_NO_ERROR);
    EXPECT_EQ(DispatcherPostSetInteger(2, client_, rate, -1), QV_NO_ERROR);
    EXPECT_EQ(DispatcherPostSetInteger(3, client_, rate, 2147483647), QV_NO_ERROR);
    EXPECT_EQ(DispatcherPostSetBytes(4, client_, rate, 0, nullptr), QV_NO_ERROR);
    EXPECT_EQ(DispatcherPostSetBytes(5, client_, rate, 3, bytes), QV_NO_ERROR);
    const auto records = test::drainRecords(device_.requests());
    ASSERT_EQ(5u, records.size());

    EXPECT_EQ(12u, records[0].size());
    EXPECT_EQ(DATATYPE_GETVALUE, header(records[0]).kind);
    EXPECT_EQ(20u, records[1].size());
    EXPECT_EQ(DATATYPE_INTEGER, header(records[1]).kind);
    // -1 is stored as the 64-bit two's complement, with all bits set.
    EXPECT_EQ(~uint64_t(0), le::get64(&records[1][12]));
    EXPECT_EQ(uint64_t(2147483647), le::get64(&records[2][12]));
    EXPECT_EQ(16u, records[3].size());
    EXPECT_EQ(DATATYPE_BYTEARRAY, header(records[3]).kind);
    EXPECT_EQ(0u, le::get32(&records[3][12]));
    ASSERT_EQ(19u, records[4].size());
    EXPECT_EQ(3u, le::get32(&records[4][12]));
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3), std::vector<uint8_t>(records[4].begin() + 16, records[4].end()));
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(i + 1, header(records[i]).sequence);
        // Endpoint 1 is the rate of demodulator 0.
        EXPECT_EQ(1u, header(records[i]).endpoint);
    }
}

// This FIFO takes the two posted records and has no room for a third.
TEST(TreeWrite, AFullRequestFifoLosesTheRecordAndSaysSo) {
    TreeRegistry registry;
    ScopedTree device(registry, TreeId::device(5), test::ScopedTree::buildDemoDeviceDefault(),
                      std::make_shared<BufferFifo<2, 1024>>());
    SessionClient client;
    const NodeSet rate = resolve(registry, "/dev5/demods/0/rate");
    EXPECT_EQ(DispatcherPostSetDouble(1, client, rate, 1.0), QV_NO_ERROR);
    EXPECT_EQ(DispatcherPostSetDouble(2, client, rate, 2.0), QV_NO_ERROR);

    testing::internal::CaptureStdout();
    const uint8_t record[20] = {};
    // Writing directly into the full FIFO returns QV_OVERFLOW. The next line's post still returns
    // QV_NO_ERROR, although its record is lost and only the printed messages show it.
    EXPECT_EQ(QV_OVERFLOW, TreeWrite(*device.tree(), record, sizeof record));
    EXPECT_EQ(DispatcherPostSetDouble(3, client, rate, 3.0), QV_NO_ERROR);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_NE(std::string::npos, printed.find("QV_OVERFLOW in "));
    EXPECT_NE(std::string::npos, printed.find("Can't write to tree -> QV_OVERFLOW\n"));
    const auto records = test::drainRecords(device.requests());
    ASSERT_EQ(2u, records.size());
    // Only sequences 1 and 2 remain; the record with sequence 3 never arrived.
    EXPECT_EQ(2, header(records[1]).sequence);
}

TEST(TreeWrite, IgnoresEmptyWrites) {
    TreeRegistry registry;
    ScopedTree device(registry, TreeId::device(5));
    const uint8_t byte = 0;
    // A zero-length write reports no error and leaves the FIFO with nothing in use.
    EXPECT_EQ(QV_NO_ERROR, TreeWrite(*device.tree(), &byte, 0));
    EXPECT_EQ(0u, device.requests().used());
}

class Subscriptions : public RequestPosting {
protected:
    // Counts the subscriber entries equal to this client's address on every endpoint of every
    // registered tree. A client listed twice on one endpoint would count twice, which is how the
    // tests detect duplicates.
    size_t subscribedEndpoints(const SessionClient& client) {
        size_t count = 0;
        for (const auto& tree : registry.dispatcherTreeMap())
            for (const auto& endpoint : tree.second->endpoints)
                for (SessionClient* s : endpoint.second->subscribers) count += (s == &client);
        return count;
    }
};

// Flag 1 subscribes and flag 0 unsubscribes; repeating either call changes nothing.
TEST_F(Subscriptions, SubscribingTwiceListsTheSessionOnce) {
    const NodeSet rate = resolve(registry, "/dev1234/demods/0/rate");
    EXPECT_EQ(QV_NO_ERROR, DispatcherSubscribeNodeSet(registry, &client_, 1, rate));
    EXPECT_EQ(QV_NO_ERROR, DispatcherSubscribeNodeSet(registry, &client_, 1, rate));
    EXPECT_EQ(1u, (*rate.begin())->endpoint()->subscribers.size());
    EXPECT_EQ(QV_NO_ERROR, DispatcherSubscribeNodeSet(registry, &client_, 0, rate));
    EXPECT_EQ(QV_NO_ERROR, DispatcherSubscribeNodeSet(registry, &client_, 0, rate));
    EXPECT_EQ(0u, subscribedEndpoints(client_));
}

TEST_F(Subscriptions, ADeviceNodeSubscribesEveryLeafBelowIt) {
    SessionClient other;
    EXPECT_EQ(QV_NO_ERROR,
              DispatcherSubscribeNodeSet(registry, &other, 1, resolve(registry, "/dev1234/demods/1/sample")));
    EXPECT_EQ(QV_NO_ERROR, DispatcherSubscribeNodeSet(registry, &client_, 1, resolve(registry, "/dev1234")));
    // DEV1234 has 13 leaves below it, and each one now lists the client.
    EXPECT_EQ(13u, subscribedEndpoints(client_));
    const auto& sample = device_.tree()->endpoints.at(5)->subscribers;
    // Endpoint 5 is demodulator 1's sample. Its subscribers stay in subscription order, so the
    // earlier subscriber comes first.
    EXPECT_EQ((std::list<SessionClient*>{&other, &client_}), sample.inOrder());  // subscription order
    EXPECT_EQ(QV_NO_ERROR, DispatcherSubscribeNodeSet(registry, &client_, 0, resolve(registry, "/dev1234/demods")));
    // After unsubscribing everything under demods, one leaf of DEV1234 that lies outside demods
    // stays subscribed.
    EXPECT_EQ(1u, subscribedEndpoints(client_));
}

TEST_F(Subscriptions, RemovingAClientClearsEveryListAndTheSessionList) {
    {
        // The client goes onto the session list under the exclusive lock, so that
        // DispatcherRemoveClient has an entry to take off there too.
        UniqueLock<SharedMutex> lock(registry.sessionListMutex());
        registry.sessionClientList().append(client_);
    }
    EXPECT_EQ(DispatcherSubscribeNodeSet(registry, &client_, 1, resolve(registry, "/dev*")), QV_NO_ERROR);
    // /dev* covers both trees: 13 leaves of DEV1234 plus 7 of DEV99 give 20.
    EXPECT_EQ(20u, subscribedEndpoints(client_));
    EXPECT_EQ(QV_NO_ERROR, DispatcherRemoveClient(registry, &client_));
    EXPECT_EQ(0u, subscribedEndpoints(client_));
    SharedLock<SharedMutex> lock(registry.sessionListMutex());
    EXPECT_EQ(nullptr, registry.sessionClientList().find(0x1234));
}

// A session that leaves takes itself off the lists it is on and leaves the
// others in their order, also after trees it was subscribed to went and came
// back; its record of what it is on keeps no more than it needs meanwhile.
TEST_F(Subscriptions, ALeavingSessionTakesOnlyItselfOffTheListsItIsOn) {
    SessionClient before, after;
    const auto subscribeAll = [&](const std::string& path) {
        for (SessionClient* c : {&before, &client_, &after})
            EXPECT_EQ(DispatcherSubscribeNodeSet(registry, c, 1, resolve(registry, path)), QV_NO_ERROR);
    };
    subscribeAll("/dev1234/demods/1/sample /dev99");
    const auto entries = [](const SessionClient& c) {
        return size_t(std::distance(c.subscriptions.begin(), c.subscriptions.end()));
    };
    // Each round destroys DEV99 and builds it again before all three sessions subscribe anew.
    // Entries for trees that are gone therefore pile up in a session's record unless they are
    // dropped, and the bound checked below is max(64, 2 × live).
    small_.remove();
    std::unique_ptr<ScopedTree> again;
    for (int round = 0; round < 20; ++round) {
        // Resetting first means two trees with id 99 never exist at the same time.
        again.reset();
        again = std::make_unique<ScopedTree>(registry, TreeId::device(99),
                                             [](const DispatcherTreeLock& lock) { test::buildDemoDevice(lock, 2); });
        subscribeAll("/dev99");
    }
    const size_t live = subscribedEndpoints(client_);
    EXPECT_LE(entries(client_), std::max<size_t>(64, 2 * live));

    EXPECT_EQ(QV_NO_ERROR, DispatcherRemoveClient(registry, &client_));
    EXPECT_EQ(0u, subscribedEndpoints(client_));
    EXPECT_EQ(0u, entries(client_));
    EXPECT_EQ(live, subscribedEndpoints(before));
    EXPECT_EQ(live, subscribedEndpoints(after));
    // With the middle session gone, the other two stay on endpoint 5 in their original order.
    EXPECT_EQ((std::list<SessionClient*>{&before, &after}), device_.tree()->endpoints.at(5)->subscribers.inOrder());
    for (SessionClient* c : {&before, &after}) EXPECT_EQ(QV_NO_ERROR, DispatcherRemoveClient(registry, c));
}

// A second thread holds the subscription mutex exclusively until `released` is destroyed. With a
// 50 ms timeout, the subscribe call gives up with QV_COMMAND_SERVER_FAILED and subscribes nothing.
TEST_F(Subscriptions, GivesUpWhenTheSubscriptionLockStaysTaken) {
    test::LogCapture log;
    registry.setSubscriptionLockTimeout(std::chrono::milliseconds(50));
    {
        std::promise<void> locked, release;
        test::JoinedThread dispatcher([&] {
            UniqueLock<SharedTimedMutex> lock(registry.treeSubscriptionMutex());
            locked.set_value();
            release.get_future().wait();
        });
        // The deleter sets release. Because it is declared after the thread, it is destroyed
        // first, so the thread is unblocked before the JoinedThread joins it; in the other order
        // the join would wait forever.
        const std::shared_ptr<void> released(nullptr, [&](void*) { release.set_value(); });
        // The subscribe call must start only after the other thread really holds the lock.
        locked.get_future().wait();
        EXPECT_EQ(QV_COMMAND_SERVER_FAILED,
                  DispatcherSubscribeNodeSet(registry, &client_, 1, resolve(registry, "/dev1234")));
    }
    // Restores the timeout. The logged message shows the 50 ms as hours:minutes:seconds with
    // microseconds.
    registry.setSubscriptionLockTimeout(std::chrono::milliseconds(6000));
    EXPECT_TRUE(log.contains("Can't get exclusive access to the tree within timeout 00:00:00.050000, "
                             "canceling command execution."));
    EXPECT_EQ(0u, subscribedEndpoints(client_));
}

// The places of one request's answers as the walk over its targets asks for
// them: a split gives the next ticket; a failure is noted with the ticket.
class RecordedPlaces : public AnswerPlaces {
public:
    // The ticket starts at 1, the first sequence used by the test below. placeBehindOwed ignores
    // its argument and only advances the ticket.
    uint16_t ticket() const override { return ticket_; }
    void placeBehindOwed(uint32_t) override { ++ticket_; }
    void fail(QV_STATUS) override { here.push_back("fail@" + std::to_string(ticket_)); }
    // What was answered on the posting thread, in order.
    std::vector<std::string> here;

private:
    uint16_t ticket_ = 1;
};

// Values held by DEV99 are read at once, except its demodulator 1's; DEV1234
// reads nothing at once. A value read at once, or a failure, goes behind what
// an owner owes; so does another owner's answer; and once a target of a tree
// is posted, its later targets are posted too.
TEST_F(RequestPosting, AnswersKeepTheOrderOfTheTargetsWhereverTheyAreGiven) {
    RecordedPlaces places;
    // Installs a direct reader on a tree that answers at once and records "read@sequence". With
    // held1 false, demodulator 1's leaves (ids 3 to 5) refuse and are posted instead.
    const auto readsAtOnce = [&](const ScopedTree& tree, bool held1) {
        tree.tree()->directRead = [&places, held1](uint16_t sequence, uint16_t, int32_t endpointId, bool,
                                                   const DispatcherTree::DirectReadAnswer&) {
            // The demo devices' leaves: three per demodulator, ids from 0.
            if (!held1 && endpointId / 3 == 1) return false;
            places.here.push_back("read@" + std::to_string(sequence));
            return true;
        };
    };
    readsAtOnce(small_, false);
    device_.tree()->directRead = [](uint16_t, uint16_t, int32_t, bool, const DispatcherTree::DirectReadAnswer&) {
        return false;
    };
    // The direct answer does nothing, since the test watches only the places and the FIFOs.
    const DirectAnswer direct = [](const PostTarget&, const uint8_t*, uint32_t) {};

    struct Case {
        const char* paths;
        bool secondRefused;
        std::vector<std::string> answers;  // per target: where and under which ticket
    };
    // Second case traced: DEV99's demodulator 0 rate is read under ticket 1, its demodulator 1
    // rate is refused and posted with sequence 1, and the sample that follows is posted too
    // because its tree has already been posted to. Third case: after two posts to DEV1234, the
    // DEV99 read must go behind what is owed, so the ticket advances to 2.
    const Case cases[] = {
        {"/dev99/demods/0/rate /dev99/demods/0/sample", false, {"read@1", "read@1"}},
        {"/dev99/demods/0/rate /dev99/demods/1/rate /dev99/demods/0/sample", false, {"read@1", "post@1", "post@1"}},
        {"/dev1234/demods/0/rate /dev1234/demods/1/rate /dev99/demods/0/rate", false, {"post@1", "post@1", "read@2"}},
        {"/dev99/demods/1/rate /dev1234/demods/0/rate /dev1234/demods/1/rate", false, {"post@1", "post@2", "post@2"}},
        {"/dev1234/demods/0/rate /dev1234/demods/1/rate /dev1234/demods/2/rate", true, {"post@1", "fail@2", "post@2"}},
        {"/dev1234/demods/0/rate /dev99/demods/1/rate /dev1234/demods/1/rate", false, {"post@1", "post@2", "post@3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paths);
        places = RecordedPlaces();
        PostTargets targets;
        {
            SharedLock<SharedTimedMutex> lock(registry.treeStructureMutex());
            targets = DispatcherPostTargets(resolve(registry, c.paths));
        }
        ASSERT_EQ(targets.size(), c.answers.size());
        // Failing the second target here gives "fail@2", and the third target is then posted under
        // ticket 2.
        if (c.secondRefused) targets[1].failure = kRefusedValueStatus;
        EXPECT_EQ(0u, DispatcherPostGetRequest(places.ticket(), client_, targets, PostWaitStep(), direct, &places));
        // The ticket of each record an owner got, by its tree and endpoint.
        std::map<std::pair<const DispatcherTree*, uint32_t>, uint16_t> posted;
        for (const ScopedTree* tree : {&small_, &device_})
            for (const auto& record : test::drainRecords(tree->requests()))
                posted[{tree->tree().get(), header(record).endpoint}] = header(record).sequence;
        std::vector<std::string> answers;
        std::size_t here = 0;
        // A target with a posted record shows "post@" and its sequence. Any other target takes the
        // next on-thread entry in order, or "nothing" once those run out.
        for (const PostTarget& target : targets) {
            const auto found = posted.find({target.tree.get(), uint32_t(target.endpointId)});
            if (found != posted.end())
                answers.push_back("post@" + std::to_string(found->second));
            else
                answers.push_back(here < places.here.size() ? places.here[here++] : "nothing");
        }
        EXPECT_EQ(answers, c.answers);
        // Every entry answered on the posting thread must belong to some target.
        EXPECT_EQ(here, places.here.size());
    }
}

// append keeps insertion order, and appending an already linked client changes nothing. find
// returns the first client with a given id, so the twin with id 2 is found only after b is
// unlinked. unlink returns false for a client that is not linked.
TEST(SessionClientList, KeepsCreationOrderAndUnlinksAnywhere) {
    SessionClientList list;
    SessionClient a, b, c, twin;
    a.sessionId = 1;
    b.sessionId = 2;
    c.sessionId = 3;
    twin.sessionId = 2;
    for (SessionClient* s : {&a, &b, &c, &twin}) list.append(*s);
    list.append(a);  // already linked: stays where it is
    EXPECT_EQ(4u, list.size());
    EXPECT_EQ(&b, list.find(2));
    EXPECT_EQ(nullptr, list.find(9));

    EXPECT_TRUE(list.unlink(b));
    EXPECT_FALSE(list.unlink(b));
    EXPECT_EQ(&twin, list.find(2));
    EXPECT_TRUE(list.unlink(a));
    EXPECT_TRUE(list.unlink(twin));
    EXPECT_EQ(&c, list.head());
    EXPECT_EQ(&c, list.tail());
    list.clear();
    EXPECT_EQ(nullptr, list.head());
    EXPECT_EQ(0u, list.size());
    EXPECT_FALSE(list.contains(c));
}

}  // namespace
}  // namespace tarnix
