#pragma once
#include "core/QVStatus.h"
#include "core/tree/Endpoint.h"
#include "core/tree/NodeSet.h"
#include "core/tree/SessionClient.h"
#include "core/tree/TreeRegistry.h"

#include <memory>

namespace tarnix {

// Caller holds the subscription mutex exclusively. Both return 0.
QV_STATUS EndpointAddClient(const std::shared_ptr<Endpoint>& endpoint, SessionClient* client)
    QV_REQUIRES(endpoint->subscriptionMutex);
QV_STATUS EndpointRemoveClient(SessionClient* client, const std::shared_ptr<Endpoint>& endpoint)
    QV_REQUIRES(endpoint->subscriptionMutex);

// Subscribe flag 1 adds the session to the endpoint of the node and of every
// descendant; any other flag removes it. Caller holds the structure mutex
// shared. All or nothing: the endpoints change under one hold of the
// subscription mutex, taken within the registry's subscriptionLockTimeout();
// when it cannot be taken (0x800F) none of them changes.
QV_STATUS DispatcherSubscribeNode(TreeRegistry& registry, SessionClient* client, int subscribe,
                                  const TreeNode::Ptr& node) QV_REQUIRES_SHARED(registry.treeStructureMutex())
    QV_EXCLUDES(registry.treeSubscriptionMutex());
QV_STATUS DispatcherSubscribeNodeSet(TreeRegistry& registry, SessionClient* client, int subscribe,
                                     const NodeSet& set) QV_REQUIRES_SHARED(registry.treeStructureMutex())
    QV_EXCLUDES(registry.treeSubscriptionMutex());

// A closing session leaves every subscriber list and the session list;
// once it returns, nothing of the registry refers to the client. The
// removal is queued for the thread that serves departures (the dispatcher),
// which carries out every queued one at its next pass, and waited for; while
// nobody serves them, the caller carries out the queued ones itself.
QV_STATUS DispatcherRemoveClient(TreeRegistry& registry, SessionClient* client)
    QV_EXCLUDES(registry.treeSubscriptionMutex(), registry.sessionListMutex());

// Takes the queued departures and removes those sessions from every
// subscriber list and the session list: each from the lists it is on, in one
// hold of the session-list mutex for all of them. Hand the batch to
// ClientDepartures::complete once the subscription mutex is let go.
ClientDepartures::Batch DispatcherRemoveDepartedClients(TreeRegistry& registry)
    QV_REQUIRES(registry.treeSubscriptionMutex()) QV_EXCLUDES(registry.sessionListMutex());

}  // namespace tarnix
