#include "server/dispatcher/StreamFeed.h"

#include <algorithm>
#include <cstring>

namespace tarnix {

StreamFeedReader::StreamFeedReader(std::shared_ptr<StreamFeed> feed, uint64_t first, uint64_t samplesBefore,
                                   uint32_t protocol)
    : feed_(std::move(feed)), protocol_(protocol), next_(first), nextSamples_(samplesBefore) {}

void StreamFeedReader::unpin() {
    pinned_.store(kNotPinned, std::memory_order_seq_cst);
    if (feed_->writerWaits_.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> lock(feed_->waitMutex_);
        feed_->unpinned_.notify_all();
    }
}

bool StreamFeedReader::hasData() const {
    return midEntry() || (!detached() && next_ < feed_->head_.load(std::memory_order_acquire));
}

uint64_t StreamFeedReader::pinFirst() {
    const StreamFeed& feed = *feed_;
    uint64_t at = next_;
    // Pin before looking: either the writer sees the pin and waits, or this
    // reader sees the entries the writer is about to reuse as gone.
    for (;;) {
        at = std::max(at, feed.tail_.load(std::memory_order_seq_cst));
        pinned_.store(at, std::memory_order_seq_cst);
        if (feed.tail_.load(std::memory_order_seq_cst) <= at) return at;
    }
}

void StreamFeedReader::passOver(uint64_t to) {
    if (to <= next_) return;
    const uint64_t samples = feed_->entry(to).samplesBefore;
    if (counting_) {
        lost_.messages += to - next_;
        lost_.samples += samples - nextSamples_;
    }
    next_ = to;
    nextSamples_ = samples;
}

void StreamFeedReader::countLosses() {
    if (!counting_) return;
    // The writer ended the reader before it reused more: what it reused
    // after that is no loss. A pin that saw a tail of after the end also
    // sees the end (the writer sets it first).
    const auto untilEnd = [this] {
        if (next_ >= endTail_) return;
        lost_.messages += endTail_ - next_;
        lost_.samples += endSamples_ - nextSamples_;
        next_ = endTail_;
        nextSamples_ = endSamples_;
    };
    if (detached_.load(std::memory_order_seq_cst)) {
        untilEnd();
        return;
    }
    const uint64_t first = pinFirst();
    if (detached_.load(std::memory_order_seq_cst)) {
        unpin();
        untilEnd();
        return;
    }
    if (first < feed_->head_.load(std::memory_order_acquire)) passOver(first);
    unpin();
}

bool StreamFeedReader::acquire(const uint8_t*& data, uint32_t& length, uint32_t limit) {
    if (midEntry()) {
        data = carry_.data() + carryOffset_;
        length = uint32_t(carry_.size() - carryOffset_);
        acquiredCarry_ = true;
        return true;
    }
    carry_.clear();
    carryOffset_ = 0;
    const StreamFeed& feed = *feed_;
    const uint64_t first = pinFirst();
    if (detached_.load(std::memory_order_seq_cst)) {
        unpin();
        return false;
    }
    const uint64_t head = feed.head_.load(std::memory_order_acquire);
    if (first >= head) {
        unpin();
        return false;
    }
    // The session speaks the stream's protocol: what it falls behind by from
    // now on is lost (what the feed reused while it did not, is not).
    passOver(first);
    counting_ = true;
    const StreamFeed::Entry& firstEntry = feed.entry(first);
    const uint64_t start = firstEntry.position;
    const uint64_t offset = start % feed.capacity_;
    uint64_t total = firstEntry.length;
    uint64_t end = first + 1;
    while (end < head) {
        // Entries join only where they lie back to back in memory: the entry
        // after one that ends at the end of the memory starts at its
        // beginning, though its position follows on.
        const StreamFeed::Entry& e = feed.entry(end);
        if (e.position != start + total || offset + total + e.length > feed.capacity_ || total + e.length > limit)
            break;
        total += e.length;
        ++end;
    }
    data = feed.memory_.get() + offset;
    length = uint32_t(total);
    acquiredFirst_ = first;
    acquiredEnd_ = end;
    acquiredCarry_ = false;
    return true;
}

StreamFeedReader::Losses StreamFeedReader::takeLosses() {
    countLosses();
    const Losses taken = lost_;
    lost_ = Losses();
    return taken;
}

void StreamFeedReader::stopCounting() {
    countLosses();
    counting_ = false;
}

void StreamFeedReader::skipToNewest() {
    stopCounting();
    if (midEntry()) return;
    const uint64_t first = pinFirst();
    const uint64_t head = feed_->head_.load(std::memory_order_acquire);
    if (first < head) {
        // The newest entry lies at or above the pin: its slot is not reused.
        const StreamFeed::Entry& newest = feed_->entry(head - 1);
        next_ = head;
        nextSamples_ = newest.samplesBefore + newest.samples;
    }
    unpin();
}

void StreamFeedReader::release(uint32_t sent) {
    if (acquiredCarry_) {
        acquiredCarry_ = false;
        carryOffset_ += sent;
        if (!midEntry()) {
            carry_.clear();
            carryOffset_ = 0;
        }
        return;
    }
    const StreamFeed& feed = *feed_;
    uint64_t sequence = acquiredFirst_;
    uint64_t done = 0;
    while (sequence < acquiredEnd_ && done + feed.entry(sequence).length <= sent) {
        done += feed.entry(sequence).length;
        ++sequence;
    }
    if (sequence < acquiredEnd_ && sent > done) {
        // The client got part of this entry: the rest must follow whatever
        // the writer does with the feed's memory meanwhile.
        const StreamFeed::Entry& e = feed.entry(sequence);
        const uint8_t* begin = feed.memory_.get() + e.position % feed.capacity_ + (sent - done);
        carry_.assign(begin, begin + (e.length - (sent - done)));
        carryOffset_ = 0;
        ++sequence;
    }
    if (sequence > next_) {
        // Still pinned: the entries sent keep their slots.
        const StreamFeed::Entry& last = feed.entry(sequence - 1);
        nextSamples_ = last.samplesBefore + last.samples;
        next_ = sequence;
    }
    unpin();
}

StreamFeed::StreamFeed(uint32_t capacity, uint32_t slots, std::string stream)
    : capacity_(capacity),
      slotMask_(slots - 1),
      stream_(std::move(stream)),
      memory_(capacity, PageMapping::Pages::huge),
      entries_(slots, PageMapping::Pages::huge) {}

StreamFeed::~StreamFeed() = default;

std::shared_ptr<StreamFeedReader> StreamFeed::attach(uint32_t protocol) {
    // A reader joins at the next entry appended, after the parked ones.
    const uint64_t first = head_.load(std::memory_order_relaxed) + parked_.size();
    uint64_t samples = appendedSamples_;
    for (const Parked& entry : parked_) samples += entry.samples;
    auto reader = std::make_shared<StreamFeedReader>(shared_from_this(), first, samples, protocol);
    readers_.push_back(reader);
    ++attached_;
    return reader;
}

uint64_t StreamFeed::samplesBefore(uint64_t sequence) const {
    return sequence < head_.load(std::memory_order_relaxed) ? entry(sequence).samplesBefore : appendedSamples_;
}

void StreamFeed::detach(const std::shared_ptr<StreamFeedReader>& reader) {
    if (reader->detached_.load(std::memory_order_relaxed)) return;
    // What the reader had not sent of the entries reused so far was lost;
    // what is reused from now on is not.
    reader->endTail_ = tail_.load(std::memory_order_relaxed);
    reader->endSamples_ = samplesBefore(reader->endTail_);
    reader->detached_.store(true, std::memory_order_seq_cst);
    --attached_;
}

void StreamFeed::detachAll() {
    for (const std::weak_ptr<StreamFeedReader>& weak : readers_)
        if (const std::shared_ptr<StreamFeedReader> reader = weak.lock()) detach(reader);
}

bool StreamFeed::pinnedBelow(uint64_t tail) {
    bool pinned = false;
    readers_.erase(std::remove_if(readers_.begin(), readers_.end(),
                                  [&](const std::weak_ptr<StreamFeedReader>& weak) {
                                      // A reader that is gone sends nothing any more.
                                      const std::shared_ptr<StreamFeedReader> reader = weak.lock();
                                      if (!reader) return true;
                                      const uint64_t at = reader->pinned_.load(std::memory_order_seq_cst);
                                      // Once detached and unpinned, it reads the feed no more.
                                      if (at == StreamFeedReader::kNotPinned)
                                          return reader->detached_.load(std::memory_order_seq_cst);
                                      if (at < tail) pinned = true;
                                      return false;
                                  }),
                   readers_.end());
    return pinned;
}

bool StreamFeed::tryAppend(const uint8_t* data, uint32_t length, uint32_t samples) {
    uint64_t position = writePosition_;
    const uint64_t offset = position % capacity_;
    // An entry never wraps: it starts again at the beginning of the memory.
    if (offset + length > capacity_) position += capacity_ - offset;
    const uint64_t head = head_.load(std::memory_order_relaxed);
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    uint64_t newTail = tail;
    while (newTail < head &&
           (position + length - entry(newTail).position > capacity_ || head - newTail > slotMask_))
        ++newTail;
    // Tail first, pins after: a reader pins before it looks at the tail, so
    // either it sees these entries gone or the writer sees its pin.
    if (newTail != tail) tail_.store(newTail, std::memory_order_seq_cst);
    if (pinnedBelow(newTail)) return false;
    std::memcpy(memory_.get() + position % capacity_, data, length);
    entries_[head & slotMask_] = Entry{position, length, samples, appendedSamples_};
    appendedSamples_ += samples;
    writePosition_ = position + length;
    head_.store(head + 1, std::memory_order_release);
    return true;
}

bool StreamFeed::append(const uint8_t* data, uint32_t length, uint32_t samples) {
    if (length == 0 || length > capacity_) return false;
    if (appendParked() && tryAppend(data, length, samples)) return true;
    parked_.push_back(Parked{std::vector<uint8_t>(data, data + length), samples});
    return true;
}

bool StreamFeed::appendParked() {
    while (!parked_.empty()) {
        const Parked& entry = parked_.front();
        if (!tryAppend(entry.bytes.data(), uint32_t(entry.bytes.size()), entry.samples)) return false;
        parked_.pop_front();
    }
    return true;
}

void StreamFeed::waitForReaders(std::chrono::steady_clock::time_point deadline) {
    if (parked_.empty()) return;
    // The tail is out already: no reader pins below it anew, so the wait
    // ends at the first unpin that frees the memory.
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    writerWaits_.store(true, std::memory_order_seq_cst);
    {
        std::unique_lock<std::mutex> lock(waitMutex_);
        unpinned_.wait_until(lock, deadline, [&] { return !pinnedBelow(tail); });
    }
    writerWaits_.store(false, std::memory_order_seq_cst);
}

}  // namespace tarnix
