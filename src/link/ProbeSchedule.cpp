#include "link/ProbeSchedule.h"

#include <algorithm>

namespace tarnix {
namespace detail {

namespace {

// Sorts `entries` by their time (stable: among equals, in the order given)
// and appends their keys to `keys`.
void appendInOrder(std::vector<std::pair<ProbeSchedule::Clock::time_point, ProbeSchedule::Key>>& entries,
                   std::vector<ProbeSchedule::Key>& keys) {
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& entry : entries) keys.push_back(std::move(entry.second));
}

}  // namespace

void ProbeSchedule::keepOnly(const std::set<Key>& present) {
    for (auto entry = entries_.begin(); entry != entries_.end();)
        entry = present.count(entry->first) ? std::next(entry) : entries_.erase(entry);
}

ProbeSchedule::Due ProbeSchedule::toKnock(const std::vector<Key>& candidates, Clock::time_point now) {
    Due due;
    std::vector<Key> newcomers;
    std::vector<std::pair<Clock::time_point, Key>> waited;
    for (const Key& key : candidates) {
        const auto found = entries_.find(key);
        if (found == entries_.end()) {
            // Due since it came, should no knock be free for it now.
            entries_[key].nextTry = now;
            newcomers.push_back(key);
            continue;
        }
        Entry& entry = found->second;
        // A probe that ended leaves its plug-in a candidate again.
        if (entry.stage == Stage::probing) entry.stage = Stage::due;
        if (entry.stage != Stage::due) continue;
        if (entry.rechecking) {
            // It has just spoken: as urgent as a newcomer.
            due.newcomers.push_back(key);
        } else if (entry.nextTry <= now) {
            waited.emplace_back(entry.nextTry, key);
        }
    }
    due.newcomers.insert(due.newcomers.end(), newcomers.begin(), newcomers.end());
    appendInOrder(waited, due.waited);
    const Clock::time_point tick = KnockTicks::tickOf(now);
    if (tick != retryTick_) {
        retryTick_ = tick;
        retries_ = 0;
    }
    if (due.waited.size() > kMaxRetriesPerTick - retries_) due.waited.resize(kMaxRetriesPerTick - retries_);
    retries_ += due.waited.size();
    return due;
}

ProbeSchedule::Clock::time_point ProbeSchedule::nextDue(Clock::time_point now) const {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& item : entries_) {
        const Entry& entry = item.second;
        Clock::time_point at = Clock::time_point::max();
        if (entry.stage == Stage::knocking && !entry.looked) {
            at = KnockTicks::lookFor(entry.knockedAt);
        } else if (entry.stage == Stage::due && !entry.rechecking) {
            at = entry.nextTry;
        }
        // One overdue is taken at the next look anyway.
        if (at > now) next = std::min(next, at);
    }
    return next;
}

bool ProbeSchedule::knocked(const Key& key, Knock result, Clock::time_point now) {
    Entry& entry = entries_[key];
    const bool refusedBefore = entry.refusedBefore;
    entry.refusedBefore = false;
    switch (result) {
    case Knock::answered: {
        const bool late = entry.stage == Stage::knocking && now - entry.knockedAt > kPromptAnswer;
        const bool rechecked = entry.rechecking;
        entry.rechecking = false;
        if (late && !rechecked) {
            // Silent a while (a slow start, a stopped process that went on),
            // or always slow: asked once more, at once, before it costs a probe.
            entry.rechecking = true;
            entry.stage = Stage::due;
            entry.nextTry = now;
            break;
        }
        if (late) {
            // It answers, but only ever too late for a probe's requests.
            failed(key, now);
            break;
        }
        entry.prompt = !rechecked;
        entry.stage = Stage::answered;
        entry.answeredAt = now;
        break;
    }
    case Knock::waiting:
    case Knock::taken:
        if (entry.stage != Stage::knocking) {
            entry.knockedAt = now;
            entry.looked = false;
            entry.stage = Stage::knocking;
        } else if (now >= KnockTicks::lookFor(entry.knockedAt)) {
            // Read and not answered: an instrument that dropped the question
            // while it started is asked anew. Unread: it answers when it
            // reads it (a stopped process that goes on).
            if (result == Knock::taken) askAgain(entry, entry.knockedAt);
            entry.looked = true;
        }
        break;
    case Knock::busy:
    case Knock::closed:
    case Knock::stranger:
        // A stopped instrument, one that ended the connection, or no
        // instrument (for now): asked again, without a word.
        askAgain(entry, entry.stage == Stage::knocking ? entry.knockedAt : now);
        break;
    case Knock::refused:
        // Twice, a look apart: nobody listens there (a socket that was
        // about to listen had that long to do so).
        if (refusedBefore) {
            entry.stage = Stage::refused;
            entry.rechecking = false;
        } else {
            askAgain(entry, now);
            entry.refusedBefore = true;
        }
        break;
    case Knock::unknown:
        entry.stage = Stage::due;
        break;
    }
    return entry.stage == Stage::knocking;
}

std::vector<ProbeSchedule::Key> ProbeSchedule::knocking() const {
    std::vector<std::pair<Clock::time_point, Key>> waiting;
    for (const auto& entry : entries_)
        if (entry.second.stage == Stage::knocking) waiting.emplace_back(entry.second.knockedAt, entry.first);
    std::vector<Key> keys;
    appendInOrder(waiting, keys);
    return keys;
}

bool ProbeSchedule::evictable(bool newcomer, Clock::time_point now, Key& key) const {
    const Entry* oldest = nullptr;
    for (const auto& entry : entries_) {
        if (entry.second.stage != Stage::knocking) continue;
        if (!oldest || entry.second.knockedAt < oldest->knockedAt) {
            oldest = &entry.second;
            key = entry.first;
        }
    }
    return oldest && (newcomer || now - oldest->knockedAt >= kLongestPause);
}

ProbeSchedule::Due ProbeSchedule::toProbe(const std::vector<Key>& candidates) const {
    Due due;
    std::vector<std::pair<Clock::time_point, Key>> waited;
    for (const Key& key : candidates) {
        const auto found = entries_.find(key);
        if (found == entries_.end() || found->second.stage != Stage::answered) continue;
        const Entry& entry = found->second;
        if (entry.prompt && entry.failures == 0) {
            due.newcomers.push_back(key);
        } else {
            waited.emplace_back(entry.answeredAt, key);
        }
    }
    appendInOrder(waited, due.waited);
    return due;
}

void ProbeSchedule::started(const Key& key, bool known, bool waited) {
    Entry& entry = entries_[key];
    entry.stage = Stage::probing;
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
    entry.stage = Stage::due;
    entry.rechecking = false;
    ++entry.failures;
    entry.nextTry = now + pauseAfter(entry.failures);
}

void ProbeSchedule::gaveWay(const Key& key, Clock::time_point now) { askAgain(entries_[key], now); }

void ProbeSchedule::askAgain(Entry& entry, Clock::time_point knocked) {
    entry.stage = Stage::due;
    // A second knock that ended without an answer: the next late answer is
    // checked by a knock of its own again.
    entry.rechecking = false;
    entry.nextTry = KnockTicks::lookFor(knocked);
}

ProbeSchedule::Clock::duration ProbeSchedule::pauseAfter(unsigned failures) {
    Clock::duration pause = kFirstPause;
    for (unsigned i = 1; i < failures && pause < kLongestPause; ++i) pause *= 2;
    return std::min(pause, kLongestPause);
}

}  // namespace detail
}  // namespace tarnix
