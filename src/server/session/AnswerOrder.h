#pragma once
#include "platform/thread/Mutex.h"
#include "server/session/SessionOutput.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace tarnix {

struct ProtocolHooks;

// The order of one session's answers: they leave in the order of the
// requests, whichever thread gives them and however late.
//
// A request whose answers come from other threads (the owners of trees, the
// dispatcher) has an entry with a ticket. Its records carry the ticket in
// place of the client's id (the entry keeps that id), so that each answer
// finds its request whatever came before it. The front entry is in turn: its
// answers go into the session's output as they come. An entry behind it keeps
// what it gets until every entry before it is answered; then its turn comes.
// The session thread's own output (counts, errors, listings, text) goes to
// the newest entry, behind every answer still due.
//
// Pushes of subscriptions are no answers: they go into the output at once.
// Lock order: this lock before the output's.
class AnswerOrder {
public:
    using Clock = std::chrono::steady_clock;
    // Appends an answer's bytes to `out`, in the session's protocol, for a
    // request that gave `replyId`.
    using Encoder = std::function<void(const ProtocolHooks& protocol, uint16_t replyId, std::vector<uint8_t>& out)>;

    // Kept output up to this size is moved into the output by whichever
    // thread gives the answer that ends the wait; more waits for the session
    // thread, which may wait for room.
    static constexpr std::size_t kMovedByAnyThread = 65536;

    explicit AnswerOrder(SessionOutput& output);
    AnswerOrder(const AnswerOrder&) = delete;
    AnswerOrder& operator=(const AnswerOrder&) = delete;

    // --- The session thread ---

    // The protocol the answers are made in: set when the session switches,
    // which it does only while no answer is due.
    void setProtocol(std::shared_ptr<const ProtocolHooks> protocol);

    // The ticket of the request being carried out, whose `expected` answers
    // carry `replyId` to the client. A request gets an entry of its own
    // unless the newest one has no answer due.
    uint16_t ticketFor(uint16_t replyId, uint32_t expected);
    // The answers of one request leave in the order of its nodes. The ticket's
    // last `remaining` answers, not yet asked for, go behind every answer it
    // still awaits: under a ticket of their own (returned) while another
    // thread owes it an answer, under the same ticket when none is owed.
    uint16_t placeBehindOwed(uint16_t ticket, uint32_t remaining);
    // Places output of the session thread behind every answer due. True when
    // nothing is due before it: the caller writes it into the output itself
    // (and may wait for room); false when it was kept.
    bool placeOwn(const uint8_t* data, uint32_t length);
    // Moves kept output whose turn came into the output through `write`,
    // which may wait for room (see kMovedByAnyThread).
    void moveInTurn(const std::function<void(const uint8_t* data, uint32_t length)>& send);
    // Gives up the answers due at the front that came in no answer for
    // `limit`: each gets the failure `failure` encodes in its place, and
    // should it still come, it is dropped. Returns how many were given up.
    uint32_t giveUpOverdue(Clock::time_point now, Clock::duration limit, const Encoder& failure);

    // --- Any thread ---

    enum class Placed {
        InTurn,   // into the output
        Kept,     // kept until the answers before it are in
        Unknown,  // no request waits for it: given up, or not this session's
    };
    // An answer to the ticket's request, made by `encode`.
    Placed answer(uint16_t ticket, const Encoder& encode);

    // Answers due, of all requests.
    uint32_t due() const { return due_.load(); }
    // Answers still due of the request in turn.
    uint32_t dueInTurn() const { return dueInTurn_.load(); }
    // Kept output waits for the session thread to move it (moveInTurn).
    bool moveDue() const { return moveDue_.load(); }
    // Nothing due and nothing kept: all that the session was asked is in its
    // output.
    bool settled() const;
    // Entries and kept bytes: the session thread takes no more requests
    // while either is at its bound.
    bool full() const;

private:
    struct Entry {
        uint16_t ticket = 0;
        uint16_t replyId = 0;
        uint32_t due = 0;
        // Its output goes into the session's output (the front, moved).
        bool inTurn = false;
        std::vector<uint8_t> kept;
        // The last answer or the start of its turn: a limit to wait for the
        // rest counts from there (the kernel's last tick: giveUpOverdue's
        // limits are seconds).
        Clock::time_point progress;
    };

    Entry* find(uint16_t ticket) QV_REQUIRES(mutex_);
    Entry& newest() QV_REQUIRES(mutex_);
    // A new entry behind the newest.
    Entry& append() QV_REQUIRES(mutex_);
    // Ends the turns of answered entries at the front and starts the next,
    // appending what they kept to `out` (the caller writes it, in one piece).
    void advance(std::vector<uint8_t>& out) QV_REQUIRES(mutex_);
    void write(const std::vector<uint8_t>& bytes) QV_REQUIRES(mutex_);
    // Publishes the answers due of the entry in turn (dueInTurn).
    void noteInTurn() QV_REQUIRES(mutex_);

    SessionOutput& output_;
    // Held for moments, by the session thread and the threads that answer.
    mutable SpinningMutex mutex_;
    std::shared_ptr<const ProtocolHooks> protocol_ QV_GUARDED_BY(mutex_);
    // Never empty: the back is the newest entry, the front the one in turn
    // (or, with moveDue_, the one whose kept output waits to be moved).
    std::deque<Entry> entries_ QV_GUARDED_BY(mutex_);
    // Room of ended entries for the next ones: a session that asks in a
    // pipeline keeps its counts without allocating each time.
    std::vector<std::vector<uint8_t>> spare_ QV_GUARDED_BY(mutex_);
    // Changed under the lock; read without it (full).
    std::atomic<std::size_t> keptBytes_{0};
    std::atomic<std::size_t> entryCount_{1};
    std::atomic<uint32_t> due_{0};
    std::atomic<uint32_t> dueInTurn_{0};
    std::atomic<bool> moveDue_{false};
};

}  // namespace tarnix
