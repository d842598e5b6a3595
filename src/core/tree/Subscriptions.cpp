/*
 * Keeps each endpoint's subscriber list and each session's own subscription record in step,
 * together with their counters, under the registry's subscription mutex. DispatcherSubscribeNode
 * and DispatcherSubscribeNodeSet first gather every endpoint of the given subtrees, then change
 * all of them in one timed hold of that mutex. DispatcherRemoveClient queues a leaving session for
 * the dispatcher, or runs the queued removals itself through DispatcherRemoveDepartedClients. That
 * function clears each departed session from its endpoints and then unlinks it from the session
 * list.
 */
#include "core/tree/Subscriptions.h"

#include "core/LogRateLimit.h"
#include "core/Logging.h"
#include "core/tree/TreeRegistry.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <mutex>
#include <vector>

namespace tarnix {

// A null endpoint or client is a no-op. Both sides and both counters change only when the list
// really appended the session, so subscribing twice counts once.
QV_STATUS EndpointAddClient(const std::shared_ptr<Endpoint>& endpoint, SessionClient* client) {
    if (!endpoint || client == nullptr) return QV_NO_ERROR;
    if (endpoint->subscribers.add(client)) {
        client->subscriptions.add(endpoint);
        client->subscriptionCount.fetch_add(1, std::memory_order_relaxed);
        ++endpoint->subscriberChanges;
        // The count is set from the list's size after the change, not stepped, so it cannot drift
        // from the list.
        endpoint->subscriberCount.store(uint32_t(endpoint->subscribers.size()));
    }
    return QV_NO_ERROR;
}

QV_STATUS EndpointRemoveClient(SessionClient* client, const std::shared_ptr<Endpoint>& endpoint) {
    if (!endpoint) return QV_NO_ERROR;
    // Only a session that was listed touches its own record and counter, so a second removal
    // changes nothing.
    if (endpoint->subscribers.remove(client)) {
        client->subscriptions.remove(endpoint.get());
        client->subscriptionCount.fetch_sub(1, std::memory_order_relaxed);
        ++endpoint->subscriberChanges;
        endpoint->subscriberCount.store(uint32_t(endpoint->subscribers.size()));
    }
    return QV_NO_ERROR;
}

namespace {

// The endpoints of the node and of every descendant, in tree order.
void collectEndpoints(const TreeNode::Ptr& node, std::vector<std::shared_ptr<Endpoint>>& endpoints) {
    // Depth first, each node before its children. Overlapping nodes of a set yield the same
    // endpoint twice, which is harmless because adding and removing are both idempotent.
    if (const std::shared_ptr<Endpoint>& endpoint = node->endpoint()) endpoints.push_back(endpoint);
    for (const TreeNode::Ptr& child : node->children()) collectEndpoints(child, endpoints);
}

// All of the endpoints change under one hold of the subscription mutex, so
// that a time-out leaves every one of them as it was.
QV_STATUS subscribeEndpoints(TreeRegistry& registry, SessionClient* client, int subscribe,
                             const std::vector<std::shared_ptr<Endpoint>>& endpoints)
    QV_EXCLUDES(registry.treeSubscriptionMutex()) {
    // Nothing to change: success without touching the lock.
    if (endpoints.empty()) return QV_NO_ERROR;
    const int64_t timeoutMs = registry.subscriptionLockTimeout().count();
    // Deferred so that an uncontended try_lock can succeed before any timed wait is started.
    UniqueLock<SharedTimedMutex> lock(registry.treeSubscriptionMutex(), std::defer_lock);
    // Constructed before locking, so this thread counts as waiting for the whole time it tries.
    LockTurns::Waiter turn(registry.subscriptionTurns());
    // Measured on the system clock: the steady-clock wait of the standard
    // library goes through a lock call that ThreadSanitizer does not see,
    // so it would take the list changes below for unguarded ones.
    if (!lock.try_lock() &&
        !lock.try_lock_until(std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs))) {
        // With the default timeout this reports 6000 ms in boost's time format.
        QVLOG_LIMITED(logging::error) << "Can't get exclusive access to the tree within timeout "
                                      << boost::posix_time::to_simple_string(
                                             boost::posix_time::milliseconds(timeoutMs))
                                      << ", canceling command execution.";
        // The lock was never held, so no endpoint has changed.
        return QV_COMMAND_SERVER_FAILED;
    }
    // Entered only once the mutex is held.
    turn.in();
    for (const std::shared_ptr<Endpoint>& endpoint : endpoints) {
        // EndpointAddClient and EndpointRemoveClient require the endpoint's own mutex, which must
        // be this same registry mutex.
        assertSameMutex(registry.treeSubscriptionMutex(), endpoint->subscriptionMutex);
        // Adding and removing a client cannot fail.
        if (subscribe == 1)
            EndpointAddClient(endpoint, client).ignore();
        else
            EndpointRemoveClient(client, endpoint).ignore();
    }
    return QV_NO_ERROR;
}

}  // namespace

QV_STATUS DispatcherSubscribeNode(TreeRegistry& registry, SessionClient* client, int subscribe,
                                  const TreeNode::Ptr& node) {
    std::vector<std::shared_ptr<Endpoint>> endpoints;
    collectEndpoints(node, endpoints);
    return subscribeEndpoints(registry, client, subscribe, endpoints);
}

QV_STATUS DispatcherSubscribeNodeSet(TreeRegistry& registry, SessionClient* client, int subscribe,
                                     const NodeSet& set) {
    std::vector<std::shared_ptr<Endpoint>> endpoints;
    for (const TreeNode::Ptr& node : set) collectEndpoints(node, endpoints);
    return subscribeEndpoints(registry, client, subscribe, endpoints);
}

QV_STATUS DispatcherRemoveClient(TreeRegistry& registry, SessionClient* client) {
    if (client == nullptr) return QV_NO_ERROR;
    ClientDepartures& departures = registry.departures();
    // True means another thread carried out the removal; the callback wakes the dispatcher so that
    // it takes the queue at once.
    if (departures.awaitRemoval(client, [&registry] { registry.wakeSignal().notify(); })) return QV_NO_ERROR;
    ClientDepartures::Batch batch;
    {
        LockTurns::Waiter turn(registry.subscriptionTurns());
        // Unlike subscribing, this waits without a timeout, since the session must be gone before
        // returning.
        UniqueLock<SharedTimedMutex> subscriptionLock(registry.treeSubscriptionMutex());
        turn.in();
        batch = DispatcherRemoveDepartedClients(registry);
    }
    // Called after the scope above has released the subscription mutex, as
    // DispatcherRemoveDepartedClients requires.
    departures.complete(batch);
    return QV_NO_ERROR;
}

ClientDepartures::Batch DispatcherRemoveDepartedClients(TreeRegistry& registry) {
    ClientDepartures::Batch batch = registry.departures().take();
    // An empty batch returns before the session-list mutex is taken.
    if (batch.clients.empty()) return batch;
    for (SessionClient* client : batch.clients) {
        // takeAll empties the session's record first, so the record removal inside
        // EndpointRemoveClient finds nothing left.
        for (const auto& subscription : client->subscriptions.takeAll()) {
            // An endpoint that went has no list left to leave.
            const std::shared_ptr<Endpoint> endpoint = subscription.second.lock();
            if (!endpoint) continue;
            assertSameMutex(registry.treeSubscriptionMutex(), endpoint->subscriptionMutex);
            // Removing a client cannot fail.
            EndpointRemoveClient(client, endpoint).ignore();
        }
    }
    // Taken last, after the subscription mutex, keeping the registry's lock order.
    LockGuard<SharedMutex> sessionListLock(registry.sessionListMutex());
    for (SessionClient* client : batch.clients) registry.sessionClientList().unlink(*client);
    return batch;
}

}  // namespace tarnix
