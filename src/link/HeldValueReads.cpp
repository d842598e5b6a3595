#include "link/HeldValueReads.h"

#include "core/ValueRecord.h"
#include "core/fifo/BufferFifo.h"
#include "core/tree/DirectReplies.h"
#include "core/tree/TreeRegistry.h"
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

// A read spins for the lock at most kBusyLook before it sleeps on it; the
// device thread waits for the spinning ones no longer than that either, and
// then takes the lock back without sleeping while the reads it let in finish
// (each takes microseconds).
void HeldValueReads::letReadsIn() {
    mutex_.unlock();
    const auto end = std::chrono::steady_clock::now() + kBusyLook;
    platform::spinUntil([this] { return looking_.load(std::memory_order_relaxed) == 0; }, end);
    if (!mutex_.try_lock_until(end)) mutex_.lock();
}

// The device thread holds the lock for microseconds at a time and never
// while it waits for its instrument: a read waits for it rather than going
// behind the device thread's requests, where its answer would wait for the
// instrument and cost two hand-offs. It looks for it a moment first, which
// costs less than sleeping on it.
void HeldValueReads::lockShared() {
    if (mutex_.try_lock_shared()) return;
    looking_.fetch_add(1);
    if (!mutex_.try_lock_shared_for(kBusyLook)) mutex_.lock_shared();
    looking_.fetch_sub(1);
}

bool HeldValueReads::read(uint16_t sequenceTag, uint16_t sessionTag, int32_t endpointId, bool receivesPushes,
                          const DispatcherTree::DirectReadAnswer& answer) {
    // The write count this read makes the endpoint's copy at, when it does.
    uint64_t making = 0;
    if (!receivesPushes && answerCopy(sequenceTag, sessionTag, endpointId, answer, making)) return true;
    TreeRegistry* queuedFor = nullptr;
    const bool answered = readLocked(sequenceTag, sessionTag, endpointId, receivesPushes, answer, queuedFor);
    if (making != 0) copies_.unclaim(endpointId, making);
    if (!answered) return false;
    // Woken once the locks are let go: the dispatcher need not wait for its
    // idle rest.
    if (queuedFor) queuedFor->wakeSignal().notify();
    return true;
}

bool HeldValueReads::readLocked(uint16_t sequenceTag, uint16_t sessionTag, int32_t endpointId, bool receivesPushes,
                                const DispatcherTree::DirectReadAnswer& answer, TreeRegistry*& queuedFor) {
    lockShared();
    SharedLock<WriterFirstMutex> lock(mutex_, std::adopt_lock);
    // A group's record is made at its first use, on the device thread: a
    // read, which shares the lock with other reads, must not be that use.
    if (!device_ || DeviceStateAwaitsInitialValues(*device_) || !stateOf(*device_).groupStore) return false;
    // A subscriber's answer must not reach it before a push queued ahead of
    // it: while a change waits in the output FIFO, the answer goes in behind
    // it, and the dispatcher hands it over in its turn. The device thread
    // does not write the FIFO while reads hold the state lock, nor look at
    // its room while a read writes there; the reads that do write it one at
    // a time, each after making sure of its room.
    UniqueLock<Mutex> queueing(queueing_, std::defer_lock);
    if (receivesPushes && changeQueued(*output_)) {
        queueing.lock();
        if (!roomBehind()) return false;
        queuedFor = &device_->treeRegistry();
    }
    // False when the answer found no place behind the change: nothing went
    // out, and the device thread answers the read in its turn.
    const auto give = [&](const uint8_t* record, uint32_t length) {
        if (!queueing.owns_lock()) {
            answer(record, length);
            return true;
        }
        queueingHeld();
        return queue(record, length);
    };
    // While changes wait in the hold, the value to answer may be the one the
    // instrument holds (before a write it has not taken), or, for a
    // subscriber, the one before a change whose push has not gone yet.
    std::vector<uint8_t> held;
    // What the answer is made of; copied for later reads of a session that
    // subscribes to nothing while both stay the same (answerCopy).
    const uint64_t writeCount = mutex_.native().writeCount();
    const uint64_t holdCount = hold_->changeCount();
    const bool holding = !hold_->empty();
    // An empty hold (the common case) is told by its count, without its lock.
    switch (holding ? hold_->instrumentValue(uint32_t(endpointId), receivesPushes, held)
                    : OutputHold::HeldValue::none) {
    case OutputHold::HeldValue::none:
        break;
    case OutputHold::HeldValue::given:
        OutputHold::retag(held, sequenceTag, sessionTag);
        if (!give(held.data(), uint32_t(held.size()))) return false;
        if (!receivesPushes) keepCopy(endpointId, writeCount, holdCount, held);
        return true;
    case OutputHold::HeldValue::unknown:
        queuedFor = nullptr;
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
    const std::size_t replies = capture.capturedRecords();
    // An answer of several records would go into the FIFO one at a time, and
    // one that found no room there could neither be taken back nor go ahead.
    if (queueing.owns_lock() && replies != 1) return false;
    bool given = true;
    std::vector<uint8_t> kept;
    capture.handOver([&](const uint8_t* record, uint32_t length) {
        if (replies == 1 && length <= ReplyCopies::kLongest) kept.assign(record, record + length);
        given = give(record, length);
    });
    if (!given) return false;
    // A subscriber's answer while changes are held may differ from others'.
    if (replies == 1 && (!receivesPushes || !holding)) keepCopy(endpointId, writeCount, holdCount, kept);
    return true;
}

void HeldValueReads::keepCopy(int32_t endpointId, uint64_t writeCount, uint64_t holdCount,
                              const std::vector<uint8_t>& reply) {
    // Not when the hold changed while the answer was made.
    if (reply.empty() || getValueRecordHeader(reply.data()).kind == DATATYPE_REQUEST_FAILED ||
        hold_->changeCount() != holdCount)
        return;
    copies_.keep(endpointId, writeCount, holdCount, reply.data(), uint32_t(reply.size()));
}

// Without the state lock: a copy made at the state lock's current write
// count and the hold's current change count is the answer now (the device
// thread has not been in since, and the hold has not changed). Not for a
// subscriber, whose answer must not pass a push that the dispatcher may be
// handing over just now. Of the reads that find no copy
// after a hold of the device thread, one makes it (`making`) and the others
// wait for it a moment rather than taking the lock each: a reader put off
// its CPU while it holds the lock keeps the device thread waiting.
bool HeldValueReads::answerCopy(uint16_t sequenceTag, uint16_t sessionTag, int32_t endpointId,
                                const DispatcherTree::DirectReadAnswer& answer, uint64_t& making) {
    const uint64_t writeCount = writeCountAfterHold();
    if ((writeCount & 1) != 0) return false;
    const uint64_t holdCount = hold_->changeCount();
    uint8_t record[ReplyCopies::kLongest];
    uint32_t length = copies_.take(endpointId, writeCount, holdCount, record);
    if (length == 0) {
        if (copies_.claim(endpointId, writeCount)) {
            making = writeCount;
            return false;
        }
        length = copies_.takeSoon(endpointId, writeCount, holdCount, record, kBusyLook);
    }
    if (length < kValueRecordHeaderSize) return false;
    ValueRecordHeader header = getValueRecordHeader(record);
    header.sequenceTag = sequenceTag;
    header.sessionTag = sessionTag;
    putValueRecordHeader(record, header);
    answer(record, length);
    return true;
}

// A read that comes while the device thread holds the lock waits for the
// hold's end a moment and then answers the copy made after it, rather than
// taking the lock itself: every reader that holds the lock may be put off its
// CPU meanwhile, and the device thread's next hold waits for it.
uint64_t HeldValueReads::writeCountAfterHold() const {
    uint64_t writeCount = 0;
    platform::spinFor(
        [&] {
            writeCount = mutex_.native().writeCount();
            return (writeCount & 1) == 0;
        },
        kBusyLook);
    return writeCount;
}

bool HeldValueReads::roomBehind() const {
    FifoWriter probe(*output_, kRoomBehind);
    return probe.isValid();
}

bool HeldValueReads::queue(const uint8_t* record, uint32_t length) {
    FifoWriter writer(*output_, length);
    if (!writer.isValid()) return false;
    writer.commit(record, length);
    return true;
}

}  // namespace tarnix
