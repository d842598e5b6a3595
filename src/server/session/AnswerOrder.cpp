#include "server/session/AnswerOrder.h"

#include "platform/time/SteadyClock.h"

namespace tarnix {

namespace {

// What one session may pile up behind an answer that does not come: beyond
// either its thread carries out no more requests until the answer is in.
constexpr std::size_t kMostEntries = 4096;
constexpr std::size_t kMostKeptBytes = 4u << 20;
// Entries that one request may add to keep its answers in the order of its
// nodes: half the tickets, so that a ticket never names two entries.
constexpr std::size_t kMostSplitEntries = 32768;

// Kept output past this size gives its memory back once moved; below it the
// room is kept for the next entries, up to this many.
constexpr std::size_t kKeptCapacityKept = 4096;
constexpr std::size_t kSpareRooms = 64;

void release(std::vector<uint8_t>& kept) {
    kept.clear();
    if (kept.capacity() > kKeptCapacityKept) std::vector<uint8_t>().swap(kept);
}

}  // namespace

AnswerOrder::AnswerOrder(SessionOutput& output) : output_(output) {
    Entry first;
    first.ticket = 1;
    first.inTurn = true;
    first.progress = platform::coarseSteadyNow();
    entries_.push_back(std::move(first));
}

AnswerOrder::Entry* AnswerOrder::find(uint16_t ticket) {
    // Tickets follow each other from the front: the distance is the index.
    const std::size_t index = uint16_t(ticket - entries_.front().ticket);
    return index < entries_.size() ? &entries_[index] : nullptr;
}

AnswerOrder::Entry& AnswerOrder::newest() {
    if (entries_.back().due == 0) return entries_.back();
    return append();
}

AnswerOrder::Entry& AnswerOrder::append() {
    Entry next;
    next.ticket = uint16_t(entries_.back().ticket + 1);
    next.progress = platform::coarseSteadyNow();
    if (!spare_.empty()) {
        next.kept.swap(spare_.back());
        spare_.pop_back();
    }
    entries_.push_back(std::move(next));
    entryCount_.store(entries_.size());
    return entries_.back();
}

uint16_t AnswerOrder::ticketFor(uint16_t replyId, uint32_t expected) {
    LockGuard<SpinningMutex> lock(mutex_);
    Entry& entry = newest();
    entry.replyId = replyId;
    if (expected != 0) {
        entry.due += expected;
        due_.fetch_add(expected);
        if (entry.inTurn) entry.progress = platform::coarseSteadyNow();
    }
    noteInTurn();
    return entry.ticket;
}

void AnswerOrder::setProtocol(std::shared_ptr<const ProtocolHooks> protocol) {
    LockGuard<SpinningMutex> lock(mutex_);
    protocol_ = std::move(protocol);
}

void AnswerOrder::noteInTurn() {
    const Entry& front = entries_.front();
    dueInTurn_.store(front.inTurn ? front.due : 0);
}

void AnswerOrder::write(const std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) output_.writeImportantDeferred(bytes.data(), uint32_t(bytes.size()));
}

uint16_t AnswerOrder::placeBehindOwed(uint16_t ticket, uint32_t remaining) {
    LockGuard<SpinningMutex> lock(mutex_);
    Entry* entry = find(ticket);
    // Only the newest entry has answers not yet asked for; tickets are 16-bit
    // words, so the entries stay well below their count.
    if (!entry || entry != &entries_.back() || entry->due <= remaining || entries_.size() >= kMostSplitEntries)
        return ticket;
    entry->due -= remaining;
    const uint16_t replyId = entry->replyId;
    Entry& behind = append();
    behind.replyId = replyId;
    behind.due = remaining;
    noteInTurn();
    return behind.ticket;
}

bool AnswerOrder::placeOwn(const uint8_t* data, uint32_t length) {
    LockGuard<SpinningMutex> lock(mutex_);
    Entry& entry = newest();
    if (entry.inTurn) return true;
    entry.kept.insert(entry.kept.end(), data, data + length);
    keptBytes_ += length;
    return false;
}

AnswerOrder::Placed AnswerOrder::answer(uint16_t ticket, const Encoder& encode) {
    thread_local std::vector<uint8_t> bytes;
    LockGuard<SpinningMutex> lock(mutex_);
    Entry* entry = find(ticket);
    if (!entry || entry->due == 0) return Placed::Unknown;
    bytes.clear();
    if (protocol_) encode(*protocol_, entry->replyId, bytes);
    Placed placed = Placed::InTurn;
    if (!entry->inTurn) {
        entry->kept.insert(entry->kept.end(), bytes.begin(), bytes.end());
        keptBytes_ += bytes.size();
        bytes.clear();
        placed = Placed::Kept;
    }
    --entry->due;
    due_.fetch_sub(1);
    entry->progress = platform::coarseSteadyNow();
    // The answer and what the answers before it kept go out in one write.
    advance(bytes);
    write(bytes);
    noteInTurn();
    return placed;
}

void AnswerOrder::advance(std::vector<uint8_t>& out) {
    while (entries_.size() > 1) {
        const Entry& front = entries_.front();
        if (!front.inTurn || front.due != 0) return;
        if (spare_.size() < kSpareRooms && front.kept.capacity() != 0) {
            spare_.emplace_back();
            spare_.back().swap(entries_.front().kept);
        }
        entries_.pop_front();
        entryCount_.store(entries_.size());
        Entry& next = entries_.front();
        next.progress = platform::coarseSteadyNow();
        if (next.kept.size() > kMovedByAnyThread) {
            moveDue_.store(true);
            return;
        }
        out.insert(out.end(), next.kept.begin(), next.kept.end());
        keptBytes_ -= next.kept.size();
        release(next.kept);
        next.inTurn = true;
    }
}

void AnswerOrder::moveInTurn(const std::function<void(const uint8_t* data, uint32_t length)>& send) {
    std::vector<uint8_t> moving;
    for (;;) {
        {
            LockGuard<SpinningMutex> lock(mutex_);
            if (!moveDue_.load()) return;
            Entry& front = entries_.front();
            if (front.kept.empty()) {
                // What came meanwhile went behind what was moved: the turn
                // of the entry begins.
                moveDue_.store(false);
                front.inTurn = true;
                front.progress = platform::coarseSteadyNow();
                std::vector<uint8_t> moved;
                advance(moved);
                write(moved);
                noteInTurn();
                continue;
            }
            keptBytes_ -= front.kept.size();
            moving.swap(front.kept);
        }
        send(moving.data(), uint32_t(moving.size()));
        release(moving);
    }
}

uint32_t AnswerOrder::giveUpOverdue(Clock::time_point now, Clock::duration limit, const Encoder& failure) {
    LockGuard<SpinningMutex> lock(mutex_);
    Entry& front = entries_.front();
    if (!front.inTurn || front.due == 0 || now - front.progress < limit) return 0;
    std::vector<uint8_t> bytes;
    if (protocol_)
        for (uint32_t i = 0; i < front.due; ++i) failure(*protocol_, front.replyId, bytes);
    const uint32_t givenUp = front.due;
    due_.fetch_sub(givenUp);
    front.due = 0;
    advance(bytes);
    write(bytes);
    noteInTurn();
    return givenUp;
}


bool AnswerOrder::settled() const {
    LockGuard<SpinningMutex> lock(mutex_);
    return entries_.size() == 1 && entries_.front().inTurn && entries_.front().due == 0;
}

bool AnswerOrder::full() const { return entryCount_.load() >= kMostEntries || keptBytes_.load() >= kMostKeptBytes; }

}  // namespace tarnix
