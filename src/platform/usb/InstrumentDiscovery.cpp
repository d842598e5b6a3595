#include "platform/usb/InstrumentDiscovery.h"

#include <algorithm>
#include <utility>

namespace tarnix {
namespace platform {
namespace usb {

namespace {

using Clock = InstrumentDiscovery::Clock;

Clock::duration pauseAfter(unsigned lateAnswers) {
    Clock::duration pause = InstrumentDiscovery::kFirstPause;
    for (unsigned i = 1; i < lateAnswers && pause < InstrumentDiscovery::kLongestPause; ++i) pause *= 2;
    return std::min(pause, InstrumentDiscovery::kLongestPause);
}

}  // namespace

InstrumentDiscovery::InstrumentDiscovery(std::size_t maxKnocks) : maxKnocks_(std::max<std::size_t>(maxKnocks, 1)) {}

void InstrumentDiscovery::askAgainAtLook(Entry& entry, Clock::time_point knocked) {
    entry.stage = Stage::due;
    entry.newcomer = false;
    entry.nextTry = KnockTicks::lookFor(knocked);
}

void InstrumentDiscovery::missed(Entry& entry, Clock::time_point knocked) {
    askAgainAtLook(entry, knocked);
    // Again and again no instrument: every other tick, which halves what
    // thousands of such sockets cost and still finds one that starts to
    // answer within two ticks. Counted from the tick of the knock, not from
    // its look, which comes later for a knock made late in its tick: the
    // turns stay on the ticks, two ticks apart.
    if (entry.misses++ > 0) entry.nextTry = KnockTicks::tickOf(knocked) + 2 * kLookEvery;
}

std::vector<InstrumentDiscovery::Key> InstrumentDiscovery::instruments(const std::set<Key>& present,
                                                                       Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Gone from the folder: forgotten, its knock ended.
    std::set<Key> gone;
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        if (present.count(entry->first)) {
            ++entry;
            continue;
        }
        if (entry->second.stage == Stage::knocking) --knocking_;
        gone.insert(entry->first);
        entry = entries_.erase(entry);
    }
    for (const Key& key : gone) knocks_.forget(key);
    for (const Key& key : present) entries_.emplace(key, Entry{});

    knocks_.collect();
    for (auto& item : entries_)
        if (item.second.stage == Stage::knocking) hear(item.first, item.second, now);
    // The knocks that may give way, the one that waited longest first.
    givingWay_.clear();
    for (const auto& item : entries_)
        if (item.second.stage == Stage::knocking && item.second.knockedAt < now)
            givingWay_.emplace_back(item.second.knockedAt, item.first);
    std::sort(givingWay_.begin(), givingWay_.end());
    givingWayAt_ = 0;

    // Newcomers first (also one knocked again after a late answer), then
    // those due longest first, as many as the tick has left.
    std::vector<Key> newcomers;
    std::vector<std::pair<Clock::time_point, Key>> due;
    for (const auto& item : entries_) {
        const Entry& entry = item.second;
        if (entry.stage != Stage::due) continue;
        if (entry.newcomer)
            newcomers.push_back(item.first);
        else if (entry.nextTry <= now)
            due.emplace_back(entry.nextTry, item.first);
    }
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const Clock::time_point tick = KnockTicks::tickOf(now);
    if (tick != retryTick_) {
        retryTick_ = tick;
        retries_ = 0;
    }
    fresh_.clear();
    bool descriptors = true;
    // Those that find no room stay newcomers, for the next look.
    for (const Key& key : newcomers) {
        if (!descriptors || !roomForKnock(true, now)) break;
        descriptors = knock(key, entries_.at(key), now);
        if (entries_.at(key).stage == Stage::knocking) fresh_.push_back(key);
    }
    for (const auto& item : due) {
        if (!descriptors || retries_ >= kMaxRetriesPerTick || !roomForKnock(false, now)) break;
        ++retries_;
        descriptors = knock(item.second, entries_.at(item.second), now);
    }
    // An instrument answers within milliseconds.
    if (!fresh_.empty() && knocks_.waitForAnswers(fresh_, Clock::now() + kNewcomerWait)) {
        for (const Key& key : fresh_) {
            Entry& entry = entries_.at(key);
            if (entry.stage == Stage::knocking) hear(key, entry, now);
        }
    }

    std::vector<Key> found;
    // A retry this look left due (the tick's retries used up, or no knock
    // free for it) waits for the next tick, or for the look of a knock that
    // may give it room (which that knock asks for): any other look sooner
    // finds the same.
    const Clock::time_point nextTick = KnockTicks::tickOf(now) + kLookEvery;
    Clock::time_point next = Clock::time_point::max();
    for (const auto& item : entries_) {
        const Entry& entry = item.second;
        if (entry.stage == Stage::instrument) found.push_back(item.first);
        next = std::min(next, lookOf(entry, nextTick));
    }
    nextLook_.store(next);
    return found;
}

Clock::time_point InstrumentDiscovery::lookOf(const Entry& entry, Clock::time_point nextTick) {
    if (entry.stage == Stage::knocking && !entry.looked) return KnockTicks::lookFor(entry.knockedAt);
    // A newcomer left without a knock gets one at the next look, when the
    // knocks made at this one may give way to it.
    if (entry.stage == Stage::due) return entry.newcomer ? Clock::time_point::min() : std::max(entry.nextTry, nextTick);
    return Clock::time_point::max();
}

void InstrumentDiscovery::hear(const Key& key, Entry& entry, Clock::time_point now) {
    // Whether its question was read is asked at its look only.
    const Knock result = knocks_.heard(key, !entry.looked && now >= KnockTicks::lookFor(entry.knockedAt));
    switch (result) {
    case Knock::waiting:
    case Knock::taken:
        if (now < KnockTicks::lookFor(entry.knockedAt) || entry.looked) return;
        if (result == Knock::waiting) {
            // Unread: it answers once it reads (a stopped process that goes on).
            entry.looked = true;
            return;
        }
        // Read and not answered: one that dropped the question while it
        // started is asked anew.
        knocks_.forget(key);
        --knocking_;
        missed(entry, entry.knockedAt);
        return;
    case Knock::answered:
        --knocking_;
        if (now - entry.knockedAt <= kPromptAnswer) {
            entry.stage = Stage::instrument;
            entry.answeredAt = now;
            entry.lateAnswers = 0;
            entry.misses = 0;
            entry.told = false;
            return;
        }
        // Silent a while (a slow start, a stopped process that went on), or
        // always slow: asked again at once; late every time, after a pause.
        ++entry.lateAnswers;
        entry.stage = Stage::due;
        entry.newcomer = entry.lateAnswers == 1;
        entry.nextTry = now + pauseAfter(entry.lateAnswers - 1);
        return;
    default:
        --knocking_;
        missed(entry, entry.knockedAt);
        return;
    }
}

bool InstrumentDiscovery::knock(const Key& key, Entry& entry, Clock::time_point now) {
    const Knock result = knocks_.knock(key.first, key.second);
    const bool firstTry = entry.newcomer;
    entry.newcomer = false;
    switch (result) {
    case Knock::waiting:
    case Knock::taken:
        entry.stage = Stage::knocking;
        entry.knockedAt = now;
        entry.looked = false;
        ++knocking_;
        return true;
    case Knock::unknown:
        // Asked again once the process has a descriptor for it.
        entry.stage = Stage::due;
        entry.newcomer = firstTry;
        entry.nextTry = now;
        return false;
    case Knock::refused:
        if (entry.refusedBefore) {
            // Twice, a look apart: nobody listens at this plug-in.
            entry.stage = Stage::dead;
            return true;
        }
        entry.refusedBefore = true;
        missed(entry, now);
        return true;
    default:
        entry.refusedBefore = false;
        missed(entry, now);
        return true;
    }
}

bool InstrumentDiscovery::roomForKnock(bool newcomer, Clock::time_point now) {
    if (knocking_ < maxKnocks_) return true;
    // The knock that waited longest gives way: to a newcomer always (but
    // never one made at this look), to a retry once its look has come and
    // gone with its question unread.
    std::map<Key, Entry>::iterator oldest = entries_.end();
    for (; givingWayAt_ < givingWay_.size() && oldest == entries_.end(); ++givingWayAt_) {
        const auto item = entries_.find(givingWay_[givingWayAt_].second);
        if (item != entries_.end() && item->second.stage == Stage::knocking &&
            item->second.knockedAt == givingWay_[givingWayAt_].first)
            oldest = item;
    }
    if (oldest == entries_.end()) return false;
    if (!newcomer && (!oldest->second.looked || now < KnockTicks::lookFor(oldest->second.knockedAt) + kLookEvery)) {
        --givingWayAt_;  // it may give way to a newcomer of a later look
        return false;
    }
    knocks_.forget(oldest->first);
    --knocking_;
    askAgainAtLook(oldest->second, now);
    return true;
}

void InstrumentDiscovery::refused(const Key& key, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end() || found->second.stage != Stage::instrument) return;
    found->second.refusedBefore = true;
    askAgainAtLook(found->second, now);
    if (found->second.nextTry < nextLook_.load()) nextLook_.store(found->second.nextTry);
}

bool InstrumentDiscovery::takeFreshAnswer(const Key& key, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end() || found->second.stage != Stage::instrument || found->second.told) return false;
    found->second.told = true;
    return now - found->second.answeredAt <= kPromptAnswer;
}

bool InstrumentDiscovery::waitForNewcomers(Clock::time_point until) {
    std::vector<Key> fresh;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fresh = fresh_;
    }
    return !fresh.empty() && knocks_.waitForAnswers(fresh, until);
}

Clock::time_point InstrumentDiscovery::nextLook() const { return nextLook_.load(); }

std::size_t InstrumentDiscovery::knocksWaiting() const { return knocking_.load(); }

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
