#include "link/OutputHold.h"

#include "core/LogRateLimit.h"
#include "core/ValueRecord.h"
#include "core/fifo/BufferFifo.h"
#include "core/tree/Endpoint.h"
#include "core/tree/FailedRequests.h"
#include "core/tree/TreeRegistry.h"
#include "link/DeviceRequests.h"

#include <algorithm>
#include <thread>

namespace tarnix {

// The writing side of the FIFO as the engine sees it: a record goes straight
// into the FIFO while the hold is empty and no write request is watched,
// else it is made aside and handed to the hold.
class OutputHold::Writer : public QVAccessibleFifo<0, 1> {
public:
    explicit Writer(OutputHold& hold) : hold_(hold) {}

    void reset() override {}
    unsigned used() const override { return hold_.fifo_->used() + hold_.held(); }
    unsigned capacity() const override { return hold_.fifo_->capacity(); }

    bool beginWrite(uint8_t*& data, uint32_t length) override {
        direct_ = !hold_.holding();
        if (direct_) {
            BufferFifoBase& fifo = *hold_.fifo_;
            if (!fifo.tryLockWriter()) return false;
            if (fifo.beginWrite(data, length)) return true;
            fifo.unlockWriter();
            return false;
        }
        if (hold_.heldBytes_.load(std::memory_order_relaxed) + length > kMostBytes) return false;
        made_.resize(length);
        data = made_.data();
        return true;
    }
    void commitBlock() override {
        if (direct_) {
            Unlock unlock{*hold_.fifo_};
            hold_.fifo_->commitBlock();
            return;
        }
        hold_.hold(made_.data(), uint32_t(made_.size()));
    }
    void endWrite(uint32_t length) override {
        if (direct_) {
            Unlock unlock{*hold_.fifo_};
            hold_.fifo_->endWrite(length);
            return;
        }
        if (length > made_.size()) QV_THROW(QVOverflowException("Length is longer than the reserved block."));
        hold_.hold(made_.data(), length);
    }
    void abortWrite() override {
        if (!direct_) return;
        hold_.fifo_->abortWrite();
        hold_.fifo_->unlockWriter();
    }

    bool beginRead(uint8_t*&, uint32_t&) override { return false; }
    void consumeBlock() override {}
    void endRead(uint32_t) override {}
    void abortRead() override {}

private:
    // Lets go of the FIFO's writing side when a direct write ends.
    struct Unlock {
        BufferFifoBase& fifo;
        ~Unlock() { fifo.unlockWriter(); }
    };

    OutputHold& hold_;
    bool direct_ = true;
    std::vector<uint8_t> made_;
};

OutputHold::OutputHold(std::shared_ptr<BufferFifoBase> fifo, TreeRegistry& registry, EndpointOf endpointOf,
                       std::function<void()> wakeDevice, std::function<void()> roomMade)
    : fifo_(std::move(fifo)),
      registry_(registry),
      endpointOf_(std::move(endpointOf)),
      wakeDevice_(std::move(wakeDevice)),
      roomMade_(std::move(roomMade)),
      writer_(std::make_shared<Writer>(*this)) {}

OutputHold::Answers::Answers(OutputHold& hold, uint16_t sequenceTag, uint16_t sessionTag,
                             std::vector<ValueBefore> before)
    : hold_(hold) {
    hold_.watching_ = true;
    hold_.watchedSequence_ = sequenceTag;
    hold_.watchedSession_ = sessionTag;
    hold_.watchedBefore_ = std::move(before);
    hold_.watchedChanges_.clear();
}

OutputHold::Answers::~Answers() {
    hold_.watching_ = false;
    hold_.watchedBefore_.clear();
    hold_.watchedChanges_.clear();
}

bool OutputHold::Answers::changed(uint32_t endpointId) const {
    const std::vector<uint32_t>& changes = hold_.watchedChanges_;
    return std::find(changes.begin(), changes.end(), endpointId) != changes.end();
}

bool OutputHold::watched(const uint8_t* record, uint32_t length) const {
    if (!watching_ || length < kValueRecordHeaderSize) return false;
    const ValueRecordHeader header = getValueRecordHeader(record);
    return header.sequenceTag == watchedSequence_ && header.sessionTag == watchedSession_;
}

std::vector<uint8_t> OutputHold::takeWatchedBefore(uint32_t endpointId) {
    std::vector<uint8_t> before;
    if (std::find(watchedChanges_.begin(), watchedChanges_.end(), endpointId) != watchedChanges_.end()) return before;
    watchedChanges_.push_back(endpointId);
    for (ValueBefore& value : watchedBefore_)
        if (value.endpointId == endpointId) before.swap(value.reply);
    return before;
}

void OutputHold::hold(const uint8_t* record, uint32_t length) {
    if (!watching_) {
        // Nothing held: a record goes on at once. A full FIFO keeps it here
        // until it has room.
        if (empty()) {
            FifoWriter writer(*fifo_, length);
            if (writer.isValid()) {
                writer.commit(record, length);
                return;
            }
        }
        if (passesHeld(record, length)) return;
    }
    Held entry;
    entry.record.assign(record, record + length);
    // What a write request's handler makes (its answers, the changes it
    // makes beside its own endpoint) waits for the write's transfer.
    entry.needs = watching_ ? kUnsent : 0;
    if (length >= kValueRecordHeaderSize) {
        const ValueRecordHeader header = getValueRecordHeader(record);
        entry.change = (header.flags & VALUE_FLAG_REPLY_ONLY) == 0;
        // An answer to a session may be handed to it: a watched write's, a
        // reply, a failure.
        if (header.sessionTag != kUnsolicitedSessionTag && (watched(record, length) || !entry.change))
            entry.endpoint = endpointOf_(header.endpointId);
        // A write's change: what the instrument holds until it takes the write.
        if (watching_ && entry.change) entry.before = takeWatchedBefore(header.endpointId);
    }
    LockGuard<SpinningMutex> lock(mutex_);
    bytes_ += length;
    countChange(entry, 1);
    held_.push_back(std::move(entry));
    noteCount();
}

void OutputHold::countChange(const Held& entry, int step) {
    if (!entry.change || entry.record.size() < kValueRecordHeaderSize) return;
    const uint32_t endpointId = getValueRecordHeader(entry.record.data()).endpointId;
    uint32_t& count = changedEndpoints_[endpointId];
    count = uint32_t(int64_t(count) + step);
    if (count == 0) changedEndpoints_.erase(endpointId);
}

bool OutputHold::passesHeld(const uint8_t* record, uint32_t length) {
    if (length < kValueRecordHeaderSize) return false;
    const ValueRecordHeader header = getValueRecordHeader(record);
    if ((header.flags & VALUE_FLAG_REPLY_ONLY) == 0 || header.sessionTag == kUnsolicitedSessionTag) return false;
    LockGuard<SpinningMutex> lock(mutex_);
    // Its session's earlier answers, and the replies of one request, leave
    // in the order they were made.
    if (answersWaitFor(header.sessionTag)) return false;
    std::vector<uint8_t> before;
    // Its session may subscribe to the endpoint: the value passes no push.
    switch (heldValue(header.endpointId, true, before)) {
    case HeldValue::none:
        break;
    case HeldValue::given:
        // A failure is no value to replace.
        if (header.kind == DATATYPE_REQUEST_FAILED) return false;
        retag(before, header.sequenceTag, header.sessionTag);
        record = before.data();
        length = uint32_t(before.size());
        break;
    case HeldValue::unknown:
        return false;
    }
    // Behind what the FIFO holds, changes the dispatcher has not pushed yet.
    FifoWriter writer(*fifo_, length);
    if (!writer.isValid()) return false;
    writer.commit(record, length);
    return true;
}

bool OutputHold::answersWaitFor(uint16_t sessionTag) const {
    if (std::find(handingSessions_.begin(), handingSessions_.end(), sessionTag) != handingSessions_.end()) return true;
    return std::any_of(held_.begin(), held_.end(), [sessionTag](const Held& entry) {
        return entry.endpoint && getValueRecordHeader(entry.record.data()).sessionTag == sessionTag;
    });
}

void OutputHold::retag(std::vector<uint8_t>& reply, uint16_t sequenceTag, uint16_t sessionTag) {
    ValueRecordHeader header = getValueRecordHeader(reply.data());
    header.sequenceTag = sequenceTag;
    header.sessionTag = sessionTag;
    header.flags = VALUE_FLAG_REPLY_ONLY;
    putValueRecordHeader(reply.data(), header);
}

OutputHold::HeldValue OutputHold::instrumentValue(uint32_t endpointId, bool receivesPushes,
                                                  std::vector<uint8_t>& reply) const {
    LockGuard<SpinningMutex> lock(mutex_);
    return heldValue(endpointId, receivesPushes, reply);
}

bool OutputHold::unconfirmed(const Held& entry) const {
    return entry.needs != 0 && (entry.needs == kUnsent || entry.needs > taken_);
}

OutputHold::HeldValue OutputHold::valueBefore(const Held& change, std::vector<uint8_t>& reply) const {
    if (!change.before.empty()) {
        reply = change.before;
        return HeldValue::given;
    }
    // A change the instrument has taken, or one the device thread made of
    // what it heard, whose value before is not kept: its own value, which
    // the push it passes carries too.
    if (unconfirmed(change)) return HeldValue::unknown;
    reply = change.record;
    return HeldValue::given;
}

OutputHold::HeldValue OutputHold::heldValue(uint32_t endpointId, bool receivesPushes,
                                            std::vector<uint8_t>& reply) const {
    // A write of it failed: the device state keeps a value the instrument
    // never took.
    const auto failed = failedBefore_.find(endpointId);
    if (failed != failedBefore_.end()) {
        if (failed->second.empty()) return HeldValue::unknown;
        reply = failed->second;
        return HeldValue::given;
    }
    const auto ofEndpoint = [endpointId](const Held& entry) {
        return entry.change && getValueRecordHeader(entry.record.data()).endpointId == endpointId;
    };
    // A change being handed over comes before every held one.
    const auto handing = std::find_if(handingChanges_.begin(), handingChanges_.end(), ofEndpoint);
    if (handing == handingChanges_.end() && changedEndpoints_.find(endpointId) == changedEndpoints_.end())
        return HeldValue::none;
    if (!receivesPushes) {
        // What the instrument holds: the value before the first write of it
        // that it has not taken; the device state's when it took them all.
        for (const Held& entry : held_)
            if (ofEndpoint(entry) && unconfirmed(entry)) return valueBefore(entry, reply);
        return HeldValue::none;
    }
    // A subscriber has been pushed every change of it up to the first one
    // held: the value before that one passes no push. A change handed over
    // without staying as a push (nobody subscribed when it was taken out)
    // reaches no subscriber: a subscriber that came since would keep the
    // value before it for good.
    const auto pushed = std::find_if(handingChanges_.begin(), handingChanges_.end(),
                                     [&](const Held& entry) { return entry.staysAsPush && ofEndpoint(entry); });
    if (pushed != handingChanges_.end()) return valueBefore(*pushed, reply);
    const auto first = std::find_if(held_.begin(), held_.end(), ofEndpoint);
    return first == held_.end() ? HeldValue::none : valueBefore(*first, reply);
}

uint64_t OutputHold::sendStarts(bool sending) {
    LockGuard<SpinningMutex> lock(mutex_);
    const uint64_t send = sending ? ++started_ : started_;
    for (Held& entry : held_)
        if (entry.needs == kUnsent) entry.needs = send;
    sendWaiting_ = false;
    sendDue_.store(false);
    if (sending) inFlight_.store(true);
    return send;
}

bool OutputHold::sendMustWait() {
    LockGuard<SpinningMutex> lock(mutex_);
    if (ended_ >= started_) return false;
    sendWaiting_ = true;
    return true;
}

bool OutputHold::due(const Held& front, bool& failed) const {
    failed = front.needs != 0 && front.needs != kUnsent && front.needs >= failedFrom_;
    return failed || front.needs == 0 || (front.needs != kUnsent && front.needs <= taken_);
}

bool OutputHold::handOver() {
    Held& front = held_.front();
    if (!front.endpoint) return false;
    if (answerMustQueue(*fifo_)) return false;
    const std::shared_ptr<const DirectReplyDeliverer> deliverer = registry_.directReplyDeliverer();
    if (!deliverer || !(*deliverer)(*front.endpoint, front.record.data(), uint32_t(front.record.size())))
        return false;
    if (front.change && front.endpoint->subscriberCount.load() != 0) {
        keepAsPush(front);
        return true;
    }
    pop();
    return true;
}

void OutputHold::keepAsPush(Held& entry) {
    // The others get the change as before, behind the answer.
    ValueRecordHeader header = getValueRecordHeader(entry.record.data());
    header.flags = uint16_t(header.flags | VALUE_FLAG_ANSWERED);
    putValueRecordHeader(entry.record.data(), header);
    // Its value before stays: what a subscriber's read answers until the
    // push has gone.
    entry.endpoint.reset();
    entry.needs = 0;
    entry.staysAsPush = false;
}

std::vector<OutputHold::Held> OutputHold::takeAnswersDue(bool& wanted) {
    std::vector<Held> taken;
    while (!held_.empty()) {
        Held& front = held_.front();
        bool failed = false;
        if (!due(front, failed)) break;
        // A failure, a push, an answer behind what the FIFO holds, or a
        // reply that may carry the value of a write that failed: the device
        // thread's.
        if (failed || !front.endpoint || answerMustQueue(*fifo_) || carriesFailedValue(front)) {
            wanted = true;
            break;
        }
        front.staysAsPush = front.change && front.endpoint->subscriberCount.load() != 0;
        const ValueRecordHeader header = getValueRecordHeader(front.record.data());
        if (front.change) handingChanges_.push_back(front);
        handingSessions_.push_back(header.sessionTag);
        taken.push_back(std::move(front));
        held_.pop_front();
        // Nothing passes the push it leaves.
        if (taken.back().staysAsPush) break;
    }
    handing_ = taken.size();
    return taken;
}

bool OutputHold::handOverTaken(std::vector<Held>& taken, bool& left) {
    std::size_t handed = 0;
    try {
        const std::shared_ptr<const DirectReplyDeliverer> deliverer = registry_.directReplyDeliverer();
        while (handed < taken.size() && deliverer &&
               (*deliverer)(*taken[handed].endpoint, taken[handed].record.data(),
                            uint32_t(taken[handed].record.size())))
            ++handed;
    } catch (const std::exception& e) {
        // The rest goes back for the device thread.
        QVLOG_LIMITED(logging::error) << "Answers of a write could not be handed over: " << e.what();
    }
    LockGuard<SpinningMutex> lock(mutex_);
    // Back to the front in their order: what was not handed over, and the
    // pushes of handed-over changes with subscribers.
    for (std::size_t i = taken.size(); i-- > 0;) {
        Held& entry = taken[i];
        if (i < handed && !entry.staysAsPush) {
            bytes_ -= entry.record.size();
            countChange(entry, -1);
            continue;
        }
        if (i < handed) keepAsPush(entry);
        held_.push_front(std::move(entry));
    }
    handing_ = 0;
    handingChanges_.clear();
    handingSessions_.clear();
    bool failed = false;
    left = !held_.empty() && due(held_.front(), failed);
    noteCount();
    if (left) deviceWanted_.store(true);
    return handed != 0;
}

void OutputHold::pop() {
    const Held& front = held_.front();
    bytes_ -= front.record.size();
    countChange(front, -1);
    held_.pop_front();
}

void OutputHold::noteCount() {
    changes_.fetch_add(1, std::memory_order_release);
    heldBytes_.store(bytes_, std::memory_order_relaxed);
    count_.store(uint32_t(held_.size() + handing_), std::memory_order_release);
}

void OutputHold::keepFailedChange(const Held& entry) {
    if (!entry.change || entry.record.size() < kValueRecordHeaderSize) return;
    // The first failed change of an endpoint was made on the value the
    // instrument holds; a later one on a failed value.
    failedBefore_.emplace(getValueRecordHeader(entry.record.data()).endpointId, entry.before);
    keepsFailed_.store(true, std::memory_order_release);
}

bool OutputHold::carriesFailedValue(const Held& entry) const {
    if (failedBefore_.empty() || entry.change || !entry.endpoint) return false;
    const ValueRecordHeader header = getValueRecordHeader(entry.record.data());
    return header.kind != DATATYPE_REQUEST_FAILED && failedBefore_.count(header.endpointId) != 0;
}

bool OutputHold::giveValueBefore(Held& entry) {
    const ValueRecordHeader header = getValueRecordHeader(entry.record.data());
    const std::vector<uint8_t>& before = failedBefore_.at(header.endpointId);
    if (before.empty()) return false;
    std::vector<uint8_t> reply = before;
    retag(reply, header.sequenceTag, header.sessionTag);
    bytes_ = bytes_ - entry.record.size() + reply.size();
    entry.record.swap(reply);
    return true;
}

void OutputHold::fail(const Held& front) {
    if (front.record.size() < kValueRecordHeaderSize) return;
    const ValueRecordHeader header = getValueRecordHeader(front.record.data());
    // A push waits for nobody.
    if (header.sessionTag == kUnsolicitedSessionTag) return;
    if (ReturnParamRequestFailed(*fifo_, header.sequenceTag, header.sessionTag, header.endpointId,
                                 QV_VALUE_NOT_FOUND) != QV_NO_ERROR)
        registry_.addFailedRequests({FailedRequest{header.sequenceTag, header.sessionTag, QV_VALUE_NOT_FOUND}});
}

void OutputHold::moveOut(bool closing) {
    bool moved = false;
    bool queued = false;
    for (;;) {
        UniqueLock<SpinningMutex> lock(mutex_);
        // Answers being handed over go first: the thread that hands them
        // over leaves what remains to this one (deviceWanted). The last
        // move waits for it, which takes microseconds.
        if (handing_ != 0) {
            if (!closing) return;
            lock.unlock();
            std::this_thread::yield();
            continue;
        }
        deviceWanted_.store(false);
        while (!held_.empty()) {
            const Held& front = held_.front();
            bool failed = false;
            if (!due(front, failed)) {
                // The instrument is gone before it took the write.
                if (!closing || front.needs == 0) break;
                failed = true;
            }
            // Its value never goes out, and no answer carries it.
            if (failed) {
                keepFailedChange(front);
                fail(front);
                pop();
                moved = queued = true;
                continue;
            }
            if (carriesFailedValue(front) && !giveValueBefore(held_.front())) {
                fail(front);
                pop();
                moved = queued = true;
                continue;
            }
            if (handOver()) {
                moved = true;
                continue;
            }
            FifoWriter writer(*fifo_, uint32_t(front.record.size()));
            // A full FIFO: the rest waits for the dispatcher to make room.
            if (!writer.isValid()) break;
            writer.commit(front.record.data(), uint32_t(front.record.size()));
            pop();
            moved = queued = true;
        }
        noteCount();
        break;
    }
    if (queued) registry_.wakeSignal().notify();
    if (moved && roomMade_) roomMade_();
}

void OutputHold::sendEnded(uint64_t send, bool taken) {
    bool moved = false;
    bool wanted = false;
    bool sendDue = false;
    std::vector<Held> answers;
    try {
        LockGuard<SpinningMutex> lock(mutex_);
        if (taken)
            taken_ = std::max(taken_, send);
        else
            failedFrom_ = std::min(failedFrom_, send);
        ended_ = std::max(ended_, send);
        if (ended_ >= started_) {
            inFlight_.store(false);
            // The writes that waited for this transfer may go.
            if (sendWaiting_) {
                sendWaiting_ = false;
                sendDue_.store(true);
                sendDue = true;
            }
        }
        if (handing_ == 0) answers = takeAnswersDue(wanted);
        // While answers are handed over, the device thread moves nothing:
        // what is left is told once they are.
        wanted = wanted && answers.empty();
        noteCount();
        if (wanted) deviceWanted_.store(true);
    } catch (const std::exception& e) {
        // The thread that completes transfers goes on; the device thread
        // moves what is left.
        QVLOG_LIMITED(logging::error) << "Answers of a write could not be handed over: " << e.what();
        deviceWanted_.store(true);
        wanted = true;
    }
    // The writes that waited start while the answers are handed over.
    if ((wanted || sendDue) && wakeDevice_) wakeDevice_();
    bool left = false;
    if (!answers.empty()) moved = handOverTaken(answers, left);
    if (left && wakeDevice_) wakeDevice_();
    if (moved && roomMade_) roomMade_();
}

}  // namespace tarnix
