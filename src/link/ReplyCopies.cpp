#include "link/ReplyCopies.h"

#include <cstring>

namespace tarnix {

ReplyCopies::ReplyCopies() : places_(std::make_unique<Place[]>(kPlaces)) {}

void ReplyCopies::keep(int32_t endpointId, uint64_t writeCount, const uint8_t* record, uint32_t length) {
    if (length > kLongest || endpointId < 0) return;
    Place& place = places_[placeOf(endpointId)];
    uint64_t sequence = place.sequence.load(std::memory_order_relaxed);
    // Another thread writes it: its copy is as good.
    if ((sequence & 1) != 0 ||
        !place.sequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_relaxed))
        return;
    std::atomic_thread_fence(std::memory_order_release);
    uint64_t words[kWords] = {};
    std::memcpy(words, record, length);
    for (std::size_t i = 0; i < kWords; ++i) place.words[i].store(words[i], std::memory_order_relaxed);
    place.endpointId.store(endpointId, std::memory_order_relaxed);
    place.length.store(length, std::memory_order_relaxed);
    place.writeCount.store(writeCount, std::memory_order_relaxed);
    place.sequence.store(sequence + 2, std::memory_order_release);
}

uint32_t ReplyCopies::take(int32_t endpointId, uint64_t writeCount, uint8_t* record) const {
    if (endpointId < 0) return 0;
    const Place& place = places_[placeOf(endpointId)];
    const uint64_t sequence = place.sequence.load(std::memory_order_acquire);
    if ((sequence & 1) != 0) return 0;
    uint64_t words[kWords];
    for (std::size_t i = 0; i < kWords; ++i) words[i] = place.words[i].load(std::memory_order_relaxed);
    const int32_t endpoint = place.endpointId.load(std::memory_order_relaxed);
    const uint32_t length = place.length.load(std::memory_order_relaxed);
    const uint64_t madeAt = place.writeCount.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (place.sequence.load(std::memory_order_relaxed) != sequence) return 0;
    if (endpoint != endpointId || madeAt != writeCount || length == 0 || length > kLongest) return 0;
    std::memcpy(record, words, length);
    return length;
}

}  // namespace tarnix
