#pragma once
#include "core/ClientNumbers.h"
#include "core/tree/SubscriberList.h"
#include "platform/thread/Mutex.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tarnix {

class BufferFifoBase;
struct DispatcherTree;
struct SessionClient;

// The value-carrying side of a tree node: its id within the tree, the sessions
// subscribed to it and, for streamed nodes, the buffer the dispatcher drains.
// Changed only under both tree mutexes (subscriber lists also under the
// subscription mutex alone); read by the dispatcher under the subscription mutex.
struct Endpoint {
    explicit Endpoint(SharedTimedMutex& treeSubscriptionMutex) : subscriptionMutex(treeSubscriptionMutex) {}
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // The subscription mutex of the tree's registry.
    SharedTimedMutex& subscriptionMutex;
    int32_t id = -1;
    // In subscription order, without duplicates; not owned. Sessions join
    // and leave it only through EndpointAddClient and EndpointRemoveClient,
    // which keep each session's record of its subscriptions with it.
    SubscriberList subscribers QV_GUARDED_BY(subscriptionMutex);
    // Counts the changes of `subscribers`, so that a reader of the list can
    // tell that it is the one it saw before.
    uint64_t subscriberChanges QV_GUARDED_BY(subscriptionMutex) = 0;
    // The size of `subscribers`, for a look without the mutex: an owner that
    // hands a requester its answer itself pushes the change to the others
    // only when there are any.
    std::atomic<uint32_t> subscriberCount{0};
    // "/" followed by the node's path, fixed when the endpoint is added.
    std::string path;
    std::weak_ptr<DispatcherTree> tree;
    bool buffered = false;
    std::shared_ptr<BufferFifoBase> buffer;
    // DataType of the stream's blocks; 0 when not buffered.
    uint16_t dataType = 0;
    // Digits shown for the node's doubles in the text protocol.
    uint16_t precision = 0;
    // What the leaf takes, as its node declares it: how a request's number
    // is judged before it is posted (core/ClientNumbers.h).
    LeafTakes takes;
};

}  // namespace tarnix
