#include "core/fifo/MappingCache.h"

#include <utility>

namespace tarnix {

MappingCache::MappingCache(std::size_t bytes, std::size_t maxKept, std::size_t maxTouched)
    : bytes_(bytes), maxKept_(maxKept), maxTouched_(maxTouched) {
    kept_.reserve(maxKept);
}

PageMapping MappingCache::take() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!kept_.empty()) {
            PageMapping mapping = std::move(kept_.back());
            kept_.pop_back();
            return mapping;
        }
    }
    return PageMapping(bytes_);
}

void MappingCache::give(PageMapping mapping, std::size_t touched) {
    if (mapping.data() && mapping.size() == bytes_ && touched <= maxTouched_) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (kept_.size() < maxKept_) {
            kept_.push_back(std::move(mapping));
            return;
        }
    }
    // Unmapped here, outside the lock, by the thread that gave it back.
}

std::size_t MappingCache::keptCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_.size();
}

}  // namespace tarnix
