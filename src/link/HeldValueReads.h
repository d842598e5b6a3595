#pragma once
#include "core/tree/DispatcherTree.h"
#include "link/OutputHold.h"
#include "platform/thread/Mutex.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace tarnix {

class BufferFifoBase;
class DeviceAccess;

// Reads of the values an instrument's device state holds, answered on the
// asking session's thread instead of travelling to the device thread and
// back: the device thread holds the state lock whenever it changes the
// state (client requests, device messages, timers, statistics, building its
// groups), and a read holds it shared while the endpoint's read handler
// makes the reply, exactly as the device thread would (a read handler only
// reads), and places it among the session's answers. Reads of many sessions
// go side by side; the device thread, waiting, goes before later reads.
//
// A read is answered at once only while nothing it could pass is queued: no
// change waits in the output FIFO (every push of an earlier change has
// reached the sessions' outputs; replies to other sessions do not matter, nor
// do pushes to a session that subscribes to nothing),
// none of the endpoint waits in the output hold, and no start-up value is
// still awaited. Otherwise it goes to the device thread, behind what is
// queued. One held change does not hold a read up: a write's change (of the
// written endpoint, or one its handler made beside it) that the instrument
// has not taken yet, or whose write failed. The instrument still holds the
// value before it, which the hold keeps, and that is the read's answer (the
// setting session itself, whose set is still unanswered, asks the device
// thread, behind its set); the only queued push it must not pass is one of
// a change of its own endpoint. While anything waits in the output hold, a
// read waits for the state lock rather than going behind the device thread
// (which answers it there by the same rule, OutputHold::passesHeld).
//
// Lock order: the state lock comes before every lock of the trees and the
// sessions (the device thread builds its groups and answers under it).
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

    // Whether reads look for the state lock, which the device thread holds.
    bool readsLooking() const { return looking_.load(std::memory_order_relaxed) != 0; }
    // Device thread, with the state lock held, between two requests of a
    // batch: lets the reads that look for the lock have it first, instead of
    // leaving them to give up and go behind the batch's requests. The lock is
    // let go and taken back; the wait spins for microseconds at most.
    void letReadsIn() QV_REQUIRES(mutex_);

private:
    // Reads spinning for the state lock (read).
    std::atomic<uint32_t> looking_{0};
    WriterFirstMutex mutex_;
    DeviceAccess* device_ QV_GUARDED_BY(mutex_);
    const std::shared_ptr<BufferFifoBase> output_;
    const std::shared_ptr<OutputHold> hold_;
};

}  // namespace tarnix
