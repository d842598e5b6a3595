#pragma once
#include "core/fifo/QVFifo.h"
#include "platform/thread/Mutex.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace tarnix {

class BufferFifoBase;
class TreeRegistry;
struct Endpoint;

// The output of one instrument's tree (the records its device thread writes
// for the dispatcher) while a write that a client asked for is on its way to
// the instrument.
//
// A set is answered only once the instrument has taken its write: the
// records a write request's handler makes (its answers, with the request's
// tags, and the changes it makes to other endpoints with it) wait here until
// the transfer that carries the pass's writes has ended, and every record the
// device thread makes after them waits behind them, so that the output
// leaves in the order it was made, as if it had gone into the FIFO. When the transfer ends, the thread that completes it
// hands the answers at the front to their sessions at once (while nothing is
// queued for the dispatcher that an answer could pass: answerMustQueue), and
// with them the replies behind them; a record that must go through the FIFO
// (a push, an answer behind what is queued there) is left to the device
// thread, the FIFO's only writer, which it wakes. The change a set made still reaches the other
// subscribers: its record follows its answer into the FIFO as their push
// alone (VALUE_FLAG_ANSWERED), and only when the endpoint has subscribers. A
// transfer that fails, and the instrument going, turn its answers into the
// failure a request to an instrument that has gone gets, and its changes
// reach nobody: a read's reply made after them that carries such a value is
// given the value before it instead.
//
// While a write's change waits for its transfer, the instrument still holds
// the value before it: the hold keeps the reply a read got just before the
// write, so that other sessions reading that value meanwhile are answered at
// once with it (instrumentValue) instead of waiting for the transfer, on
// their thread or, when their read comes to the device thread, there
// (passesHeld). So it does for good once the write has failed.
//
// Lock order: the state lock (HeldValueReads), then this hold's lock, then
// the session list and a session's locks (the device thread hands answers
// over under it, so that nothing it makes meanwhile passes them; the thread
// that completes a transfer takes its answers out under it and hands them
// over without it, the hold counting them as held meanwhile).
class OutputHold {
public:
    // Looks an endpoint of the tree up on the device thread.
    using EndpointOf = std::function<std::shared_ptr<Endpoint>(uint32_t endpointId)>;

    // `fifo`: the tree's output FIFO. `registry`: the deliverer of answers,
    // the failed requests and the dispatcher. `wakeDevice`: ends the device
    // thread's wait for its instrument (it then moves what is left here).
    // `roomMade`: answers left, so the device thread may take requests again.
    OutputHold(std::shared_ptr<BufferFifoBase> fifo, TreeRegistry& registry, EndpointOf endpointOf,
               std::function<void()> wakeDevice, std::function<void()> roomMade);
    OutputHold(const OutputHold&) = delete;
    OutputHold& operator=(const OutputHold&) = delete;

    // Records held, and their bytes at most: a record beyond finds no room,
    // as in a full FIFO.
    static constexpr std::size_t kMostBytes = 1u << 20;

    // --- The device thread (the FIFO's only writer) ---

    // The FIFO as the device state engine writes it (outputOf): a record goes
    // straight into it while nothing is held, else behind what is.
    const std::shared_ptr<QVFifo>& writer() const { return writer_; }

    // The reply a read of an endpoint got just before a write request was
    // carried out: what the instrument holds until it has taken the write.
    struct ValueBefore {
        uint32_t endpointId = 0;
        std::vector<uint8_t> reply;
    };

    // While it lives, every record the device thread makes is the doing of
    // one client's write request: its answers (the records with its tags)
    // and the changes its handler makes to other endpoints. They all wait
    // for the next transfer (sendStarts), and no change of them reaches a
    // reader before the instrument has taken it. `before`: the replies reads
    // of the written endpoint and of those its handler may change got just
    // before the write (an endpoint whose reply is missing is not known:
    // reads of a change of it wait behind the write).
    class Answers {
    public:
        Answers(OutputHold& hold, uint16_t sequenceTag, uint16_t sessionTag, std::vector<ValueBefore> before = {});
        ~Answers();
        Answers(const Answers&) = delete;
        Answers& operator=(const Answers&) = delete;

        // Whether a change of the endpoint has been made under it.
        bool changed(uint32_t endpointId) const;

    private:
        OutputHold& hold_;
    };

    // Before the pass's writes go out: the answers taken since the last call
    // wait for that transfer (`sending`), or, when nothing is sent, for the
    // one before it. Returns the number that sendEnded gives the transfer.
    uint64_t sendStarts(bool sending);
    // One transfer is on its way at a time. While it is, the pass's writes
    // wait in the queue and their answers with them (true): its end wakes the
    // device thread and makes sendDue() true. False when it has ended.
    bool sendMustWait();
    // Whether the transfer last started has not ended yet, and whether writes
    // wait for it that may go now. Any thread.
    bool sendInFlight() const { return inFlight_.load(std::memory_order_acquire); }
    bool sendDue() const { return sendDue_.load(std::memory_order_acquire); }
    // Moves out what may go now, in order: answers to their sessions, the
    // rest into the FIFO, the answers of a transfer that failed as failures.
    // `closing`: the instrument is gone; every answer still waiting fails.
    // The device thread with the state lock held, or the device object's
    // close once the thread has ended.
    void moveOut(bool closing = false);

    // Whether records wait that only the device thread can move. Any thread.
    bool deviceWanted() const { return deviceWanted_.load(std::memory_order_acquire); }
    // Records held, and their bytes. Any thread.
    uint32_t held() const { return count_.load(std::memory_order_acquire); }
    std::size_t heldBytes() const { return heldBytes_.load(std::memory_order_relaxed); }
    // Nothing held, and no write has failed whose changes reads must not
    // see: every value of the device state is the instrument's. Any thread.
    bool empty() const { return held() == 0 && !keepsFailed_.load(std::memory_order_acquire); }
    // What a read of an endpoint answers while records are held. Any
    // thread; the device thread, which alone adds changes, must not be
    // changing the state meanwhile (the caller holds the state lock).
    // `receivesPushes`: the reader subscribes to something, and its answer
    // must not pass a push of a change of the endpoint.
    enum class HeldValue {
        // No held change of the endpoint matters: its value is the one to read.
        none,
        // The value to answer is given in `reply`: the one before the first
        // write of it the instrument has not taken (or whose write failed);
        // for a subscriber, the one before its first held change, or the
        // change's own value where that is not kept and the change is no
        // write waiting for the instrument.
        given,
        // It is not known here.
        unknown,
    };
    HeldValue instrumentValue(uint32_t endpointId, bool receivesPushes, std::vector<uint8_t>& reply) const
        QV_EXCLUDES(mutex_);
    // Counts the changes of what the hold keeps (records, transfers taken,
    // failures): a read's answer made while it stayed the same is still
    // what instrumentValue gives. Any thread.
    uint64_t changeCount() const { return changes_.load(std::memory_order_acquire); }
    // Gives a reply kept for another read the tags of the read it answers.
    static void retag(std::vector<uint8_t>& reply, uint16_t sequenceTag, uint16_t sessionTag);

    // --- The thread that completes a transfer ---

    // Transfer `send` has ended; `taken`: the instrument took it.
    void sendEnded(uint64_t send, bool taken);

private:
    class Writer;
    // A record held, and what it waits for.
    struct Held {
        std::vector<uint8_t> record;
        // Set when the record answers a session and may be handed to it.
        std::shared_ptr<Endpoint> endpoint;
        // The transfer it waits for: 0 none, kUnsent the next one.
        uint64_t needs = 0;
        bool change = false;
        // A set's change: the reply a read got just before the set.
        std::vector<uint8_t> before;
        // Taken out for its answer to be handed over: a change with
        // subscribers comes back as their push.
        bool staysAsPush = false;
    };
    static constexpr uint64_t kUnsent = ~uint64_t(0);

    // Called by the writer for a record it was handed (the room for it was
    // looked at when it was begun). Device thread.
    void hold(const uint8_t* record, uint32_t length) QV_EXCLUDES(mutex_);
    // A read's reply made while records are held goes into the FIFO at once,
    // passing the held changes of writes the instrument has not taken (it
    // answers with the value the instrument holds, as a read of a held value
    // does), when nothing of its session is held and no held change of its
    // endpoint leaves that value unknown. True when it went.
    bool passesHeld(const uint8_t* record, uint32_t length) QV_EXCLUDES(mutex_);
    // Whether an answer to the session is held or being handed over.
    bool answersWaitFor(uint16_t sessionTag) const QV_REQUIRES(mutex_);
    HeldValue heldValue(uint32_t endpointId, bool receivesPushes, std::vector<uint8_t>& reply) const
        QV_REQUIRES(mutex_);
    // Whether a held change is a write's that the instrument has not taken.
    bool unconfirmed(const Held& entry) const QV_REQUIRES(mutex_);
    // The value before a held change, where it is known.
    HeldValue valueBefore(const Held& change, std::vector<uint8_t>& reply) const QV_REQUIRES(mutex_);
    // Whether the writer must hand records to hold() rather than the FIFO.
    bool holding() const { return watching_ || !empty(); }
    bool watched(const uint8_t* record, uint32_t length) const;
    // The value before the watched write of an endpoint it changes, for its
    // first change; empty for a later one, and when it is not known.
    std::vector<uint8_t> takeWatchedBefore(uint32_t endpointId);
    // A change of a write that failed: its value never goes out, and reads of
    // its endpoint get the value before it from now on.
    void keepFailedChange(const Held& entry) QV_REQUIRES(mutex_);
    // Whether a read's reply made before a write of its endpoint failed
    // carries the failed value: it is given the value before, or failed.
    bool carriesFailedValue(const Held& entry) const QV_REQUIRES(mutex_);
    // Replaces such a reply by one with the value the instrument holds;
    // false when that is not known.
    bool giveValueBefore(Held& entry) QV_REQUIRES(mutex_);
    // The front record's turn has come (its transfer has ended, or it waits
    // for none); `failed`: its transfer failed.
    bool due(const Held& front, bool& failed) const QV_REQUIRES(mutex_);
    // Hands the front record to its session, when it answers one and nothing
    // is queued in the FIFO that it could pass (answerMustQueue). A change
    // with subscribers stays as their push. True when handed over.
    bool handOver() QV_REQUIRES(mutex_);
    // The answers due at the front that may go to their sessions now, taken
    // out to be handed over without the lock (a session's wake-up is a
    // system call, and the device thread would wait for the lock to start
    // its next write); the hold counts them as held meanwhile, so that
    // nothing the device thread makes passes them, and the device thread
    // moves nothing out. `wanted`: the device thread must move the front.
    std::vector<Held> takeAnswersDue(bool& wanted) QV_REQUIRES(mutex_);
    // Hands the answers taken over; those that could not be, and the pushes
    // of the changes among them, go back to the front. True when any was;
    // `left`: the device thread must move the front.
    bool handOverTaken(std::vector<Held>& taken, bool& left) QV_EXCLUDES(mutex_);
    // Makes an entry whose answer was handed over the push of its change to
    // the other subscribers.
    static void keepAsPush(Held& entry);
    void pop() QV_REQUIRES(mutex_);
    // Counts a held change of the entry's endpoint, or one less.
    void countChange(const Held& entry, int step) QV_REQUIRES(mutex_);
    void noteCount() QV_REQUIRES(mutex_);
    // The front record's session is told that its request failed.
    void fail(const Held& front) QV_REQUIRES(mutex_);

    const std::shared_ptr<BufferFifoBase> fifo_;
    TreeRegistry& registry_;
    const EndpointOf endpointOf_;
    const std::function<void()> wakeDevice_;
    const std::function<void()> roomMade_;
    std::shared_ptr<QVFifo> writer_;

    // The write request whose answers and changes are watched (device
    // thread only), the values before it, and the endpoints it changed.
    bool watching_ = false;
    uint16_t watchedSequence_ = 0;
    uint16_t watchedSession_ = 0;
    std::vector<ValueBefore> watchedBefore_;
    std::vector<uint32_t> watchedChanges_;

    mutable SpinningMutex mutex_;
    std::deque<Held> held_ QV_GUARDED_BY(mutex_);
    std::size_t bytes_ QV_GUARDED_BY(mutex_) = 0;
    // Held changes per endpoint id.
    std::unordered_map<uint32_t, uint32_t> changedEndpoints_ QV_GUARDED_BY(mutex_);
    // Transfers started, the latest that ended and the latest that the
    // instrument took; the first one that failed (its answers and every
    // later transfer's fail).
    uint64_t started_ QV_GUARDED_BY(mutex_) = 0;
    uint64_t ended_ QV_GUARDED_BY(mutex_) = 0;
    uint64_t taken_ QV_GUARDED_BY(mutex_) = 0;
    // Answers taken out and being handed over by the thread that completes
    // transfers, copies of the changes among them (what reads of their
    // endpoints answer meanwhile), and the sessions they answer.
    std::size_t handing_ QV_GUARDED_BY(mutex_) = 0;
    std::vector<Held> handingChanges_ QV_GUARDED_BY(mutex_);
    std::vector<uint16_t> handingSessions_ QV_GUARDED_BY(mutex_);
    // Writes wait for the transfer on its way.
    bool sendWaiting_ QV_GUARDED_BY(mutex_) = false;
    uint64_t failedFrom_ QV_GUARDED_BY(mutex_) = kUnsent;
    // Per endpoint, the value before the first change of a write that
    // failed (empty when not known). The device state keeps the failed value
    // until the device object ends, which a failed write makes it do.
    std::unordered_map<uint32_t, std::vector<uint8_t>> failedBefore_ QV_GUARDED_BY(mutex_);
    std::atomic<bool> keepsFailed_{false};
    // Published under the lock, read without it.
    std::atomic<std::size_t> heldBytes_{0};
    std::atomic<uint32_t> count_{0};
    std::atomic<uint64_t> changes_{0};
    std::atomic<bool> deviceWanted_{false};
    std::atomic<bool> inFlight_{false};
    std::atomic<bool> sendDue_{false};
};

}  // namespace tarnix
