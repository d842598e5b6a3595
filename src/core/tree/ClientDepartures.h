#pragma once
#include "platform/thread/Mutex.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace tarnix {

struct SessionClient;

// Sessions that leave, waiting to be taken out of every subscriber list and
// the session list. Each leaving session taking the subscription mutex for
// its own removal would line a crowd that leaves at once up in front of the
// dispatcher, which needs that mutex for every pass: the records of every
// other tree would wait for the whole crowd. Instead a leaving session queues
// itself here and waits; the thread that serves the departures (the
// dispatcher, which holds the mutex pass after pass) removes all the sessions
// queued so far in one go at the start of its next pass. While nobody serves
// them, a leaving session removes the queued ones itself.
//
// Lock order: the lock of the queue is a leaf.
class ClientDepartures {
public:
    // The sessions one holder of the subscription mutex took out.
    struct Batch {
        std::vector<SessionClient*> clients;
        // Every departure queued up to this one is carried out once the batch is.
        uint64_t last = 0;
    };

    ClientDepartures() = default;
    ClientDepartures(const ClientDepartures&) = delete;
    ClientDepartures& operator=(const ClientDepartures&) = delete;

    // The calling thread starts serving the departures in its passes (true),
    // or stops doing so (false): the sessions that wait for it then remove
    // themselves.
    void serve(bool serving) QV_EXCLUDES(mutex_);
    // Queues the client's departure. True once a serving thread carried it
    // out (`wakeServer` tells it that there is one to carry out); false when
    // no other thread serves: the caller then carries out what is queued
    // itself (take and complete, holding the subscription mutex for take).
    bool awaitRemoval(SessionClient* client, const std::function<void()>& wakeServer) QV_EXCLUDES(mutex_);
    // Holder of the subscription mutex: the departures queued so far, which
    // it removes before letting the mutex go.
    Batch take() QV_EXCLUDES(mutex_);
    // After the batch's removal, with the subscription mutex let go: wakes
    // the sessions it carried out.
    void complete(const Batch& batch) QV_EXCLUDES(mutex_);

private:
    Mutex mutex_;
    std::condition_variable carriedOut_;
    std::vector<SessionClient*> queued_ QV_GUARDED_BY(mutex_);
    uint64_t lastQueued_ QV_GUARDED_BY(mutex_) = 0;
    uint64_t lastCompleted_ QV_GUARDED_BY(mutex_) = 0;
    bool serving_ QV_GUARDED_BY(mutex_) = false;
    std::thread::id server_ QV_GUARDED_BY(mutex_);
};

}  // namespace tarnix
