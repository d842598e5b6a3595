#include "server/session/AnswerOrder.h"

namespace tarnix {

namespace {

// What one session may pile up behind an answer that does not come: beyond
// either its thread carries out no more requests until the answer is in.
constexpr std::size_t kMostEntries = 4096;
constexpr std::size_t kMostKeptBytes = 4u << 20;

// Kept output past this size gives its memory back once moved.
constexpr std::size_t kKeptCapacityKept = 4096;

void release(std::vector<uint8_t>& kept) {
    kept.clear();
    if (kept.capacity() > kKeptCapacityKept) std::vector<uint8_t>().swap(kept);
}

}  // namespace

AnswerOrder::AnswerOrder(SessionOutput& output) : output_(output) {
    Entry first;
    first.ticket = 1;
    first.inTurn = true;
    first.progress = Clock::now();
    entries_.push_back(std::move(first));
}

AnswerOrder::Entry* AnswerOrder::find(uint16_t ticket) {
    // Tickets follow each other from the front: the distance is the index.
    const std::size_t index = uint16_t(ticket - entries_.front().ticket);
    return index < entries_.size() ? &entries_[index] : nullptr;
}

AnswerOrder::Entry& AnswerOrder::newest() {
    if (entries_.back().due == 0) return entries_.back();
    Entry next;
    next.ticket = uint16_t(entries_.back().ticket + 1);
    next.progress = Clock::now();
    entries_.push_back(std::move(next));
    return entries_.back();
}

uint16_t AnswerOrder::ticketFor(uint16_t replyId) {
    LockGuard<Mutex> lock(mutex_);
    Entry& entry = newest();
    entry.replyId = replyId;
    return entry.ticket;
}

void AnswerOrder::expect(uint16_t ticket, int32_t count) {
    if (count == 0) return;
    LockGuard<Mutex> lock(mutex_);
    Entry* entry = find(ticket);
    if (!entry) return;
    const uint32_t taken = count < 0 ? std::min<uint32_t>(entry->due, uint32_t(-count)) : 0;
    if (count > 0) {
        entry->due += uint32_t(count);
        due_.fetch_add(uint32_t(count));
        if (entry->inTurn) entry->progress = Clock::now();
        return;
    }
    entry->due -= taken;
    due_.fetch_sub(taken);
    advance();
}

bool AnswerOrder::placeOwn(const uint8_t* data, uint32_t length) {
    LockGuard<Mutex> lock(mutex_);
    Entry& entry = newest();
    if (entry.inTurn) return true;
    entry.kept.insert(entry.kept.end(), data, data + length);
    keptBytes_ += length;
    return false;
}

AnswerOrder::Placed AnswerOrder::answer(uint16_t ticket, const Encoder& encode) {
    uint16_t replyId = 0;
    {
        LockGuard<Mutex> lock(mutex_);
        const Entry* entry = find(ticket);
        if (!entry || entry->due == 0) return Placed::Unknown;
        replyId = entry->replyId;
    }
    // Made outside the lock: the session thread and the other answers need
    // not wait for it.
    thread_local std::vector<uint8_t> bytes;
    bytes.clear();
    encode(replyId, bytes);
    LockGuard<Mutex> lock(mutex_);
    Entry* entry = find(ticket);
    // Given up meanwhile.
    if (!entry || entry->due == 0) return Placed::Unknown;
    Placed placed = Placed::Kept;
    if (entry->inTurn) {
        if (!bytes.empty()) output_.writeImportantDeferred(bytes.data(), uint32_t(bytes.size()));
        placed = Placed::InTurn;
    } else {
        entry->kept.insert(entry->kept.end(), bytes.begin(), bytes.end());
        keptBytes_ += bytes.size();
    }
    --entry->due;
    due_.fetch_sub(1);
    entry->progress = Clock::now();
    advance();
    return placed;
}

void AnswerOrder::advance() {
    while (entries_.size() > 1) {
        const Entry& front = entries_.front();
        if (!front.inTurn || front.due != 0) return;
        entries_.pop_front();
        Entry& next = entries_.front();
        next.progress = Clock::now();
        if (next.kept.size() > kMovedByAnyThread) {
            moveDue_.store(true);
            return;
        }
        if (!next.kept.empty()) {
            output_.writeImportantDeferred(next.kept.data(), uint32_t(next.kept.size()));
            keptBytes_ -= next.kept.size();
            release(next.kept);
        }
        next.inTurn = true;
    }
}

void AnswerOrder::moveInTurn(const std::function<void(const uint8_t* data, uint32_t length)>& write) {
    std::vector<uint8_t> moving;
    for (;;) {
        {
            LockGuard<Mutex> lock(mutex_);
            if (!moveDue_.load()) return;
            Entry& front = entries_.front();
            if (front.kept.empty()) {
                // What came meanwhile went behind what was moved: the turn
                // of the entry begins.
                moveDue_.store(false);
                front.inTurn = true;
                front.progress = Clock::now();
                advance();
                continue;
            }
            keptBytes_ -= front.kept.size();
            moving.swap(front.kept);
        }
        write(moving.data(), uint32_t(moving.size()));
        release(moving);
    }
}

uint32_t AnswerOrder::giveUpOverdue(Clock::time_point now, Clock::duration limit, const Encoder& failure) {
    LockGuard<Mutex> lock(mutex_);
    Entry& front = entries_.front();
    if (!front.inTurn || front.due == 0 || now - front.progress < limit) return 0;
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < front.due; ++i) failure(front.replyId, bytes);
    if (!bytes.empty()) output_.writeImportantDeferred(bytes.data(), uint32_t(bytes.size()));
    const uint32_t givenUp = front.due;
    due_.fetch_sub(givenUp);
    front.due = 0;
    advance();
    return givenUp;
}

uint32_t AnswerOrder::dueInTurn() const {
    LockGuard<Mutex> lock(mutex_);
    const Entry& front = entries_.front();
    return front.inTurn ? front.due : 0;
}

bool AnswerOrder::settled() const {
    LockGuard<Mutex> lock(mutex_);
    return entries_.size() == 1 && entries_.front().inTurn && entries_.front().due == 0;
}

bool AnswerOrder::full() const {
    LockGuard<Mutex> lock(mutex_);
    return entries_.size() >= kMostEntries || keptBytes_ >= kMostKeptBytes;
}

}  // namespace tarnix
