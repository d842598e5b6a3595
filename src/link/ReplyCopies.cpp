#include "link/ReplyCopies.h"

#include "platform/thread/CpuPause.h"

#include <cstring>

namespace tarnix {

ReplyCopies::ReplyCopies() : places_(std::make_unique<Place[]>(kPlaces)) {}

void ReplyCopies::keep(int32_t endpointId, uint64_t writeCount, uint64_t holdCount, const uint8_t* record,
                       uint32_t length) {
    if (length > kLongest || endpointId < 0) return;
    Place& place = places_[placeOf(endpointId)];
    uint64_t sequence = place.sequence.load(std::memory_order_relaxed);
    // Another thread writes it: its copy is as good.
    if ((sequence & 1) != 0 ||
        !place.sequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_relaxed))
        return;
    // Each word is stored with release: a reader that loads it (acquire)
    // sees the odd sequence when it looks again, so a copy read while it is
    // written is told (plain moves on x86).
    uint64_t words[kWords] = {};
    std::memcpy(words, record, length);
    for (std::size_t i = 0; i < kWords; ++i) place.words[i].store(words[i], std::memory_order_release);
    place.endpointId.store(endpointId, std::memory_order_release);
    place.length.store(length, std::memory_order_release);
    place.writeCount.store(writeCount, std::memory_order_release);
    place.holdCount.store(holdCount, std::memory_order_release);
    place.sequence.store(sequence + 2, std::memory_order_release);
    unclaim(endpointId, writeCount);
}

// The count is even and never 0 once the device thread has been in: 0 marks
// no claim, and a claim of an older count is taken over.
bool ReplyCopies::claim(int32_t endpointId, uint64_t writeCount) {
    if (endpointId < 0 || writeCount == 0) return false;
    Place& place = places_[placeOf(endpointId)];
    uint64_t making = place.making.load(std::memory_order_relaxed);
    return making < writeCount &&
           place.making.compare_exchange_strong(making, writeCount, std::memory_order_relaxed);
}

void ReplyCopies::unclaim(int32_t endpointId, uint64_t writeCount) {
    if (endpointId < 0) return;
    uint64_t claimed = writeCount;
    places_[placeOf(endpointId)].making.compare_exchange_strong(claimed, 0, std::memory_order_relaxed);
}

uint32_t ReplyCopies::takeSoon(int32_t endpointId, uint64_t writeCount, uint64_t holdCount, uint8_t* record,
                               std::chrono::nanoseconds limit) const {
    if (endpointId < 0) return 0;
    const Place& place = places_[placeOf(endpointId)];
    uint32_t length = 0;
    platform::spinFor(
        [&] {
            length = take(endpointId, writeCount, holdCount, record);
            // A copy no longer being made at this count will not come.
            return length != 0 || place.making.load(std::memory_order_relaxed) != writeCount;
        },
        limit, 16);
    return length;
}

uint32_t ReplyCopies::take(int32_t endpointId, uint64_t writeCount, uint64_t holdCount, uint8_t* record) const {
    if (endpointId < 0) return 0;
    const Place& place = places_[placeOf(endpointId)];
    const uint64_t sequence = place.sequence.load(std::memory_order_acquire);
    if ((sequence & 1) != 0) return 0;
    // Loaded with acquire: a word of a writer that came meanwhile makes its
    // odd sequence seen below, and no load moves behind that look.
    uint64_t words[kWords];
    for (std::size_t i = 0; i < kWords; ++i) words[i] = place.words[i].load(std::memory_order_acquire);
    const int32_t endpoint = place.endpointId.load(std::memory_order_acquire);
    const uint32_t length = place.length.load(std::memory_order_acquire);
    const uint64_t madeAt = place.writeCount.load(std::memory_order_acquire);
    const uint64_t heldAt = place.holdCount.load(std::memory_order_acquire);
    if (place.sequence.load(std::memory_order_relaxed) != sequence) return 0;
    if (endpoint != endpointId || madeAt != writeCount || heldAt != holdCount || length == 0 || length > kLongest)
        return 0;
    std::memcpy(record, words, length);
    return length;
}

}  // namespace tarnix
