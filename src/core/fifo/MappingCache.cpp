#include "core/fifo/MappingCache.h"

#include <unistd.h>

#include <utility>

namespace tarnix {
namespace {

// The bytes of the whole pages that `bytes` touch (one at least: a mapping
// kept holds its page tables too).
std::size_t wholePages(std::size_t bytes) {
    static const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    return bytes == 0 ? page : (bytes + page - 1) / page * page;
}

}  // namespace

MappingCache::MappingCache(std::size_t bytes, std::size_t maxTouched, std::size_t keptBudget)
    : bytes_(bytes), maxTouched_(maxTouched), keptBudget_(keptBudget) {}

PageMapping MappingCache::take() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!kept_.empty()) {
            PageMapping mapping = std::move(kept_.back().mapping);
            keptPages_ -= kept_.back().pages;
            kept_.pop_back();
            return mapping;
        }
    }
    return PageMapping(bytes_);
}

void MappingCache::give(PageMapping mapping, std::size_t touched) {
    if (mapping.data() && mapping.size() == bytes_ && touched <= maxTouched_) {
        const std::size_t pages = wholePages(touched);
        std::lock_guard<std::mutex> lock(mutex_);
        if (keptPages_ + pages <= keptBudget_) {
            kept_.push_back(Kept{std::move(mapping), pages});
            keptPages_ += pages;
            return;
        }
    }
    // Unmapped here, outside the lock, by the thread that gave it back.
}

void MappingCache::trim(std::size_t keep) {
    std::vector<Kept> surplus;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (kept_.size() <= keep) return;
        const auto end = kept_.begin() + std::ptrdiff_t(kept_.size() - keep);
        for (auto it = kept_.begin(); it != end; ++it) {
            keptPages_ -= it->pages;
            surplus.push_back(std::move(*it));
        }
        kept_.erase(kept_.begin(), end);
    }
    // Unmapped here, one after another, outside the lock.
}

std::size_t MappingCache::keptCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_.size();
}

}  // namespace tarnix
