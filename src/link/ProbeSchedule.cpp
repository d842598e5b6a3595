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
            entries_[key].since = now;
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
        } else if (entry.failures == 0) {
            // One not knocked yet (no knock was free for it) is due since it came.
            waited.emplace_back(entry.since, key);
        } else if (entry.nextTry <= now) {
            waited.emplace_back(entry.nextTry, key);
        }
    }
    due.newcomers.insert(due.newcomers.end(), newcomers.begin(), newcomers.end());
    appendInOrder(waited, due.waited);
    return due;
}

ProbeSchedule::Clock::time_point ProbeSchedule::nextDue(Clock::time_point now) const {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& item : entries_) {
        const Entry& entry = item.second;
        Clock::time_point at = Clock::time_point::max();
        if (entry.stage == Stage::knocking && entry.questionRead) {
            at = std::max(entry.knockedAt + kPromptAnswer, entry.readSeen + kAnswerAfterReading);
        } else if (entry.stage == Stage::knocking && !entry.lookedLate) {
            // Looked at once its question may have been read, so that a
            // question dropped is given up when the answer is late.
            const Clock::time_point read = entry.knockedAt + kAnswerAfterReading;
            at = read > now ? read : entry.knockedAt + kPromptAnswer;
        } else if (entry.stage == Stage::due && entry.failures > 0) {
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
        if (entry.stage != Stage::knocking) {
            entry.knockedAt = now;
            entry.lookedLate = false;
            entry.questionRead = false;
        } else if (now - entry.knockedAt >= kPromptAnswer) {
            // Its question waits unread: it answers when it reads it.
            entry.lookedLate = true;
        }
        entry.stage = Stage::knocking;
        break;
    case Knock::taken:
        // Read and not answered at once: an instrument that dropped it is
        // asked anew, one that never answers costs a knock per pause.
        if (entry.stage != Stage::knocking) {
            failed(key, now);
            break;
        }
        if (!entry.questionRead) {
            entry.questionRead = true;
            entry.readSeen = now;
        }
        if (now - entry.knockedAt < kPromptAnswer || now - entry.readSeen < kAnswerAfterReading) break;
        failed(key, now);
        break;
    case Knock::busy:
    case Knock::closed:
    case Knock::stranger:
        // A stopped instrument, one that ended the connection, or no
        // instrument: asked again after a pause, as one that failed its
        // probe, but without a word.
        failed(key, now);
        break;
    case Knock::refused:
        // Twice, a pause apart: nobody listens there (a socket that was
        // about to listen had its pause to do so).
        if (refusedBefore) {
            entry.stage = Stage::refused;
            entry.rechecking = false;
        } else {
            failed(key, now);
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
    // A second knock that ended without an answer: the next late answer is
    // checked by a knock of its own again.
    entry.rechecking = false;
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
