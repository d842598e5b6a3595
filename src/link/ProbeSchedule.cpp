#include "link/ProbeSchedule.h"

#include <algorithm>

namespace tarnix {
namespace detail {

void ProbeSchedule::keepOnly(const std::set<Key>& present) {
    for (auto entry = entries_.begin(); entry != entries_.end();)
        entry = present.count(entry->first) ? std::next(entry) : entries_.erase(entry);
}

ProbeSchedule::Due ProbeSchedule::due(const std::vector<Key>& candidates, Clock::time_point now) {
    Due due;
    std::vector<std::pair<Clock::time_point, Key>> leftOver;
    std::vector<std::pair<Clock::time_point, Key>> retries;
    for (const Key& key : candidates) {
        const auto found = entries_.find(key);
        if (found == entries_.end()) {
            entries_[key].since = now;
            due.newcomers.push_back(key);
        } else if (found->second.failures == 0) {
            leftOver.emplace_back(found->second.since, key);
        } else if (found->second.nextTry <= now) {
            retries.emplace_back(found->second.nextTry, key);
        }
    }
    // Stable: among equals, in the order of `candidates`.
    std::stable_sort(leftOver.begin(), leftOver.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::stable_sort(retries.begin(), retries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& entry : leftOver) due.waited.push_back(std::move(entry.second));
    for (auto& entry : retries) due.waited.push_back(std::move(entry.second));
    return due;
}

void ProbeSchedule::started(const Key& key, bool known, bool waited) {
    Entry& entry = entries_[key];
    entry.known = known;
    entry.waited = waited;
}

bool ProbeSchedule::startedKnown(const Key& key) const {
    const auto found = entries_.find(key);
    return found != entries_.end() && found->second.known;
}

bool ProbeSchedule::startedWaited(const Key& key) const {
    const auto found = entries_.find(key);
    return found != entries_.end() && found->second.waited;
}

void ProbeSchedule::failed(const Key& key, Clock::time_point now) {
    Entry& entry = entries_[key];
    ++entry.failures;
    entry.nextTry = now + pauseAfter(entry.failures);
}

ProbeSchedule::Clock::duration ProbeSchedule::pauseAfter(unsigned failures) {
    Clock::duration pause = kFirstPause;
    for (unsigned i = 1; i < failures && pause < kLongestPause; ++i) pause *= 2;
    return std::min(pause, kLongestPause);
}

}  // namespace detail
}  // namespace tarnix
