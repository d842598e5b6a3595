#pragma once
#include "link/DeviceProbes.h"
#include "platform/usb/KnockTicks.h"
#include "platform/usb/UsbBackend.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <vector>

namespace tarnix {
namespace detail {

// When the device list asks the instruments that no device object uses (its
// candidates) whether they answer (a knock, Backend::knock), and when it
// probes them, so that an instrument is served within a few seconds of its
// first answer, whatever it did before, while those that never answer cost
// little:
// - a newcomer (a candidate since this look: just plugged in, made anew, or
//   let go by its device object) is knocked at once;
// - a knock is looked at on the whole second of the clock (a tick,
//   kLookEvery) after it was made, once it has waited kLookAfter
//   (KnockTicks::lookFor): the looks of all knocks fall on the same ticks,
//   but for those made late in a tick, so that hundreds of them cost one look
//   a tick, not one each;
// - a knock whose question waits unread at its look costs no thread and no
//   further connection: the candidate is probed as soon as it answers,
//   however long it was silent (a slow start, a stopped process that goes
//   on), once a second knock, made at once, finds that it now answers within
//   kPromptAnswer;
// - one that found no instrument (it read the question and has not answered
//   by its look: the question may have been dropped while the instrument
//   started; it answered with bytes that are no instrument's answer; it ended
//   the connection without a word; its accept queue was full; it refused the
//   connection once) is knocked again on a new connection at the look of
//   that knock (one told at once: at the look of a knock made then); at
//   most kMaxRetriesPerTick within one tick (whatever updates clients ask
//   for), those due longest first, so that hundreds of sockets that never
//   answer cost a bounded number of connections a second: each is asked
//   again every tick, every other tick while there are up to twice as many,
//   so that an instrument that starts to answer is found within two ticks
//   beside hundreds that never do;
// - one that answered is probed, at most kMaxProbesAtOnce at once, of which
//   those that did not answer at once or failed before take at most
//   kMaxWaitedAtOnce, so that an instrument plugged in beside many slow ones
//   finds a probe free;
// - one whose probe failed, or that answered late twice in a row (too slow
//   for a probe's requests), is knocked again after a pause that doubles
//   from kFirstPause to kLongestPause: it answers, but not usably, and each
//   try costs a thread or a long-held connection;
// - one that refused the connection twice, a look apart, is not asked
//   again: nobody listens at that plug-in, and a socket made anew is another
//   plug-in (another key), which starts afresh;
// - at most maxKnocks knocks wait at once; a newcomer, and the second knock
//   of one that just answered late, take the place of the knock that waited
//   longest, a retry that of one that waited at least kLongestPause (the
//   list does so through evictable()).
// Used by the device list only, under the device group's lock.
class ProbeSchedule {
public:
    using Clock = std::chrono::steady_clock;
    using Key = DeviceProbes::Key;
    using Knock = platform::usb::Knock;

    static constexpr std::size_t kMaxProbesAtOnce = 8;
    static constexpr std::size_t kMaxWaitedAtOnce = 6;
    static constexpr std::size_t kMaxRetriesPerTick = 256;
    static constexpr Clock::duration kFirstPause = std::chrono::seconds(1);
    static constexpr Clock::duration kLongestPause = std::chrono::seconds(30);
    // An answer within this time of its knock is a prompt one.
    static constexpr Clock::duration kPromptAnswer = std::chrono::seconds(1);
    using KnockTicks = platform::usb::KnockTicks;
    static constexpr Clock::duration kLookEvery = KnockTicks::kLookEvery;
    static constexpr Clock::duration kLookAfter = KnockTicks::kLookAfter;

    // Candidates in the order to take them.
    struct Due {
        // To knock: the second knocks after late answers, then the plug-ins
        // not seen before. To probe: those that answered at once and never failed.
        std::vector<Key> newcomers;
        std::vector<Key> waited;
    };

    // Forgets the plug-ins that are not present any more.
    void keepOnly(const std::set<Key>& present);
    // Of `candidates` (plug-ins neither in use nor being probed), those to
    // knock at `now`: the second knocks of those that just answered late and
    // newcomers (a plug-in not seen here before), then those due again, the
    // one due longest first, as many as the tick of `now` has left of
    // kMaxRetriesPerTick. None that knocks, waits for its probe or refused.
    Due toKnock(const std::vector<Key>& candidates, Clock::time_point now);
    // What a knock, or a look at a knock that waited, came to at `now`;
    // whether the knock goes on waiting (the caller ends one given up).
    bool knocked(const Key& key, Knock result, Clock::time_point now);
    // The next moment after `now` at which a knock is to be looked at or a
    // plug-in is due again; Clock::time_point::max() when none is.
    Clock::time_point nextDue(Clock::time_point now) const;
    // The plug-ins whose knock waits for an answer, the longest waiting first.
    std::vector<Key> knocking() const;
    // The knock that waited longest, if a knock that is `newcomer`'s (or
    // not) may take its place at `now`.
    bool evictable(bool newcomer, Clock::time_point now, Key& key) const;
    // Of `candidates`, those that answered and wait for a probe, in the
    // order to probe them: newcomers (answered at once and never failed)
    // first, then the others, the one that answered first first.
    Due toProbe(const std::vector<Key>& candidates) const;
    // A probe of the plug-in began; `known`: of one that a device object had
    // let go; `waited`: of one of Due::waited.
    void started(const Key& key, bool known, bool waited);
    // Whether the last probe of the plug-in was of one that a device object had let go.
    bool startedKnown(const Key& key) const;
    // Whether the last probe of the plug-in takes a share of kMaxWaitedAtOnce.
    bool startedWaited(const Key& key) const;
    // The plug-in's probe failed (or it answered late twice) at `now`: it
    // waits a pause twice as long as the one before.
    void failed(const Key& key, Clock::time_point now);
    // The plug-in's knock gave way to another at `now`: it is knocked again
    // at the look a knock made now would have.
    void gaveWay(const Key& key, Clock::time_point now);
    // The plug-in's probe found a usable instrument: forgotten, so that it is
    // a newcomer once its device object lets it go.
    void found(const Key& key) { entries_.erase(key); }
    // The pause after the given number of failures in a row (at least 1).
    static Clock::duration pauseAfter(unsigned failures);

private:
    enum class Stage { due, knocking, answered, probing, refused };
    struct Entry {
        Stage stage = Stage::due;
        unsigned failures = 0;       // failed probes and late answers, in a row
        Clock::time_point nextTry;   // while due: when it is to be knocked
        Clock::time_point knockedAt; // while knocking
        Clock::time_point answeredAt;
        bool prompt = false;         // answered within kPromptAnswer of its knock
        bool refusedBefore = false;  // the last knock was refused
        bool rechecking = false;     // knocked again after a late answer
        bool looked = false;         // its knock was looked at, its question unread
        bool known = false;
        bool waited = false;
    };

    // The knock found no instrument: made anew at the look of a knock made
    // at `knocked`.
    static void askAgain(Entry& entry, Clock::time_point knocked);

    std::map<Key, Entry> entries_;
    // The tick the retries handed out were counted in, and their number.
    Clock::time_point retryTick_;
    std::size_t retries_ = 0;
};

}  // namespace detail
}  // namespace tarnix
