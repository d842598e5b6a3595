/*
 * Tests for the dispatcher's tree registry. Each device tree, or the server tree, is made by a
 * DispatcherTreeCreator (here wrapped by test::ScopedTree), registered in dispatcherTreeMap under
 * its TreeId and hung below the registry root in key order, with the server tree first. Changing a
 * tree's nodes, endpoints or buffers requires a DispatcherTreeLocker held on the calling thread; a
 * second lock on that thread throws. Notices raised while the lock is held reach the registry's
 * notice sink only when the locker is released. Removing children or a whole tree also drops the
 * affected endpoints' subscribers and buffers.
 */
#include "TreeTestSupport.h"

#include "core/QVException.h"
#include "core/tree/PathResolution.h"
#include "core/tree/Subscriptions.h"
#include "core/tree/TreeNotices.h"
#include "support/JoinedThread.h"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include <future>

namespace tarnix {
namespace {

using test::ScopedTree;

// Runs f and returns the message of the QVException it throws, or the sentinel text when nothing
// is thrown; exceptions of any other type still propagate to the test.
template <class F>
std::string thrownMessage(F f) {
    try {
        f();
    } catch (const QVException& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// Collects the keys in the map's own iteration order, so comparing the result with a vector also
// checks how the map sorts its TreeIds.
std::vector<uint64_t> registeredKeys(TreeRegistry& registry) {
    std::vector<uint64_t> keys;
    for (const auto& entry : registry.dispatcherTreeMap()) keys.push_back(entry.first.key());
    return keys;
}

// Used as the ScopedTree build step in place of the demo device: the server tree gets only a name
// and a sibling order, and no nodes or endpoints.
void nameServerTree(const DispatcherTreeLock& lock) {
    lock.getNode()->setName("QV");
    lock.getNode()->setSiblingOrder(1);
}

TEST(DispatcherTreeCreator, HangsANewDeviceTreeBelowTheRoot) {
    TreeRegistry registry;
    ScopedTree device(registry, TreeId::device(1234));
    EXPECT_EQ("DEV1234", device.root()->getName());
    EXPECT_EQ(1234, device.root()->getIndex());
    EXPECT_EQ(16, device.root()->type());
    EXPECT_EQ(registry.root(), device.root()->getParent());
    ASSERT_EQ(1u, registry.dispatcherTreeMap().count(TreeId::device(1234)));
    EXPECT_EQ(device.tree(), registry.dispatcherTreeMap().at(TreeId::device(1234)));
}

// The trees are created out of order and include both serial extremes, 0 and 0xFFFFFFFF; the
// root's children and the map keys must still come out sorted, with the server tree ahead of
// device 0.
TEST(DispatcherTreeCreator, ServerTreeComesFirstForEverySerialNumber) {
    TreeRegistry registry;
    ScopedTree high(registry, TreeId::device(3000000000u));
    ScopedTree top(registry, TreeId::device(0xFFFFFFFFu));
    ScopedTree zero(registry, TreeId::device(0));
    ScopedTree server(registry, TreeId::server(), nameServerTree);
    ScopedTree one(registry, TreeId::device(1));
    ScopedTree middle(registry, TreeId::device(1234));

    EXPECT_EQ((std::vector<std::string>{"QV", "DEV0", "DEV1", "DEV1234", "DEV3000000000", "DEV4294967295"}),
              test::childNames(registry.root()));
    std::vector<uint64_t> expected{TreeId::server().key(),          TreeId::device(0).key(),
                                   TreeId::device(1).key(),         TreeId::device(1234).key(),
                                   TreeId::device(3000000000u).key(), TreeId::device(0xFFFFFFFFu).key()};
    EXPECT_EQ(expected, registeredKeys(registry));
    // The server tree must not share an entry with serial 0, even though both sort at the front.
    EXPECT_NE(server.tree(), zero.tree());
}

TEST(DispatcherTreeRemover, TakesTheTreeOutOfEverything) {
    TreeRegistry registry;
    ScopedTree device(registry, TreeId::device(77));
    SessionClient client;
    // The default ScopedTree builds the demo device, so endpoint 0 exists; the copy is kept so the
    // endpoint can still be inspected after its tree is gone.
    std::shared_ptr<Endpoint> endpoint = device.tree()->endpoints.at(0);
    {
        UniqueLock<SharedTimedMutex> lock(registry.treeSubscriptionMutex());
        EXPECT_EQ(EndpointAddClient(endpoint, &client), QV_NO_ERROR);
    }
    // The endpoint outlives its tree through the local shared_ptr, yet removal must still have
    // emptied its subscriber list.
    device.remove();
    EXPECT_TRUE(endpoint->subscribers.empty());
    EXPECT_EQ(0u, registry.dispatcherTreeMap().count(TreeId::device(77)));
    EXPECT_TRUE(registry.root()->children().empty());
}

TEST(DispatcherTreeCreator, ATreeCreatedAgainReplacesTheOldOneUntilTheOldOneIsRemoved) {
    TreeRegistry registry;
    // Creating the same id a second time makes the new tree the registered one straight away.
    ScopedTree old(registry, TreeId::device(5));
    ScopedTree renewed(registry, TreeId::device(5));
    EXPECT_EQ(renewed.tree(), registry.dispatcherTreeMap().at(TreeId::device(5)));
    // Removing the replaced tree must leave the renewed tree's map entry and its root child in
    // place; a child count of 1 shows that only the old root was detached.
    old.remove();
    ASSERT_EQ(1u, registry.dispatcherTreeMap().count(TreeId::device(5)));
    EXPECT_EQ(renewed.tree(), registry.dispatcherTreeMap().at(TreeId::device(5)));
    EXPECT_EQ(1u, registry.root()->childCount());
}

TEST(DispatcherTreeLock, ASecondLockOnTheSameThreadThrowsInsteadOfDeadlocking) {
    TreeRegistry registry;
    ScopedTree device(registry, TreeId::device(9));
    // The outer lock stays held after the inner attempt throws, as the final check confirms.
    DispatcherTreeLocker outer(device.tree());
    EXPECT_EQ(device.root(), outer.getNode());
    EXPECT_EQ("Tree already locked by this thread.",
              thrownMessage([&] { DispatcherTreeLocker inner(device.tree()); }));
    EXPECT_TRUE(DispatcherTreeLockHeld());
}

TEST(DispatcherTreeAddEndpoint, NumbersEndpointsAndNeverReusesIds) {
    TreeRegistry registry;
    // nullptr as the build step leaves the tree empty, so endpoint ids start at 0 and the paths
    // are predictable.
    ScopedTree device(registry, TreeId::device(1234), nullptr);
    DispatcherTreeLocker lock(device.tree());
    TreeNode::Ptr demods = test::addNode(lock.getNode(), "DEMODS");
    int32_t first = -1, second = -1, third = -1;
    TreeNode::Ptr rate = test::addLeaf(device.tree(), demods, "RATE", &first);
    test::addLeaf(device.tree(), demods, "ORDER", &second);
    EXPECT_EQ(0, first);
    EXPECT_EQ(1, second);
    EXPECT_EQ("/DEV1234/DEMODS/RATE", rate->endpoint()->path);
    EXPECT_EQ(device.tree(), rate->endpoint()->tree.lock());

    // The endpoint's path is fixed when the endpoint is added; renaming the node afterwards does
    // not update it.
    rate->setName("RENAMED");
    EXPECT_EQ("/DEV1234/DEMODS/RATE", rate->endpoint()->path);

    // Removing the children clears the tree's endpoint table and each node's endpoint link, but
    // nextEndpointId keeps counting: the next leaf gets 2, not 0.
    EXPECT_EQ(QV_NO_ERROR, DispatcherTreeRemoveNodeChildren(device.tree(), lock.getNode()));
    EXPECT_TRUE(device.tree()->endpoints.empty());
    EXPECT_FALSE(rate->endpoint());
    EXPECT_EQ(0u, lock.getNode()->childCount());
    test::addLeaf(device.tree(), lock.getNode(), "AGAIN", &third);
    EXPECT_EQ(2, third);
}

TEST(DispatcherTreeAddEndpoint, StoresThePrecision) {
    TreeRegistry registry;
    ScopedTree device(registry, TreeId::device(1), nullptr);
    DispatcherTreeLocker lock(device.tree());
    TreeNode::Ptr node = test::addNode(lock.getNode(), "X");
    ASSERT_EQ(QV_NO_ERROR, DispatcherTreeAddEndpoint(device.tree(), node, 6, nullptr));
    EXPECT_EQ(6, node->endpoint()->precision);
}

TEST(DispatcherTreeAddEndpoint, TakesWhatTheNodeDeclaresItWrites) {
    TreeRegistry registry;
    ScopedTree device(registry, TreeId::device(1), nullptr);
    DispatcherTreeLocker lock(device.tree());
    // The node's "write" property selects the value type the endpoint takes; a property that is
    // not one of these strings, here an integer, yields Unknown.
    const std::pair<NodeProperty, LeafValue> cases[] = {
        {NodeProperty("integer"), LeafValue::Integer},
        {NodeProperty("double"), LeafValue::Double},
        {NodeProperty("bytearray"), LeafValue::Bytes},
        {NodeProperty(int64_t(1)), LeafValue::Unknown},
    };
    for (const auto& c : cases) {
        TreeNode::Ptr node = test::addNode(lock.getNode(), "X");
        node->properties()["write"] = c.first;
        ASSERT_EQ(QV_NO_ERROR, DispatcherTreeAddEndpoint(device.tree(), node, 0, nullptr));
        EXPECT_EQ(c.second, node->endpoint()->takes.value);
    }
    TreeNode::Ptr undeclared = test::addNode(lock.getNode(), "Y");
    ASSERT_EQ(QV_NO_ERROR, DispatcherTreeAddEndpoint(device.tree(), undeclared, 0, nullptr));
    EXPECT_EQ(LeafValue::Unknown, undeclared->endpoint()->takes.value);
    // A double leaf takes an infinity as its definition declares; without a
    // declaration it takes none.
    for (DoubleRange doubles : {DoubleRange::Clamped, DoubleRange::Wrapped, DoubleRange::Finite}) {
        TreeNode::Ptr node = test::addNode(lock.getNode(), "Z");
        node->properties()["write"] = "double";
        ASSERT_EQ(QV_NO_ERROR, DispatcherTreeAddEndpoint(device.tree(), node, 0, nullptr, doubles));
        EXPECT_EQ((LeafTakes{LeafValue::Double, doubles}), node->endpoint()->takes);
    }
    TreeNode::Ptr plain = test::addNode(lock.getNode(), "W");
    plain->properties()["write"] = "double";
    // Without a DoubleRange argument a double leaf gets Finite.
    ASSERT_EQ(QV_NO_ERROR, DispatcherTreeAddEndpoint(device.tree(), plain, 0, nullptr));
    EXPECT_EQ(DoubleRange::Finite, plain->endpoint()->takes.doubles);
}

TEST(DispatcherTreeAddEndpoint, RefusesThreadsThatDoNotHoldALock) {
    TreeRegistry registry;
    ScopedTree device(registry, TreeId::device(1234));
    TreeNode::Ptr node = std::make_shared<TreeNode>();
    // No lock is held on this thread, so the change is refused before the node gets an endpoint.
    EXPECT_EQ("Not locked.", thrownMessage([&] { DispatcherTreeAddEndpoint(device.tree(), node, 0, nullptr).ignore(); }));

    // Another thread holding a lock does not make this thread's change safe.
    {
        // The holder thread takes the tree lock, signals locked, then blocks until release is set.
        std::promise<void> locked, release;
        test::JoinedThread holder([&] {
            DispatcherTreeLocker lock(device.tree());
            locked.set_value();
            release.get_future().wait();
        });
        // Declared after holder, so it is destroyed first: release is set before holder's
        // destructor joins the thread, which would otherwise wait forever on the future.
        const std::shared_ptr<void> released(nullptr, [&](void*) { release.set_value(); });
        locked.get_future().wait();
        EXPECT_EQ("Not locked.",
                  thrownMessage([&] { DispatcherTreeAddEndpoint(device.tree(), node, 0, nullptr).ignore(); }));
        EXPECT_EQ("Not locked.", thrownMessage([&] { DispatcherTreeBufferEndpoint(device.tree(), 0, 3); }));
        EXPECT_EQ("Not locked.",
                  thrownMessage([&] { DispatcherTreeRemoveNodeChildren(device.tree(), device.root()).ignore(); }));
    }
    // The test expects the refused calls to leave nextEndpointId where the demo build left it, so
    // none of them allocated an id.
    EXPECT_EQ(13, device.tree()->nextEndpointId);
    EXPECT_FALSE(node->endpoint());
}

TEST(DispatcherTreeBufferEndpoint, BuffersOnceAndTakesTheLastDataType) {
    TreeRegistry registry;
    ScopedTree device(registry, TreeId::device(1234));
    DispatcherTreeLocker lock(device.tree());
    // Buffering an endpoint that is already buffered returns the same buffer, while the data type
    // is overwritten by the later call (3, then 5).
    auto first = DispatcherTreeBufferEndpoint(device.tree(), 2, 3);
    auto second = DispatcherTreeBufferEndpoint(device.tree(), 2, 5);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(524288u, first->capacity());
    EXPECT_EQ(4194304u, first->dataCapacity());
    const auto& endpoint = device.tree()->endpoints.at(2);
    EXPECT_TRUE(endpoint->buffered);
    EXPECT_EQ(5, endpoint->dataType);
    EXPECT_EQ(1u, device.tree()->bufferedEndpoints.size());

    // Unbuffering clears the flag, drops the buffer, resets the data type to 0 and removes the
    // endpoint from the tree's buffered list.
    EXPECT_EQ(QV_NO_ERROR, DispatcherTreeUnbufferEndpoint(device.tree(), endpoint));
    EXPECT_FALSE(endpoint->buffered);
    EXPECT_FALSE(endpoint->buffer);
    EXPECT_EQ(0, endpoint->dataType);
    EXPECT_TRUE(device.tree()->bufferedEndpoints.empty());
}

TEST(DispatcherTreeBufferEndpoint, RejectsIdsThatNameNoEndpoint) {
    TreeRegistry registry;
    ScopedTree device(registry, TreeId::device(1234));
    DispatcherTreeLocker lock(device.tree());
    const int32_t next = device.tree()->nextEndpointId;
    // Both the first unused id and a negative id are rejected.
    for (int32_t id : {next, -1}) {
        EXPECT_EQ("EndpointId out of range.",
                  thrownMessage([&] { DispatcherTreeBufferEndpoint(device.tree(), id, 3); }));
    }
    // After the first child's subtree is removed, id 0 lies below nextEndpointId but names no
    // endpoint, and it is rejected the same way.
    EXPECT_EQ(DispatcherTreeRemoveNodeChildren(device.tree(), device.root()->childAt(0)), QV_NO_ERROR);
    EXPECT_EQ("EndpointId out of range.", thrownMessage([&] { DispatcherTreeBufferEndpoint(device.tree(), 0, 3); }));
}

TEST(DispatcherTreeUnbufferEndpoint, DetectsAFlagThatTheTreeDoesNotKnow) {
    TreeRegistry registry;
    ScopedTree device(registry, TreeId::device(1234));
    DispatcherTreeLocker lock(device.tree());
    auto endpoint = device.tree()->endpoints.at(0);
    // The flag is set by hand without adding the endpoint to bufferedEndpoints, so unbuffering
    // finds the two out of step and throws.
    endpoint->buffered = true;
    EXPECT_EQ("Tree not found in buffEps.",
              thrownMessage([&] { DispatcherTreeUnbufferEndpoint(device.tree(), endpoint).ignore(); }));
}

TEST(DispatcherTreeRemoveNodeChildren, DropsSubscribersAndBuffersOfTheWholeSubtree) {
    TreeRegistry registry;
    ScopedTree device(registry, TreeId::device(1234));
    DispatcherTreeLocker lock(device.tree());
    TreeNode::Ptr demods = device.root()->childAt(0);
    // The third child of the first demod instance; buffering it and subscribing a client set up
    // both kinds of state that removal has to undo.
    auto sample = demods->childAt(0)->childAt(2)->endpoint();
    DispatcherTreeBufferEndpoint(device.tree(), sample->id, 3);
    SessionClient client;
    EXPECT_EQ(EndpointAddClient(sample, &client), QV_NO_ERROR);

    EXPECT_EQ(QV_NO_ERROR, DispatcherTreeRemoveNodeChildren(device.tree(), demods));
    EXPECT_TRUE(sample->subscribers.empty());
    EXPECT_FALSE(sample->buffered);
    EXPECT_TRUE(device.tree()->bufferedEndpoints.empty());
    EXPECT_EQ(1u, device.tree()->endpoints.size());  // SIGINS/0/RANGE stays
    EXPECT_EQ(0u, demods->childCount());
    // Only the children go; the demods node itself stays in the same place under the root.
    EXPECT_EQ(demods, device.root()->childAt(0));
}

// Receives notices the way the server's tree does: it needs the structure lock.
struct NoticeRecorder {
    // One delivered notice: the node's name, the change code and whether the shared structure lock
    // could be taken at delivery time.
    struct Seen {
        std::string name;
        uint8_t code;
        bool couldLock;
    };
    TreeRegistry& registry;
    std::vector<Seen> seen;

    explicit NoticeRecorder(TreeRegistry& r) : registry(r) {
        registry.setTreeNoticeSink([this](const TreeNode::Ptr& node, uint8_t code) {
            // try_to_lock keeps the recorder from blocking, so couldLock is false when a writer
            // still holds the structure lock while the notice is delivered.
            std::shared_lock<SharedTimedMutex::Native> lock(registry.treeStructureMutex().native(), std::try_to_lock);
            seen.push_back({node->getName(), code, lock.owns_lock()});
        });
    }
    // Clears the sink so the registry keeps no lambda that captures this recorder after it is
    // destroyed.
    ~NoticeRecorder() { registry.setTreeNoticeSink(nullptr); }
};

TEST(TreeNotices, WaitUntilTheTreeLockIsReleased) {
    TreeRegistry registry;
    NoticeRecorder recorder(registry);
    ScopedTree device(registry, TreeId::device(1234));
    {
        DispatcherTreeLocker lock(device.tree());
        EXPECT_EQ(QV_NO_ERROR, DispatcherNotifyDeviceConnected(registry, lock.getNode()));
        EXPECT_EQ(QV_NO_ERROR, DispatcherNotifyTreeChanged(registry, lock.getNode()));
        // Notices raised under the tree lock are held back; nothing has reached the sink yet.
        EXPECT_TRUE(recorder.seen.empty());
    }
    // Releasing the locker delivers both held notices, in the order they were raised.
    ASSERT_EQ(2u, recorder.seen.size());
    EXPECT_EQ("DEV1234", recorder.seen[0].name);
    EXPECT_EQ(TREE_CHANGE_NEW, recorder.seen[0].code);
    EXPECT_EQ(TREE_CHANGE_CHANGED, recorder.seen[1].code);
    EXPECT_TRUE(recorder.seen[0].couldLock);

    // Raised without a tree lock, this notice is delivered during the call itself.
    EXPECT_EQ(DispatcherNotifyDeviceDisconnected(registry, device.root()), QV_NO_ERROR);
    ASSERT_EQ(3u, recorder.seen.size());
    EXPECT_EQ(TREE_CHANGE_GONE, recorder.seen[2].code);
    EXPECT_TRUE(recorder.seen[2].couldLock);
}

TEST(TreeNotices, AnUnlistedTreeIsListedInItsPlaceWhenAnnouncedAndNeverOnceRemoved) {
    TreeRegistry registry;
    NoticeRecorder recorder(registry);
    ScopedTree low(registry, TreeId::device(1));
    ScopedTree high(registry, TreeId::device(3));
    const auto unlisted = [&](uint32_t serial) {
        // The final false makes the creator build the tree without hanging it under the registry
        // root, as the parent check below shows.
        DispatcherTreeCreator creator(registry, TreeId::device(serial), std::make_shared<test::SmallFifo>(),
                                      std::make_shared<test::SmallFifo>(), false);
        test::buildDemoDevice(creator);
        return creator.getTree();
    };
    const std::vector<std::string> others{"DEV1", "DEV3"};
    const std::shared_ptr<DispatcherTree> tree = unlisted(2);
    EXPECT_EQ(others, test::childNames(registry.root()));
    EXPECT_EQ(nullptr, tree->root->getParent());
    {
        // Announced while the tree is being built: listed with the notice.
        DispatcherTreeLocker lock(tree);
        // Announcing while the lock is held does not list the tree yet; it is listed together with
        // the delivered notice when the lock is released.
        EXPECT_EQ(QV_NO_ERROR, DispatcherNotifyDeviceConnected(registry, lock.getNode()));
        EXPECT_EQ(others, test::childNames(registry.root()));
    }
    const std::vector<std::string> all{"DEV1", "DEV2", "DEV3"};
    // The announced tree is placed in serial order between its neighbours, not appended at the
    // end.
    EXPECT_EQ(all, test::childNames(registry.root()));
    ASSERT_EQ(1u, recorder.seen.size());
    EXPECT_EQ("DEV2", recorder.seen[0].name);
    EXPECT_EQ(registry.root(), tree->root->getParent());
    // Announcing a tree that is already listed does not add it a second time.
    EXPECT_EQ(QV_NO_ERROR, DispatcherNotifyDeviceConnected(registry, tree->root));
    EXPECT_EQ(all, test::childNames(registry.root()));
    { DispatcherTreeRemover remover(tree); }
    EXPECT_EQ(others, test::childNames(registry.root()));

    // A tree that is removed before it is ever announced must stay unlisted, even if it is
    // announced afterwards.
    const std::shared_ptr<DispatcherTree> gone = unlisted(4);
    { DispatcherTreeRemover remover(gone); }
    EXPECT_EQ(QV_NO_ERROR, DispatcherNotifyDeviceConnected(registry, gone->root));
    EXPECT_EQ(others, test::childNames(registry.root()));
}

TEST(TreeNotices, AFailingReceiverDoesNotReachTheDevice) {
    TreeRegistry registry;
    // The sink throws on every notice; the device-facing calls must still report no error and let
    // no exception out, including from the locker's release.
    registry.setTreeNoticeSink([](const TreeNode::Ptr&, uint8_t) { QV_THROW(QVOverflowException()); });
    ScopedTree device(registry, TreeId::device(1234));
    EXPECT_EQ(QV_NO_ERROR, DispatcherNotifyDeviceConnected(registry, device.root()));
    EXPECT_NO_THROW({
        DispatcherTreeLocker lock(device.tree());
        DispatcherNotifyTreeChanged(registry, device.root()).ignore();
    });
    registry.setTreeNoticeSink(nullptr);
    EXPECT_EQ(QV_NO_ERROR, DispatcherNotifyDeviceConnected(registry, device.root()));
}

TEST(DispatcherUpdateDevices, ReportsTheUpdatesOutcome) {
    TreeRegistry registry;
    // With no hook the update reports QV_COMMAND_SERVER_FAILED; a hook's own status is passed
    // through unchanged, and a hook that throws QVDeviceException is reported as
    // QV_COMMAND_SERVER_FAILED.
    registry.setDeviceUpdateHook(nullptr);
    EXPECT_EQ(QV_COMMAND_SERVER_FAILED, DispatcherUpdateDevices(registry));
    registry.setDeviceUpdateHook([] { return QV_STATUS(QV_NO_ERROR); });
    EXPECT_EQ(QV_NO_ERROR, DispatcherUpdateDevices(registry));
    registry.setDeviceUpdateHook([] { return QV_STATUS(QV_USB_FAILED); });
    EXPECT_EQ(QV_USB_FAILED, DispatcherUpdateDevices(registry));
    registry.setDeviceUpdateHook([]() -> QV_STATUS { QV_THROW(QVDeviceException("gone")); });
    EXPECT_EQ(QV_COMMAND_SERVER_FAILED, DispatcherUpdateDevices(registry));
    // Clears the hook so the registry holds no test lambda once the test ends.
    registry.setDeviceUpdateHook(nullptr);
}

}  // namespace
}  // namespace tarnix
