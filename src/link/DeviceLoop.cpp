// One pass of the device loop: client requests in, changed registers out,
// device messages in, statistics, and the check that the instrument still
// answers.
#include "core/ClientNumbers.h"
#include "core/LogRateLimit.h"
#include "core/Logging.h"
#include "core/QVException.h"
#include "core/fifo/BufferFifo.h"
#include "core/fifo/QVFifo.h"
#include "core/ValueRecord.h"
#include "core/tree/DirectReplies.h"
#include "core/tree/DispatcherTree.h"
#include "core/tree/TreeRegistry.h"
#include "engine/DeviceState.h"
#include "engine/FeatureBootstrap.h"
#include "engine/MessageHandling.h"
#include "link/DeviceEncFX2Impl.h"
#include "link/DeviceRequests.h"
#include "link/HeldValueReads.h"
#include "link/IOLQ3_USBImpl.h"
#include "link/OutputHold.h"

#include <boost/format.hpp>
#include <thread>

#include <algorithm>

namespace tarnix {
namespace impl {

namespace {

void pause(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(std::chrono::milliseconds(duration.count()));
}

bool isWriteRequest(uint16_t kind) {
    return kind == DATATYPE_DOUBLE || kind == DATATYPE_INTEGER || kind == DATATYPE_BYTEARRAY;
}

}  // namespace

void DeviceEncFX2Impl::pass() {
    if (pulledOut_.load()) QV_THROW(QVDeviceException("The instrument was pulled out."));
    looping_ = true;
    finishEndedWrites();
    moveOutHeld();
    restartAfterBadMessage();
    takeRequests();
    {
        LockGuard<WriterFirstMutex> state(heldReads_->stateLock());
        if (DeviceStateSendChanges(*this) != QV_NO_ERROR) {
            QVLOG_LIMITED(logging::error) << "Can't send changes to the device.";
        }
    }
    // The pass's writes go out; the thread that completes their transfer
    // hands the answers of the sets over, and this one reads on meanwhile.
    sendPassWrites();
    moveOutHeld();
    wakeDispatcher();

    bool gaveWay = false;
    const uint32_t messages = readMessages(gaveWay);
    // Buffers that need draining at once, or new samples in them.
    if (streamsFull_)
        registry_.wakeSignal().notify();
    else if (messages != 0)
        registry_.wakeSignal().notifyStreamData();
    wakeDispatcher();
    msgCountWindow_.add(messages);
    pollCountWindow_.add(1);
    const Clock::time_point now = Clock::now();
    {
        LockGuard<WriterFirstMutex> state(heldReads_->stateLock());
        DeviceStateSetCurrentTime(*this, now);
    }
    if (now - fastStatsTime_ > timing_.fastStatsPeriod) {
        reportFastStats();
        fastStatsTime_ = now;
    }
    // The supplies are asked of the instrument, and the thread waits for its
    // answer: not while a write of a client's request is on its way, whose
    // readers may have to come here.
    if (now - slowStatsTime_ > timing_.slowStatsPeriod && hold_->empty() && !hold_->sendInFlight()) {
        reportSlowStats();
        slowStatsTime_ = now;
    }
    // A read phase cut short for client requests says nothing about whether
    // the instrument still answers.
    if (messages != 0 || !gaveWay) checkAlive(messages);
    // Timers and statistics may have answered or pushed values too.
    wakeDispatcher();
    // The instrument keeps its data while the dispatcher makes room.
    if (streamsFull_ && messages == 0) pause(timing_.streamsFullPause);
}

bool DeviceEncFX2Impl::streamsHaveRoom() {
    const uint64_t perMessage = 2ull * largestMessage_;
    if (streamRoom_ >= perMessage) return true;
    const uint64_t probe = std::min<uint64_t>(std::max<uint64_t>(kStreamRoomProbe, 4 * perMessage), kStreamRoomProbeMax);
    if (!DeviceStateStreamsHaveRoom(*this, uint32_t(probe))) return false;
    streamRoom_ = probe;
    return true;
}

void DeviceEncFX2Impl::moveOutHeld() {
    if (hold_->empty()) return;
    LockGuard<WriterFirstMutex> state(heldReads_->stateLock());
    hold_->moveOut();
}

void DeviceEncFX2Impl::wakeDispatcher() {
    // Replies and changes need not wait for the dispatcher's idle rest.
    if (outputFifo_->used() != 0) registry_.wakeSignal().notify();
}

void DeviceEncFX2Impl::restartAfterBadMessage() {
    if (!gotBadMsg_.load()) return;
    LockGuard<WriterFirstMutex> state(heldReads_->stateLock());
    DeviceStateBootstrapRestart(*this);
    gotBadMsg_.store(false);
}

// Only this thread changes the device's tree, so it reads the endpoint table
// without the subscription mutex that every change holds: the analysis knows
// no "written only by this thread" rule.
const Endpoint* DeviceEncFX2Impl::ownEndpoint(uint32_t id) QV_NO_THREAD_SAFETY_ANALYSIS {
    const std::shared_ptr<DispatcherTree>& tree = stateOf(*this).tree;
    return tree ? DispatcherTreeFindEndpoint(*tree, int32_t(id)).get() : nullptr;
}

std::shared_ptr<Endpoint> DeviceEncFX2Impl::ownEndpointShared(uint32_t id) QV_NO_THREAD_SAFETY_ANALYSIS {
    const std::shared_ptr<DispatcherTree>& tree = stateOf(*this).tree;
    return tree ? DispatcherTreeFindEndpoint(*tree, int32_t(id)) : nullptr;
}

bool DeviceEncFX2Impl::canQueueAnswers() {
    // What the hold keeps back is queued for the dispatcher all the same.
    const unsigned used = outputFifo_->used() + hold_->held();
    if (used >= kAnswerBacklog || used + kAnswerRoomBlocks > outputFifo_->capacity()) return false;
    if (hold_->heldBytes() + kAnswerRoomBytes > OutputHold::kMostBytes) return false;
    return heldReads_->probeWriteSide([this] {
        FifoWriter probe(*outputFifo_, kAnswerRoomBytes);
        return probe.isValid();
    });
}

// While the instrument's groups are built, they ask it for its settings, and
// until those answers have arrived the node images hold placeholders. A client
// request taken in between would act on a placeholder, and a write would be
// answered and then overwritten by the older value that the instrument reports
// for the read sent before it (a write acknowledged and lost). So client
// requests wait in their queue, in order, until every start-up value is in;
// that takes a pass or two. An answer that never comes costs them at most
// kStartUpHoldLimit.
bool DeviceEncFX2Impl::requestsOnHold() {
    if (!DeviceStateAwaitsInitialValues(*this)) {
        holdSince_.reset();
        return false;
    }
    const Clock::time_point now = Clock::now();
    if (!holdSince_) holdSince_ = now;
    return now - *holdSince_ < kStartUpHoldLimit;
}

bool DeviceEncFX2Impl::requestReady() {
    return requestFifo_->used() != 0 && !requestsOnHold() &&
           requestGate_->answerRoom([this] { return canQueueAnswers(); });
}

void DeviceEncFX2Impl::takeRequests() {
    if (requestsOnHold() || requestFifo_->used() == 0) return;
    // Held for the whole batch, not taken per request; reads of held values
    // that look for it meanwhile get it between two requests.
    LockGuard<WriterFirstMutex> state(heldReads_->stateLock());
    for (uint32_t count = 0; count < kMaxRequestsPerPass; ++count) {
        if (heldReads_->readsLooking()) heldReads_->letReadsIn();
        // A request waits at the gate while its answer could not be queued:
        // taken, it would be answered into a full FIFO and lost, or queue
        // behind a long backlog. The dispatcher wakes the poll when it has
        // made room.
        if (!requestGate_->answerRoom([this] { return canQueueAnswers(); })) return;
        QVFifo::DataAccessor<QVFifo::ReaderPolicy> request(requestFifo_, 0);
        if (!request.isValid()) return;
        ValueRecordHeader header;
        const bool whole = request.length() >= kValueRecordHeaderSize;
        if (whole) header = getValueRecordHeader(request.data());
        QV_STATUS status = QV_NO_ERROR;
        if (whole && isWriteRequest(header.kind)) {
            // Its answers, and the changes its handler makes beside its own
            // endpoint, wait until the instrument has taken the write;
            // meanwhile others read the values it holds, those before.
            const std::vector<OutputHold::ValueBefore> before =
                valuesBeforeWrite(*this, header.endpointId, header.sequenceTag, header.sessionTag);
            OutputHold::Answers answers(*hold_, header.sequenceTag, header.sessionTag, before);
            {
                const DirectReplyCapture watch(header.sequenceTag, header.sessionTag, false);
                status = carryOutRequest(*this, request.data(), request.length(), watch);
            }
            pushQuietChanges(*this, header.endpointId, before, answers);
        } else {
            // A reply goes straight to its session when nothing queued before
            // it could be overtaken: nothing is held, and the dispatcher has
            // delivered everything.
            const auto passesNothing = [this] { return hold_->empty() && !answerMustQueue(*outputFifo_); };
            DirectReplyCapture capture(header.sequenceTag, header.sessionTag, passesNothing());
            status = carryOutRequest(*this, request.data(), request.length(), capture);
            if (capture.captured()) {
                const bool delivered = passesNothing() && capture.deliver(registry_, ownEndpoint(header.endpointId));
                if (!delivered) capture.queue(*hold_->writer());
            }
        }
        // A refused client value is the client's mistake, logged where it was refused.
        if (status != QV_NO_ERROR && status != kRefusedValueStatus)
            QVLOG_LIMITED(logging::error) << boost::format("Error in DeviceStateMsgHandler, MessageCount=%u") % count;
        // Consumed whatever the handler said: a bad request must not block the queue.
        request.commitAll();
        requestGate_->taken(header.sessionTag);
        noteRequestTaken(header.sessionTag);
    }
}

void DeviceEncFX2Impl::noteRequestTaken(uint16_t sessionTag) {
    const Clock::time_point now = Clock::now();
    if (sessionTag != lastAsker_ && now - requestTakenAt_ < kAskingGap) sessionsAskedAt_ = now;
    lastAsker_ = sessionTag;
    requestTakenAt_ = now;
}

// The state lock is taken and let go as the messages come and the poll
// waits, which the analysis cannot follow through the poll's callback.
uint32_t DeviceEncFX2Impl::readMessages(bool& gaveWay) QV_NO_THREAD_SAFETY_ANALYSIS {
    uint32_t count = 0;
    const uint64_t start = IOLQ3_USBImpl::timeOfDayMicros();
    // While client requests wait, the read phase does not wait for the
    // instrument's next message: a request posted to the device's tree wakes
    // the poll (see requestSignal), so it is served at once, not after the
    // whole poll time-out. The same holds for what a message handler queued
    // for the instrument (the next step of the feature-list discovery, say),
    // and for what it marked to be sent (the start-up reads of the groups it
    // built): the instrument answers those at once.
    // The state lock is held across the messages that come one after the
    // other, not taken per message (a lock per sample would cost the fastest
    // streams a good part of their pace), and let go whenever the poll would
    // wait for the instrument and after every kMessagesPerStateHold, so that
    // sessions read held values meanwhile. Writes that waited for the
    // transfer before them end the read phase as soon as that one has ended.
    UniqueLock<WriterFirstMutex> state(heldReads_->stateLock(), std::defer_lock);
    // Never held while the poll waits for the instrument (a message cut
    // between two transfers too): sessions reading held values would wait
    // for it.
    const std::function<void()> letGoOfState = [&state]() QV_NO_THREAD_SAFETY_ANALYSIS {
        if (state.owns_lock()) state.unlock();
    };
    const std::function<bool()> requestsWaiting = [this, &gaveWay, &letGoOfState]() QV_NO_THREAD_SAFETY_ANALYSIS {
        letGoOfState();
        gaveWay = requestReady() || (!usb_->writeQueueEmpty() && !hold_->sendInFlight()) ||
                  DeviceStateHasChangesToSend(*this) || !isRunning() || pulledOut_.load() || hold_->deviceWanted();
        return gaveWay;
    };
    streamsFull_ = false;
    // Requests of several sessions come within microseconds of each other.
    usb_->setGiveWaySpin(Clock::now() - sessionsAskedAt_ < kAskingGap ? kRequestSpin : std::chrono::microseconds(0));
    // Held for the whole read phase, not per message: taking a mutex is a
    // full barrier, which would wait for every sample's stores to settle.
    std::lock_guard<std::mutex> lock(messageBufferMutex_);
    do {
        // Nothing is read that the stream buffers could not take: push back
        // on the instrument rather than lose what was read.
        if (!streamsHaveRoom()) {
            streamsFull_ = true;
            gaveWay = true;
            break;
        }
        uint32_t address = 0;
        uint32_t length = 0;
        usb_->poll(&address, &length, messageBuffer_.get(), kMessageBufferSize, timing_.pollTimeoutMs, start,
                   requestsWaiting, letGoOfState);
        if (length == 0) break;
        ++count;
        streamRoom_ -= std::min<uint64_t>(streamRoom_, 2ull * length);
        if (length > largestMessage_) largestMessage_ = length;
        if (address >= kInvalidAddress) {
            QVLOG_LIMITED(logging::error) << boost::format("Got invalid address 0x%08x.") % address;
            QVLOG_LIMITED(logging::status) << "Resetting FX2 controller.";
            gotBadMsg_.store(true);
            break;
        }
        if (state.owns_lock() && count % kMessagesPerStateHold == 0) state.unlock();
        if (!state.owns_lock()) state.lock();
        // Answers whose write the instrument took, left by the thread that
        // completed it, do not wait for the end of a busy read phase.
        if (hold_->deviceWanted()) hold_->moveOut();
        dispatchMessage(address, length, count, state);
    } while (count < kMaxMessagesPerPass && (requestFifo_->used() == 0 || count < kMessagesBeforeRequests) &&
             !hold_->sendDue() && !(flushAsked_ && !hold_->sendInFlight()));
    if (state.owns_lock()) state.unlock();
    return count;
}

void DeviceEncFX2Impl::dispatchMessage(uint32_t address, uint32_t length, uint32_t count,
                                       UniqueLock<WriterFirstMutex>& state) QV_NO_THREAD_SAFETY_ANALYSIS {
    const QV_STATUS status = DeviceStateHandleData(*this, address, length, messageBuffer_.get());
    if (status == QV_OVERFLOW) {
        QVLOG_LIMITED(logging::error) << boost::format(
                                     "Can't handle data -> throttle device loop, Address=%08x, Length=%u "
                                     "(MessageCount=%u)") %
                                     address % length % count;
        state.unlock();
        pause(timing_.overflowPause);
    } else if (status != QV_NO_ERROR) {
        QVLOG_LIMITED(logging::error) << boost::format(
                                     "Can't handle data, handlerStatus=%04x, Address=%08x, Length=%u "
                                     "(MessageCount=%u)") %
                                     status.code() % address % length % count;
    }
}

void DeviceEncFX2Impl::reportCounter(int statsValue, uint64_t counter, std::atomic<uint64_t>& last) {
    if (counter == last.load()) return;
    // A report dropped for a full output FIFO is made again at the next tick.
    if (setStats(statsValue, static_cast<double>(counter))) last.store(counter);
}

bool DeviceEncFX2Impl::setStats(int statsValue, double value) {
    LockGuard<WriterFirstMutex> state(heldReads_->stateLock());
    return DeviceStateSetStats(*this, statsValue, value);
}

void DeviceEncFX2Impl::reportFastStats() {
    reportCounter(STATS_BYTES_SENT, usb_->bytesSent(), lastBytesSent_);
    reportCounter(STATS_BYTES_RECEIVED, usb_->readEngine().bytesConsumed(), lastBytesReceived_);
    msgSkipped_.store(usb_->readEngine().messagesSkipped());
    msgCountWindow_.advance();
    pollCountWindow_.advance();
    setStats(STATS_MEAN_MSG_COUNT, msgCountWindow_.sum());
    setStats(STATS_MEAN_POLL_COUNT, pollCountWindow_.sum());
}

void DeviceEncFX2Impl::reportSlowStats() {
    std::vector<uint16_t> words(6);
    usb_->readRegister(kSupplyRegister, words);
    static const int supplies[] = {STATS_SUPPLY_1V2, STATS_SUPPLY_1V8, STATS_SUPPLY_2V5, STATS_SUPPLY_3V3,
                                   STATS_SUPPLY_5V0};
    for (std::size_t i = 0; i < 5; ++i) setStats(supplies[i], words[i] * 0.001);
    setStats(STATS_TEMPERATURE, words[5]);
}

void DeviceEncFX2Impl::checkAlive(uint32_t messages) {
    const uint32_t alive = aliveCounter_.load();
    if (messages > 0) {
        if (alive > 0) aliveCounter_.store(alive - 1);
        return;
    }
    if (alive > kAliveLimit) {
        QVLOG(logging::error) << "Warning: Clearing bulk pipes ... (" << alive << ")";
        aliveCounter_.store(0);
        clearPipesAndFail();
    }
    QVLOG_LIMITED(logging::error) << "Warning: Incrementing aliveCounter_i ...";
    aliveCounter_.store(alive + 1);
    pause(timing_.emptyPassPause);
}

}  // namespace impl
}  // namespace tarnix
