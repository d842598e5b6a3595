#include "core/tree/ClientDepartures.h"

#include <algorithm>

namespace tarnix {

void ClientDepartures::serve(bool serving) {
    {
        LockGuard<Mutex> lock(mutex_);
        serving_ = serving;
        server_ = serving ? std::this_thread::get_id() : std::thread::id();
    }
    // Those waiting for a server that stops carry out their departures themselves.
    if (!serving) carriedOut_.notify_all();
}

bool ClientDepartures::awaitRemoval(SessionClient* client, const std::function<void()>& wakeServer) {
    UniqueLock<Mutex> lock(mutex_);
    queued_.push_back(client);
    const uint64_t ticket = ++lastQueued_;
    // The serving thread cannot wait for itself.
    if (!serving_ || server_ == std::this_thread::get_id()) return false;
    lock.unlock();
    wakeServer();
    lock.lock();
    while (lastCompleted_ < ticket && serving_) carriedOut_.wait(lock.native());
    return lastCompleted_ >= ticket;
}

ClientDepartures::Batch ClientDepartures::take() {
    Batch batch;
    LockGuard<Mutex> lock(mutex_);
    batch.clients.swap(queued_);
    batch.last = lastQueued_;
    return batch;
}

void ClientDepartures::complete(const Batch& batch) {
    if (batch.clients.empty()) return;
    {
        LockGuard<Mutex> lock(mutex_);
        // Batches are removed one after the other under the subscription
        // mutex; their completions may come in either order.
        lastCompleted_ = std::max(lastCompleted_, batch.last);
    }
    carriedOut_.notify_all();
}

}  // namespace tarnix
