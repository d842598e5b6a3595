#include "link/HeldValueReads.h"

#include "core/ValueRecord.h"
#include "core/fifo/BufferFifo.h"
#include "core/tree/DirectReplies.h"
#include "engine/DeviceState.h"
#include "link/DeviceRequests.h"
#include "link/OutputHold.h"
#include "platform/thread/CpuPause.h"

#include <chrono>
#include <utility>
#include <vector>

namespace tarnix {

namespace {

// Measured with 16 clients getting one instrument's values on 8 CPUs: a look
// of 5 us left two thirds of the busy reads to the device thread, 20 us one
// fifth, 50 us little more than 20 us did.
constexpr std::chrono::microseconds kBusyLook{20};

}  // namespace

HeldValueReads::HeldValueReads(DeviceAccess& device, std::shared_ptr<BufferFifoBase> output,
                               std::shared_ptr<OutputHold> hold)
    : device_(&device), output_(std::move(output)), hold_(std::move(hold)) {}

void HeldValueReads::close() { device_ = nullptr; }

// A read spins for the lock at most kBusyLook; the device thread waits for it
// no longer than that either, and then takes the lock back without sleeping
// while the reads it let in finish (each takes microseconds).
void HeldValueReads::letReadsIn() {
    mutex_.unlock();
    const auto end = std::chrono::steady_clock::now() + kBusyLook;
    while (looking_.load(std::memory_order_relaxed) != 0 && std::chrono::steady_clock::now() < end)
        platform::cpuPause();
    for (;;) {
        if (mutex_.try_lock()) return;
        if (std::chrono::steady_clock::now() >= end) break;
        platform::cpuPause();
    }
    mutex_.lock();
}

bool HeldValueReads::read(uint16_t sequenceTag, uint16_t sessionTag, int32_t endpointId, bool receivesPushes,
                          const DispatcherTree::DirectReadAnswer& answer) {
    // The device thread changes its state for microseconds at a time: a read
    // that finds it busy looks for the lock a moment, which costs less than
    // its request's way to the device thread and back. Beyond that the
    // device thread is busy with its instrument's requests (or was put off
    // its CPU): the read goes behind them rather than sleeping on the lock,
    // unless records wait in the output hold for a write the instrument has
    // not taken: then it waits for the lock instead, which is shorter than
    // the way to the device thread and back (it holds no other lock, and the
    // device thread lets go of it whenever it would wait for the instrument).
    if (!mutex_.try_lock_shared()) {
        looking_.fetch_add(1);
        const bool locked = mutex_.try_lock_shared_for(kBusyLook);
        looking_.fetch_sub(1);
        if (!locked) {
            if (!hold_ || hold_->empty()) return false;
            mutex_.lock_shared();
        }
    }
    SharedLock<WriterFirstMutex> lock(mutex_, std::adopt_lock);
    // A group's record is made at its first use, on the device thread: a
    // read, which shares the lock with other reads, must not be that use.
    if (!device_ || DeviceStateAwaitsInitialValues(*device_) || !stateOf(*device_).groupStore) return false;
    // A change of the endpoint held behind a write the instrument has not
    // taken yet: the value read is the one the instrument holds, the one
    // before a set, which must not pass only a queued change of its own
    // endpoint; any other held change of it the read must not pass.
    std::vector<uint8_t> before;
    // An empty hold (the common case) is told by its count, without its lock.
    switch (hold_ && !hold_->empty() ? hold_->instrumentValue(uint32_t(endpointId), before)
                                     : OutputHold::HeldValue::none) {
    case OutputHold::HeldValue::none:
        if (receivesPushes && changeQueued(*output_)) return false;
        break;
    case OutputHold::HeldValue::before:
        if (receivesPushes && changeQueued(*output_, uint32_t(endpointId))) return false;
        OutputHold::retag(before, sequenceTag, sessionTag);
        answer(before.data(), uint32_t(before.size()));
        return true;
    case OutputHold::HeldValue::unknown:
        return false;
    }
    uint8_t request[kValueRecordHeaderSize];
    ValueRecordHeader header;
    header.sequenceTag = sequenceTag;
    header.sessionTag = sessionTag;
    header.endpointId = uint32_t(endpointId);
    header.kind = DATATYPE_GETVALUE;
    putValueRecordHeader(request, header);
    // Every reply of the request is kept aside for the asking session, the
    // failure that takes the place of a value too.
    DirectReplyCapture capture(sequenceTag, sessionTag, true);
    // Its failure is the answer, handed over with the rest.
    carryOutRequest(*device_, request, sizeof request, capture).ignore();
    capture.handOver(answer);
    return true;
}

}  // namespace tarnix
