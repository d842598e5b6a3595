#pragma once
#include "platform/usb/InstrumentKnocks.h"
#include "platform/usb/KnockTicks.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace tarnix {
namespace platform {
namespace usb {

// Which sockets of the instrument folder are instruments: what a bus does
// when a device is attached and answers its enumeration, so that the
// enumeration the device list walks holds instruments only, however many
// other sockets the folder holds (stale files of killed simulators, other
// programs' sockets, hung ones).
//
// A socket is an instrument from the moment it answers a knock (its versions
// asked, InstrumentKnocks) with the header of an instrument's answer within
// kPromptAnswer, and stays one while its plug-in stands, used or not, hung or
// not, until a connection to it is refused (nobody listens: it was killed).
// The others are asked on this schedule, so that an instrument is found
// within a tick or two of its first answer beside thousands that never
// answer, at a bounded cost:
// - a plug-in not seen before is knocked at once;
// - a knock is looked at on the tick (a whole second of the clock) after it
//   was made, once it has waited kLookAfter: the looks of the knocks fall on
//   the ticks, but for those of a look that came late in its tick (the server
//   thread waits while the machine is busy), which are looked at kLookAfter
//   after it rather than a tick later, so that they hold no place through
//   the retries of the next tick;
// - one whose question waits unread (a stopped process, one that starts)
//   keeps its connection and is found as soon as it answers;
// - one that read the question and kept silent (the question may have been
//   dropped while it started), answered with bytes that are no instrument's,
//   ended the connection, had its accept queue full or refused once, is
//   knocked again on a new connection at that look (once it has missed
//   before, every other tick, counted from the tick of its knock, however
//   late in that tick the knock was made), at most kMaxRetriesPerTick within
//   a tick, those due longest first;
// - one that answered late is knocked again at once; late again, it is
//   knocked after a pause that doubles from kFirstPause to kLongestPause (it
//   answers, but too slowly to be used);
// - one that refused twice, a look apart, is not asked again: a socket made
//   anew at its path is another plug-in;
// - at most maxKnocks knocks wait at once: a newcomer takes the place of the
//   knock that waited longest, a retry that of one that has waited through
//   its look.
//
// Thread-safe; its lock is taken before the knocks' and no other.
class InstrumentDiscovery {
public:
    using Clock = std::chrono::steady_clock;
    using Key = InstrumentKnocks::Key;

    static constexpr std::size_t kMaxRetriesPerTick = 2048;
    // How long a look waits for the plug-ins it saw for the first time to
    // answer, so that an instrument just plugged in is listed by that look
    // (one that answers later is listed by the look its answer brings).
    static constexpr Clock::duration kNewcomerWait = std::chrono::milliseconds(25);
    static constexpr Clock::duration kPromptAnswer = std::chrono::seconds(1);
    static constexpr Clock::duration kLookEvery = KnockTicks::kLookEvery;
    static constexpr Clock::duration kLookAfter = KnockTicks::kLookAfter;
    static constexpr Clock::duration kFirstPause = std::chrono::seconds(1);
    static constexpr Clock::duration kLongestPause = std::chrono::seconds(30);

    explicit InstrumentDiscovery(std::size_t maxKnocks);

    // Of the sockets `present` now, the instruments, in path order; asks
    // those whose turn it is (waiting at most kNewcomerWait for newcomers).
    std::vector<Key> instruments(const std::set<Key>& present, Clock::time_point now);
    // Nobody listens at an instrument's plug-in any more (a connection to it
    // was refused): it is asked again, as any socket.
    void refused(const Key& key, Clock::time_point now);
    // Whether the plug-in became an instrument within kPromptAnswer of `now`
    // and nobody was told since: its answer is as good as a knock's.
    bool takeFreshAnswer(const Key& key, Clock::time_point now);
    // Readable while an answer waits to be taken; -1 without a way to wait.
    int fd() const { return knocks_.fd(); }
    // Takes the answers that came; true when an instrument's did.
    bool collect() { return knocks_.collect(); }
    // Waits until `until` for the knocks made by the last look at plug-ins
    // not seen before; true when one was answered by an instrument.
    bool waitForNewcomers(Clock::time_point until);
    // When a knock is to be looked at or a plug-in asked again;
    // Clock::time_point::max() when none is.
    Clock::time_point nextLook() const;
    // How many knocks wait now, each holding a descriptor.
    std::size_t knocksWaiting() const;

private:
    enum class Stage { due, knocking, instrument, dead };
    struct Entry {
        Stage stage = Stage::due;
        Clock::time_point nextTry;    // while due
        Clock::time_point knockedAt;  // while knocking
        Clock::time_point answeredAt; // once an instrument
        unsigned lateAnswers = 0;     // in a row
        unsigned misses = 0;          // knocks that found no instrument, since it was one
        bool newcomer = true;         // not knocked yet, or knocked again after a late answer
        bool looked = false;          // its knock was looked at, the question unread
        bool refusedBefore = false;
        bool told = false;            // its answer was taken as a knock's
    };

    // What came of a waiting knock; needs mutex_.
    void hear(const Key& key, Entry& entry, Clock::time_point now);
    // Knocks; false when the process has no descriptor left. Needs mutex_.
    bool knock(const Key& key, Entry& entry, Clock::time_point now);
    // Makes room for one more knock: false when none may give way. Needs mutex_.
    bool roomForKnock(bool newcomer, Clock::time_point now);
    static void askAgainAtLook(Entry& entry, Clock::time_point knocked);
    // The knock found no instrument: asked again at its look, or two ticks
    // after the tick of the knock when it missed before.
    static void missed(Entry& entry, Clock::time_point knocked);
    // When the entry is to be looked at or asked again, the next tick at
    // the soonest for a retry that is due.
    static Clock::time_point lookOf(const Entry& entry, Clock::time_point nextTick);

    const std::size_t maxKnocks_;
    mutable std::mutex mutex_;
    std::map<Key, Entry> entries_;
    std::atomic<std::size_t> knocking_{0};
    std::vector<Key> fresh_;
    // Of the last look: the knocks that may give way, the one that waited
    // longest first, and how far they have.
    std::vector<std::pair<Clock::time_point, Key>> givingWay_;
    std::size_t givingWayAt_ = 0;
    // As of the last look (and refusals since).
    std::atomic<Clock::time_point> nextLook_{Clock::time_point::max()};
    Clock::time_point retryTick_;
    std::size_t retries_ = 0;
    InstrumentKnocks knocks_;
};

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
