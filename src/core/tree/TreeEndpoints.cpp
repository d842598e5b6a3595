/*
 * Creates, buffers, unbuffers and removes the endpoints attached to tree nodes. Every public
 * function first checks that the calling thread holds a tree lock and asserts that it holds the
 * tree's subscription mutex. DispatcherTreeAddEndpoint records a new endpoint both on the node and
 * in the tree's id table. DispatcherTreeBufferEndpoint and DispatcherTreeUnbufferEndpoint add an
 * endpoint to the tree's buffered set and take it out again. DispatcherTreeRemoveNodeChildren uses
 * the unbuffering step while it strips a whole subtree.
 */
#include "core/tree/TreeEndpoints.h"

#include "core/QVException.h"
#include "core/fifo/BufferFifo.h"
#include "core/tree/DispatcherTreeLock.h"
#include "core/tree/PathResolution.h"
#include "core/tree/TreeRegistry.h"

#include <limits>

namespace tarnix {

namespace {

void requireTreeLock() {
    if (!DispatcherTreeLockHeld()) QV_THROW(QVException("Not locked."));
}

// Recursive. The first nonzero status returns at once, so nodes not yet visited keep their
// endpoints.
QV_STATUS removeEndpointsBelow(const std::shared_ptr<DispatcherTree>& tree, const TreeNode::Ptr& node)
    QV_REQUIRES(tree->subscriptionMutex) {
    if (const std::shared_ptr<Endpoint> endpoint = node->endpoint()) {
        DispatcherTreeLockAssertHeld(endpoint->subscriptionMutex);
        // Subscribers and count are dropped before the buffer is, for every endpoint removed.
        endpoint->subscribers.clear();
        endpoint->subscriberCount.store(0);
        if (QV_STATUS status = DispatcherTreeUnbufferEndpoint(tree, endpoint)) return status;
        // Detached from the node and the table only after unbuffering succeeded.
        node->setEndpoint(nullptr);
        tree->endpoints.erase(endpoint->id);
    }
    for (const TreeNode::Ptr& child : node->children())
        if (QV_STATUS status = removeEndpointsBelow(tree, child)) return status;
    return QV_NO_ERROR;
}

// The kind of value the node's "write" help property declares.
LeafValue declaredLeafValue(const TreeNode& node) {
    const auto found = node.properties().find("write");
    // A missing property or one that is not a string gives Unknown.
    if (found == node.properties().end() || !found->second.holds<std::string>()) return LeafValue::Unknown;
    return leafValueOf(found->second.get<std::string>());
}

}  // namespace

QV_STATUS DispatcherTreeAddEndpoint(const std::shared_ptr<DispatcherTree>& tree, const TreeNode::Ptr& node,
                                    uint16_t precision, int32_t* id, DoubleRange doubles) {
    requireTreeLock();
    if (!tree || !node) return QV_ERR_GENERAL;
    DispatcherTreeLockAssertHeld(tree->subscriptionMutex);
    // Checked before anything is created. The id one below the maximum is the last one issued;
    // after it, every call returns QV_OVERFLOW.
    if (tree->nextEndpointId == std::numeric_limits<int32_t>::max()) return QV_OVERFLOW;

    auto endpoint = std::make_shared<Endpoint>(tree->subscriptionMutex);
    endpoint->id = tree->nextEndpointId;
    endpoint->path = "/" + NodePathFrom(node, tree->registry.root());
    endpoint->tree = tree;
    endpoint->precision = precision;
    endpoint->takes = LeafTakes{declaredLeafValue(*node), doubles};
    // The table holds its own reference, so the move into the node below leaves the table entry
    // intact.
    tree->endpoints[endpoint->id] = endpoint;
    ++tree->nextEndpointId;

    // Read before the move below empties the local pointer.
    if (id != nullptr) *id = endpoint->id;
    node->setEndpoint(std::move(endpoint));
    return QV_NO_ERROR;
}

std::shared_ptr<BufferFifoBase> DispatcherTreeBufferEndpoint(const std::shared_ptr<DispatcherTree>& tree,
                                                             int32_t id, uint16_t dataType) {
    requireTreeLock();
    if (!tree) QV_THROW(QVException("EndpointId out of range."));
    DispatcherTreeLockAssertHeld(tree->subscriptionMutex);
    const std::shared_ptr<Endpoint> endpoint = DispatcherTreeFindEndpoint(*tree, id);
    // Also an id whose endpoint was removed: it no longer names anything.
    if (!endpoint) QV_THROW(QVException("EndpointId out of range."));

    // Only the first call makes the buffer; later calls return the same one.
    if (!endpoint->buffer) {
        // A stream's ring: written through again and again.
        endpoint->buffer =
            std::make_shared<BufferFifo<kEndpointBufferBlocks, kEndpointBufferBytes>>(PageMapping::Pages::huge);
        endpoint->buffered = true;
    }
    endpoint->dataType = dataType;
    tree->bufferedEndpoints.insert(endpoint);
    return endpoint->buffer;
}

QV_STATUS DispatcherTreeUnbufferEndpoint(const std::shared_ptr<DispatcherTree>& tree,
                                         const std::shared_ptr<Endpoint>& endpoint) {
    requireTreeLock();
    // An endpoint that is not buffered returns 0 before the lock assertion.
    if (!tree || !endpoint || !endpoint->buffered) return QV_NO_ERROR;
    DispatcherTreeLockAssertHeld(tree->subscriptionMutex);

    auto it = tree->bufferedEndpoints.find(endpoint);
    // A buffered endpoint that is missing from the tree's set throws, and then nothing is dropped.
    if (it == tree->bufferedEndpoints.end() || *it != endpoint)
        QV_THROW(QVException("Tree not found in buffEps."));
    tree->bufferedEndpoints.erase(it);
    endpoint->buffer.reset();
    endpoint->dataType = 0;
    endpoint->buffered = false;
    return QV_NO_ERROR;
}

QV_STATUS DispatcherTreeRemoveNodeChildren(const std::shared_ptr<DispatcherTree>& tree, const TreeNode::Ptr& node) {
    requireTreeLock();
    if (!tree || !node) return QV_ERR_GENERAL;
    DispatcherTreeLockAssertHeld(tree->subscriptionMutex);
    // Endpoints go first, while the children that carry them are still reachable.
    if (QV_STATUS status = removeEndpointsBelow(tree, node)) return status;
    node->removeAllChildren();
    return QV_NO_ERROR;
}

}  // namespace tarnix
