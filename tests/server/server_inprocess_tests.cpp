// A whole server in the test process: the QV tree over TCP, tree-change
// notices of device trees made here, the debug control codes, and device
// groups that hand out fake device components.
#include "ServerTestSupport.h"
#include "core/LogCapture.h"
#include "core/QVException.h"
#include "core/component/ExceptionCarrier.h"
#include "core/component/QVBaseImpl.h"
#include "core/fifo/BufferFifo.h"
#include "core/tree/DispatcherTreeLock.h"
#include "core/tree/TreeNotices.h"
#include "link/DeviceGroup.h"
#include "server/listener/Listener.h"
#include "server/server/Server.h"
#include "server/server/ServerImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <shared_mutex>

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using test::TestClient;
using test::waitUntil;

// A device component whose thread idles, or fails with the given exception.
class FakeDeviceImpl : public impl::QVBaseImpl {
public:
    // The failure code picks what run() does: 1 throws a QVDeviceException, 2 throws a plain
    // QVException, and any other value lets the thread idle in 5 ms steps. The tests use 0, 1 and
    // 2.
    FakeDeviceImpl(exception::ExceptionCarrier& carrier, int failure)
        : QVBaseImpl("FakeDevice", carrier), failure_(failure) {}
    void pre() override {}
    void run() override {
        // Both throws come before the sleep, so a failing device fails on its very first pass.
        if (failure_ == 1) QV_THROW(QVDeviceException("The fake device is gone."));
        if (failure_ == 2) QV_THROW(QVException("The fake device broke the server."));
        std::this_thread::sleep_for(5ms);  // the pace of an idle device thread, not a wait of the test
    }

private:
    int failure_;
};

// Wraps a FakeDeviceImpl so that a device group can hand it out as a QVBase.
class FakeDevice : public QVBase {
public:
    FakeDevice(exception::ExceptionCarrier& carrier, int failure)
        : QVBase(std::make_shared<FakeDeviceImpl>(carrier, failure)) {}
};

// Each update turns every failure code queued by plugIn since the last update into a new fake
// device, and counts the call in `updates`. plugIn and update both take the mutex, because the
// test thread plugs in while the server thread or DispatcherUpdateDevices runs update.
class FakeDeviceGroup : public DeviceGroup {
public:
    explicit FakeDeviceGroup(exception::ExceptionCarrier& carrier) : carrier_(carrier) {}
    void update(std::vector<std::shared_ptr<QVBase>>& newDevices) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // This is counted even when nothing is queued, so serverThreadPassedTwice can see each
        // pass of the server thread.
        ++updates;
        while (!plugged_.empty()) {
            // Codes become devices in the order they were plugged in. Each device gets the group's
            // carrier, which the fixtures make the server's child carrier, so its failures land
            // where the server's children report theirs.
            newDevices.push_back(std::make_shared<FakeDevice>(carrier_, plugged_.front()));
            plugged_.pop_front();
        }
    }
    void removeEnded() override {}
    void setProgAlways(bool) override {}
    void plugIn(int failure) {
        std::lock_guard<std::mutex> lock(mutex_);
        plugged_.push_back(failure);
    }
    // It is atomic so that the test can read it without the mutex while the updating thread
    // increments it.
    std::atomic<int> updates{0};

private:
    exception::ExceptionCarrier& carrier_;
    std::mutex mutex_;
    std::deque<int> plugged_;
};

class RunningServer : public ::testing::Test {
protected:
    // The server gets the shared context, so the test reads the same registry that the server's
    // threads use. The protocol, the device group and the server instance are all set before
    // start().
    void SetUp() override {
        server = std::make_shared<Server>(childCarrier, ownCarrier, contextOwner);
        test::StandInProtocol::install(context.protocols());
        group = std::make_shared<FakeDeviceGroup>(childCarrier);
        server->impl().addDeviceGroup(group);
        port = test::freePort();
        server->configure(port, false, 0);
        setServerInstance(server);
        server->start();
        // Waits until the listener has applied the configured port, so that a client created right
        // after SetUp can connect.
        ASSERT_TRUE(server->impl().listener()->waitForSettingsApplied(5s));
        // The listener may take clients a moment before the server node has
        // built the tree "QV".
        ASSERT_TRUE(waitUntil([&] {
            // The tree structure lock is held while resolving, because the server node may be
            // building the tree at the same moment.
            SharedLock<SharedTimedMutex> lock(context.treeRegistry().treeStructureMutex());
            NodeSet set;
            DispatcherResolvePathList(context.treeRegistry(), set, "", "/qv/trees");
            return !set.empty();
        }));
    }
    // stop() only asks the server to end. The wait of up to 15 s lets its threads finish before
    // the instance is cleared and the server released.
    void TearDown() override {
        server->stop();
        EXPECT_TRUE(waitUntil([&] { return server->isFinished(); }, 15s));
        setServerInstance(nullptr);
        server.reset();
    }

    // Waits until the server thread has updated the devices twice more (or has
    // ended). Each pass of that thread first rethrows what its children have
    // carried and updates the devices last, so after two updates a failure
    // carried before this call has ended the server thread.
    bool serverThreadPassedTwice() {
        // The count is taken before waiting. For example, with 7 updates seen, this returns once
        // the count reaches 9, or as soon as the server has ended.
        const int seen = group->updates.load();
        return waitUntil([&] { return group->updates.load() >= seen + 2 || server->isFinished(); }, 30s);
    }

    // Matches a substring anywhere in any message captured so far.
    bool logged(const std::string& part) const {
        for (const std::string& m : log.messages())
            if (m.find(part) != std::string::npos) return true;
        return false;
    }

    // clear() drops earlier input, so waitFor and the returned text cover only this command's
    // answer. A missing answer fails the test and shows the command and what did arrive.
    std::string ask(TestClient& client, const std::string& command, const std::string& answer) {
        client.clear();
        client.send(command + "\n");
        EXPECT_TRUE(client.waitFor(answer)) << command << " -> " << client.received();
        return client.received();
    }

    // Outlives every thread of the test, which may still be logging.
    test::LogCapture log;
    // The server's state, handed to the server, so that the test can look at it.
    std::shared_ptr<ServerContext> contextOwner = std::make_shared<ServerContext>();
    // It is declared after contextOwner, so the shared pointer it binds to is already built.
    ServerContext& context = *contextOwner;
    // The server's children, and here also the fake devices, carry their failures in childCarrier.
    // ownCarrier receives the failure that ends the server thread, as the last test checks.
    exception::ExceptionCarrier childCarrier;
    exception::ExceptionCarrier ownCarrier;
    std::shared_ptr<Server> server;
    std::shared_ptr<FakeDeviceGroup> group;
    uint16_t port = 0;
};

// Exactly three children exist before any device is added. Devices added in later tests appear
// from index 3 on.
TEST_F(RunningServer, TheChildrenAreListenerServerNodeAndDispatcher) {
    auto children = server->implementation()->children();
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[0]->implementation()->name(), "Listener");
    EXPECT_EQ(children[1]->implementation()->name(), "ServerNode");
    EXPECT_EQ(children[2]->implementation()->name(), "Dispatcher");
    EXPECT_EQ(getServerInstance(), server->implShared());
}

// Each request on one session gets the next sequence number, 1 to 5 here. Setting the port opens a
// listener on the new port and stops taking clients on the old one.
TEST_F(RunningServer, TheQvTreeAnswersOverTcpAndThePortMoves) {
    TestClient client(port);
    ASSERT_TRUE(client.waitFor("HELLO text\n"));
    ask(client, "get /qv/about/revision", "/QV/ABOUT/REVISION seq=1 kind=2 17045\n");
    ask(client, "get /qv/clockbase", "/QV/CLOCKBASE seq=2 kind=1 10\n");
    ask(client, "get /qv/about/version", "/QV/ABOUT/VERSION seq=3 kind=7 12.08\n");

    const uint16_t moved = test::freePort();
    ask(client, "set /qv/config/port " + std::to_string(moved),
        "/QV/CONFIG/PORT seq=4 kind=2 " + std::to_string(moved) + "\n");
    TestClient later(moved);
    EXPECT_TRUE(later.waitFor("HELLO text\n"));
    EXPECT_FALSE(TestClient(port).connected());
    // The session that asked keeps its connection.
    ask(client, "get /qv/config/port", "/QV/CONFIG/PORT seq=5 kind=2 " + std::to_string(moved) + "\n");
}

// A socket held listening on `taken` makes the server's bind fail. The answer then reports the old
// port, which still takes clients, and the failure is only logged: nothing reaches ownCarrier and
// the server thread keeps running.
TEST_F(RunningServer, APortThatCannotBeBoundKeepsTheServerWhereItIs) {
    platform::Socket holder = platform::createTcpSocket();
    const uint16_t taken = test::freePort();
    ASSERT_TRUE(platform::bindIPv4(holder.get(), taken, false));
    ASSERT_TRUE(platform::listenOn(holder.get(), 1));
    TestClient client(port);
    ASSERT_TRUE(client.waitFor("HELLO"));
    ask(client, "set /qv/config/port " + std::to_string(taken),
        "/QV/CONFIG/PORT seq=1 kind=2 " + std::to_string(port) + "\n");
    EXPECT_TRUE(TestClient(port).waitFor("HELLO"));
    EXPECT_TRUE(waitUntil([&] { return logged("Listener could not open 127.0.0.1:" + std::to_string(taken)); }));
    // Two passes make sure that any failure carried from the listener would already have ended the
    // server thread before ownCarrier is checked.
    ASSERT_TRUE(serverThreadPassedTwice()) << "the server thread did not update the devices";
    boost::exception_ptr failure;
    EXPECT_FALSE(ownCarrier.take(failure));
    EXPECT_FALSE(server->isFinished());
}

// Notices on /qv/trees carry sequence 0 and a code, followed by the name DEV777, which matches the
// id given to the creator. The code is 1 on connect, 2 on change and 0 on disconnect.
TEST_F(RunningServer, DeviceTreesComingAndGoingAreReportedOnTrees) {
    TestClient client(port);
    ASSERT_TRUE(client.waitFor("HELLO"));
    ask(client, "subs /qv/trees", "ok subs\n");
    client.clear();

    // Output and request FIFOs for the device tree. Nothing reads them in this test.
    auto output = std::make_shared<BufferFifo<16, 4096>>();
    auto request = std::make_shared<BufferFifo<16, 4096>>();
    std::shared_ptr<DispatcherTree> tree;
    {
        DispatcherTreeCreator creator(context.treeRegistry(), TreeId::device(777), output, request);
        tree = creator.getTree();
        // Raised under the lock: delivered once the lock is released.
        EXPECT_EQ(DispatcherNotifyDeviceConnected(context.treeRegistry(), creator.getNode()), QV_NO_ERROR);
    }
    EXPECT_TRUE(client.waitFor("/QV/TREES seq=0 kind=16 1 DEV777\n"));
    EXPECT_EQ(DispatcherNotifyTreeChanged(context.treeRegistry(), tree->root), QV_NO_ERROR);
    EXPECT_TRUE(client.waitFor("/QV/TREES seq=0 kind=16 2 DEV777\n"));
    // The root is kept before removal because the disconnect notice below still needs it after the
    // remover has taken the tree out.
    TreeNode::Ptr root = tree->root;
    { DispatcherTreeRemover remover(tree); }
    EXPECT_EQ(DispatcherNotifyDeviceDisconnected(context.treeRegistry(), root), QV_NO_ERROR);
    EXPECT_TRUE(client.waitFor("/QV/TREES seq=0 kind=16 0 DEV777\n"));
}

TEST_F(RunningServer, ControlCodesDumpTheClassLogsAndSwitchOnLoopStatistics) {
    TestClient client(port);
    ASSERT_TRUE(client.waitFor("HELLO"));
    // A control code leaves the level: the log threshold, which the log capture set to 0.
    // Each thread logs at its next pass: a second apart for the idle ones,
    // which a busy machine may stretch.
    ask(client, "set /qv/debug/level -99", "/QV/DEBUG/LEVEL seq=1 kind=2 0\n");
    EXPECT_TRUE(log.waitFor("-- Class Log Data Start -----------------------------", 10s));
    for (const char* name : {"Server", "Listener", "Session", "ServerNode", "Dispatcher"})
        EXPECT_TRUE(waitUntil([&] { return log.contains(std::string("Class name:    ") + name); }, 10s)) << name;

    // -97 switches on loop statistics. The wait counts lines that start with "Loop statistic of "
    // and contain " enabled.", and needs at least five, as many as the class names checked above.
    ask(client, "set /qv/debug/level -97", "/QV/DEBUG/LEVEL seq=2 kind=2 0\n");
    EXPECT_TRUE(waitUntil(
        [&] {
            int enabled = 0;
            for (const std::string& m : log.messages())
                if (m.find("Loop statistic of ") == 0 && m.find(" enabled.") != std::string::npos) ++enabled;
            return enabled >= 5;
        },
        10s));
}

// The test calls DispatcherUpdateDevices on its own thread, so the update happens at once and the
// new device is the fourth child right after the call.
TEST_F(RunningServer, NewDevicesBecomeChildrenAndAFailingOneIsDropped) {
    group->plugIn(0);
    EXPECT_EQ(DispatcherUpdateDevices(context.treeRegistry()), QV_NO_ERROR);
    auto children = server->implementation()->children();
    ASSERT_EQ(children.size(), 4u);
    EXPECT_EQ(children[3]->implementation()->name(), "FakeDevice");
    EXPECT_FALSE(children[3]->isFinished());

    // Found by the server thread's own update, within about a second.
    group->plugIn(1);
    // A device exception is logged as an error line rather than carried to ownCarrier.
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const std::string& m : log.messages())
                if (m.find("Error: ") == 0 && m.find("The fake device is gone.") != std::string::npos) return true;
            return false;
        },
        20s));
    // The failed device is dropped, which leaves the three server children and the first fake
    // device.
    EXPECT_TRUE(waitUntil([&] { return server->implementation()->children().size() == 4; }, 20s));
    ASSERT_TRUE(serverThreadPassedTwice()) << "the server thread did not update the devices";
    boost::exception_ptr failure;
    EXPECT_FALSE(ownCarrier.take(failure));
    EXPECT_FALSE(server->isFinished());
}

// Takes the session list's shared lock, because sessions connect and leave on server threads.
size_t listedSessions(ServerContext& context) {
    SharedLock<SharedMutex> lock(context.treeRegistry().sessionListMutex());
    return context.treeRegistry().sessionClientList().size();
}

// The server's own tree is in the map, counted once, as soon as its server node has built it.
bool hasServerTree(ServerContext& context) {
    SharedLock<SharedTimedMutex> lock(context.treeRegistry().treeSubscriptionMutex());
    return context.treeRegistry().dispatcherTreeMap().count(TreeId::server()) == 1;
}

// Two servers in one process, each with its own context: each builds its own
// tree, lists only the sessions of its own port, reports the trees of its own
// registry coming and going and updates its own devices.
TEST(TwoServers, EachKeepsItsOwnTreeSessionsNoticesAndDevices) {
    test::LogCapture log;
    // Members are built in declaration order, so the carriers and the context exist before the
    // server and the group that are handed them.
    struct Running {
        std::shared_ptr<ServerContext> context = std::make_shared<ServerContext>();
        exception::ExceptionCarrier childCarrier;
        exception::ExceptionCarrier ownCarrier;
        std::shared_ptr<Server> server = std::make_shared<Server>(childCarrier, ownCarrier, context);
        std::shared_ptr<FakeDeviceGroup> group = std::make_shared<FakeDeviceGroup>(childCarrier);
        uint16_t port = 0;
        std::unique_ptr<TestClient> client;
    };
    Running a, b;
    for (Running* r : {&a, &b}) {
        test::StandInProtocol::install(r->context->protocols());
        r->server->impl().addDeviceGroup(r->group);
        r->port = test::freePort();
        r->server->configure(r->port, false, 0);
        r->server->start();
        ASSERT_TRUE(r->server->impl().listener()->waitForSettingsApplied(5s));
        ASSERT_TRUE(waitUntil([&] { return hasServerTree(*r->context); }));
    }
    // Separate contexts give separate registry roots.
    EXPECT_NE(a.context->treeRegistry().root(), b.context->treeRegistry().root());

    a.client = std::make_unique<TestClient>(a.port);
    ASSERT_TRUE(a.client->waitFor("HELLO"));
    EXPECT_TRUE(waitUntil([&] { return listedSessions(*a.context) == 1; }));
    EXPECT_EQ(listedSessions(*b.context), 0u);
    b.client = std::make_unique<TestClient>(b.port);
    ASSERT_TRUE(b.client->waitFor("HELLO"));
    EXPECT_TRUE(waitUntil([&] { return listedSessions(*b.context) == 1; }));
    // Connecting to b leaves a's count at 1: a session is listed only in the context of the port
    // it came in on.
    EXPECT_EQ(listedSessions(*a.context), 1u);

    // The counter is raised once per server, so the trees are DEV701 and DEV702.
    uint32_t device = 700;
    for (Running* r : {&a, &b}) {
        SCOPED_TRACE(r == &a ? "first server" : "second server");
        r->client->clear();
        r->client->send("subs /qv/trees\n");
        ASSERT_TRUE(r->client->waitFor("ok subs\n"));
        r->client->clear();
        ++device;
        {
            DispatcherTreeCreator creator(r->context->treeRegistry(), TreeId::device(device),
                                          std::make_shared<BufferFifo<16, 4096>>(),
                                          std::make_shared<BufferFifo<16, 4096>>());
            EXPECT_EQ(DispatcherNotifyDeviceConnected(r->context->treeRegistry(), creator.getNode()), QV_NO_ERROR);
        }
        EXPECT_TRUE(r->client->waitFor("/QV/TREES seq=0 kind=16 1 DEV" + std::to_string(device) + "\n"));

        r->group->plugIn(0);
        EXPECT_EQ(DispatcherUpdateDevices(r->context->treeRegistry()), QV_NO_ERROR);
        auto children = r->server->implementation()->children();
        ASSERT_EQ(children.size(), 4u);
        EXPECT_EQ(children[3]->implementation()->name(), "FakeDevice");
    }

    for (Running* r : {&a, &b}) {
        r->server->stop();
        EXPECT_TRUE(waitUntil([&] { return r->server->isFinished(); }, 15s));
    }
}

// Code 2 makes the device throw a plain QVException on its first pass. Unlike the device exception
// of code 1, this failure is carried to ownCarrier.
TEST_F(RunningServer, AnyOtherFailureOfAChildEndsTheServerThread) {
    group->plugIn(2);
    boost::exception_ptr failure;
    EXPECT_TRUE(waitUntil([&] { return ownCarrier.take(failure); }, 20s));
    // The carried failure must be the general exception with the device's message, not a device
    // exception.
    try {
        boost::rethrow_exception(failure);
    } catch (const QVDeviceException&) {
        FAIL() << "not a device failure";
    } catch (const QVException& e) {
        EXPECT_STREQ(e.what(), "The fake device broke the server.");
    }
}

}  // namespace
}  // namespace tarnix
