#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tarnix {

// Copies of the latest answers to reads of an instrument's endpoints, each
// marked with the state lock's write count it was made at (WriterFirstShared-
// Mutex::writeCount) and the output hold's change count (OutputHold::
// changeCount): a read that finds its endpoint's copy made at the current
// counts answers it without the state lock, which many readers of one
// instrument would otherwise take in turn with the device thread. A copy
// made before the device thread's last hold, or during one, or before the
// hold changed, is never taken.
//
// Small replies only (numbers, short texts), in a table indexed by endpoint
// id; two endpoints that share a place take it in turn. Any thread: a copy
// is written and read as a sequence lock's data, of atomic words.
class ReplyCopies {
public:
    // The longest reply kept.
    static constexpr uint32_t kLongest = 40;

    ReplyCopies();
    ReplyCopies(const ReplyCopies&) = delete;
    ReplyCopies& operator=(const ReplyCopies&) = delete;

    // Keeps the reply of `endpointId` made at `writeCount` (read under the
    // state lock, held shared). A reply too long, or a place another thread
    // writes just now, is not kept.
    void keep(int32_t endpointId, uint64_t writeCount, uint64_t holdCount, const uint8_t* record, uint32_t length);
    // Copies the reply of `endpointId` made at `writeCount` into `record`
    // (kLongest bytes); 0 when there is none.
    uint32_t take(int32_t endpointId, uint64_t writeCount, uint64_t holdCount, uint8_t* record) const;
    // Many readers of one endpoint miss its copy at once after each hold of
    // the device thread: one of them makes it anew (true: the caller, who
    // then keeps it or lets go with `unclaim`), the others wait for it a
    // moment instead of taking the state lock each (takeSoon).
    bool claim(int32_t endpointId, uint64_t writeCount);
    void unclaim(int32_t endpointId, uint64_t writeCount);
    // take(), looking again up to `limit` while another reader makes the copy.
    uint32_t takeSoon(int32_t endpointId, uint64_t writeCount, uint64_t holdCount, uint8_t* record,
                      std::chrono::nanoseconds limit) const;

private:
    static constexpr std::size_t kPlaces = 1024;
    static constexpr std::size_t kWords = kLongest / 8;
    struct alignas(64) Place {
        // Odd while a thread writes the place.
        std::atomic<uint64_t> sequence{0};
        std::atomic<uint64_t> writeCount{0};
        std::atomic<uint64_t> holdCount{0};
        std::atomic<int32_t> endpointId{-1};
        std::atomic<uint32_t> length{0};
        std::array<std::atomic<uint64_t>, kWords> words{};
        // The write count a reader makes the copy at, claimed (0: none).
        std::atomic<uint64_t> making{0};
    };
    static std::size_t placeOf(int32_t endpointId) { return uint32_t(endpointId) % kPlaces; }

    const std::unique_ptr<Place[]> places_;
};

}  // namespace tarnix
