#pragma once
#include "core/tree/DispatcherTree.h"
#include "link/OutputHold.h"
#include "link/ReplyCopies.h"
#include "platform/thread/Mutex.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarnix {

class BufferFifoBase;
class DeviceAccess;
class TreeRegistry;

// Reads of the values an instrument's device state holds, answered on the
// asking session's thread instead of travelling to the device thread and
// back: the device thread holds the state lock whenever it changes the
// state (client requests, device messages, timers, statistics, building its
// groups), for microseconds at a time and never while it waits for its
// instrument; a read holds it shared (waiting for it, if need be) while the
// endpoint's read handler makes the reply, exactly as the device thread
// would (a read handler only reads), and places it among the session's
// answers. Reads of many sessions go side by side; the device thread,
// waiting, goes before later reads.
//
// So a read is answered at once with the value the instrument holds, while
// a set of another session waits for its write, while the instrument does
// not answer, until its device state goes. A change the hold keeps (its
// write not taken yet, or failed, or waiting behind one) does not hold a
// read up (OutputHold::instrumentValue): the instrument still holds the
// value before a write it has not taken, and that is the answer; a session
// that subscribes to something (`receivesPushes`) is answered the value
// before the first held change of the endpoint, whose push it has not had
// yet. Such a session's answer never passes a push queued before it: while
// a change waits in the output FIFO, the answer goes into the FIFO behind
// it, for the dispatcher to hand over. The reads left to the device thread,
// behind what is queued, are those of a device state still being built or
// gone, of a value not known here (a node that cannot be read whose write
// failed), and a subscriber's whose answer finds no room behind the queued
// change or is more than one record.
//
// Many readers of one instrument do not take the lock for every answer: a
// session that subscribes to nothing answers a copy of an answer made under
// it while the device thread has not been in since and the hold has not
// changed (ReplyCopies); one that comes while the device thread is in waits
// a moment for it to leave, and then for the copy made after it.
//
// Lock order: the state lock comes before every lock of the trees and the
// sessions (the device thread builds its groups and answers under it); the
// lock of the reads that write the FIFO is a leaf.
class HeldValueReads {
public:
    HeldValueReads(DeviceAccess& device, std::shared_ptr<BufferFifoBase> output, std::shared_ptr<OutputHold> hold);
    HeldValueReads(const HeldValueReads&) = delete;
    HeldValueReads& operator=(const HeldValueReads&) = delete;

    // Held by the device thread while it changes the device state.
    WriterFirstMutex& stateLock() QV_RETURN_CAPABILITY(mutex_) { return mutex_; }
    // The device state goes: reads are left to the device's tree, which
    // fails them. Device thread, with the state lock held.
    void close() QV_REQUIRES(mutex_);

    // DispatcherTree::directRead of the device's tree. Any thread.
    bool read(uint16_t sequenceTag, uint16_t sessionTag, int32_t endpointId, bool receivesPushes,
              const DispatcherTree::DirectReadAnswer& answer) QV_EXCLUDES(mutex_);

    // Runs `probe`, which opens the output FIFO's write side and lets go of
    // it, while no read writes there: the side admits one writer at a time,
    // and the device thread looks at its room without the state lock too.
    // False, without waiting, while a read writes there (one that may have
    // lost its CPU meanwhile): that read wakes the dispatcher, whose room
    // made wakes the device thread again (RequestGate::answerRoom).
    template <class Probe>
    bool probeWriteSide(Probe&& probe) QV_EXCLUDES(queueing_) {
        UniqueLock<Mutex> lock(queueing_, std::defer_lock);
        if (!lock.try_lock()) return false;
        return probe();
    }

    // Whether reads wait for the state lock, which the device thread holds.
    bool readsLooking() const { return looking_.load(std::memory_order_relaxed) != 0; }
    // Device thread, with the state lock held, between two requests of a
    // batch: lets the reads that wait for the lock have it first. The lock
    // is let go and taken back; the wait spins for microseconds at most.
    void letReadsIn() QV_REQUIRES(mutex_);

private:
    // The room a read makes sure of before it queues its answer.
    static constexpr uint32_t kRoomBehind = 65536;

    void lockShared() QV_ACQUIRE_SHARED(mutex_);
    // `queuedFor`: set when the answer went into the FIFO, for the
    // dispatcher to be woken once the locks are let go.
    bool readLocked(uint16_t sequenceTag, uint16_t sessionTag, int32_t endpointId, bool receivesPushes,
                    const DispatcherTree::DirectReadAnswer& answer, TreeRegistry*& queuedFor) QV_EXCLUDES(mutex_);
    bool answerCopy(uint16_t sequenceTag, uint16_t sessionTag, int32_t endpointId,
                    const DispatcherTree::DirectReadAnswer& answer, uint64_t& making);
    // The state lock's write count once the device thread's hold that goes
    // on now has ended, or odd when it lasts longer than a read looks.
    uint64_t writeCountAfterHold() const;
    void keepCopy(int32_t endpointId, uint64_t writeCount, uint64_t holdCount, const std::vector<uint8_t>& reply)
        QV_REQUIRES_SHARED(mutex_);
    bool roomBehind() const QV_REQUIRES(queueing_);
    bool queue(const uint8_t* record, uint32_t length) QV_REQUIRES(queueing_);
    // Tells the lock analysis what a lock guard that owns queueing_ knows.
    void queueingHeld() const QV_ASSERT_CAPABILITY(queueing_) {}

    // Reads waiting for the state lock.
    std::atomic<uint32_t> looking_{0};
    WriterFirstMutex mutex_;
    DeviceAccess* device_ QV_GUARDED_BY(mutex_);
    const std::shared_ptr<BufferFifoBase> output_;
    const std::shared_ptr<OutputHold> hold_;
    // Held by a read while it writes its answer into the output FIFO, and by
    // the device thread while it looks at the room there. The device thread
    // writes the FIFO only under the state lock, which such a read shares.
    Mutex queueing_;
    ReplyCopies copies_;
};

}  // namespace tarnix
