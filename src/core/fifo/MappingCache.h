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
// would pay them for a few bytes. And many threads that unmap at once queue
// for the address space's lock while the CPUs they spin on are missed by
// everyone else: a crowd of sessions that ends together must not.
//
// A mapping given back is kept as it is when its user touched little of it
// and the pages its kept mappings hold stay within a budget; anything else
// is unmapped where it is given back. Those kept beyond what is needed from
// one moment to the next go at the next trim, one after another on the
// trimming thread.
//
// Threads: any. Locks: its own mutex, a leaf; nothing is unmapped under it.
class MappingCache {
public:
    // `bytes`: the size of every mapping; a mapping is kept when its user
    // touched at most `maxTouched` bytes of it and the touched pages of all
    // kept ones stay within `keptBudget` bytes.
    MappingCache(std::size_t bytes, std::size_t maxTouched, std::size_t keptBudget);
    MappingCache(const MappingCache&) = delete;
    MappingCache& operator=(const MappingCache&) = delete;

    std::size_t bytes() const { return bytes_; }

    // The mapping kept last (holding what its last user left there), else a
    // new zero-filled one. Throws std::bad_alloc when no memory can be had.
    PageMapping take();
    // Keeps `mapping` for the next take() when its user touched at most
    // maxTouched of its bytes (the first `touched` ones) and the budget has
    // room; else unmaps it now. A mapping of another size is unmapped too.
    void give(PageMapping mapping, std::size_t touched);
    // Unmaps the mappings kept longest but the last `keep` ones, here.
    void trim(std::size_t keep);

    std::size_t keptCount() const;

private:
    struct Kept {
        PageMapping mapping;
        std::size_t pages;  // the touched bytes, whole pages
    };

    const std::size_t bytes_;
    const std::size_t maxTouched_;
    const std::size_t keptBudget_;
    mutable std::mutex mutex_;
    // Oldest first.
    std::vector<Kept> kept_;
    std::size_t keptPages_ = 0;
};

}  // namespace tarnix
