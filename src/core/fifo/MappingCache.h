#pragma once
#include "core/fifo/PageMapping.h"

#include <cstddef>
#include <mutex>
#include <vector>

namespace tarnix {

// Page mappings of one size kept for the next user. Mapping memory, faulting
// its first pages in and unmapping it again are changes of the address space
// (the last one acknowledged by every CPU that runs the process, slow on a
// busy virtual machine); a short client session that only sends its greeting
// would pay them for a few bytes. A mapping given back is kept as it is when
// its user touched little of it, so that a kept mapping costs at most that
// much memory; anything else is unmapped where it is given back.
//
// Threads: any. Locks: its own mutex, a leaf.
class MappingCache {
public:
    // `bytes`: the size of every mapping; at most `maxKept` mappings are kept,
    // each touched in at most `maxTouched` bytes by its last user.
    MappingCache(std::size_t bytes, std::size_t maxKept, std::size_t maxTouched);
    MappingCache(const MappingCache&) = delete;
    MappingCache& operator=(const MappingCache&) = delete;

    std::size_t bytes() const { return bytes_; }

    // A kept mapping (holding what its last user left there), else a new
    // zero-filled one. Throws std::bad_alloc when no memory can be had.
    PageMapping take();
    // Keeps `mapping` for the next take() when there is room and its user
    // touched at most maxTouched of its bytes (the first `touched` ones);
    // else unmaps it now. A mapping of another size is unmapped too.
    void give(PageMapping mapping, std::size_t touched);

    std::size_t keptCount() const;

private:
    const std::size_t bytes_;
    const std::size_t maxKept_;
    const std::size_t maxTouched_;
    mutable std::mutex mutex_;
    std::vector<PageMapping> kept_;
};

}  // namespace tarnix
