#pragma once
#include "link/DeviceProbes.h"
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
// probes them, so that an instrument is served as soon as it answers while
// those that never do cost next to nothing:
// - a newcomer (a candidate since this look: just plugged in, made anew, or
//   let go by its device object) is knocked at once;
// - a knock whose question waits unread costs no thread and no further
//   connection: the candidate is probed as soon as it answers, however long
//   it was silent (a slow start, a stopped process that goes on), once a
//   second knock, made at once, finds that it now answers within
//   kPromptAnswer (one that answers only ever late fails without a probe);
// - a knock whose question was read and not answered within kPromptAnswer,
//   nor within kAnswerAfterReading of a look that found it read, is given up:
//   the question may have been dropped (taken while the instrument started),
//   so it is asked again on a new connection after a pause;
// - one that answered is probed, at most kMaxProbesAtOnce at once, of which
//   those that did not answer at once or failed before take at most
//   kMaxWaitedAtOnce, so that an instrument plugged in beside many slow ones
//   finds a probe free;
// - one whose probe failed, whose accept queue was full, that ended the
//   knock's connection without a word, answered with bytes that are no
//   instrument's answer or took the question and kept silent, is knocked
//   again after a pause that doubles from kFirstPause to kLongestPause, the
//   one due longest first;
// - one that refused the connection twice, a pause apart, is not asked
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
    static constexpr Clock::duration kFirstPause = std::chrono::seconds(1);
    static constexpr Clock::duration kLongestPause = std::chrono::seconds(30);
    // An answer within this time of its knock is a prompt one.
    static constexpr Clock::duration kPromptAnswer = std::chrono::seconds(1);
    // An instrument answers a question it has read within this time, so that
    // a look that finds the question just read does not take an answer on its
    // way for silence.
    static constexpr Clock::duration kAnswerAfterReading = std::chrono::milliseconds(250);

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
    // one due longest first. None that knocks, waits for its probe or refused.
    Due toKnock(const std::vector<Key>& candidates, Clock::time_point now);
    // What a knock, or a look at a knock that waited, came to at `now`;
    // whether the knock goes on waiting (the caller ends one given up).
    bool knocked(const Key& key, Knock result, Clock::time_point now);
    // The next moment after `now` at which a knock is to be looked at (once
    // its question may have been read, once its answer is late) or a plug-in
    // is due again; Clock::time_point::max() when none is.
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
    // The plug-in's probe failed, its accept queue was full, or its knock
    // gave way, at `now`: it waits a pause twice as long as the one before.
    void failed(const Key& key, Clock::time_point now);
    // The plug-in's probe found a usable instrument: forgotten, so that it is
    // a newcomer once its device object lets it go.
    void found(const Key& key) { entries_.erase(key); }
    // The pause after the given number of failures in a row (at least 1).
    static Clock::duration pauseAfter(unsigned failures);

private:
    enum class Stage { due, knocking, answered, probing, refused };
    struct Entry {
        Clock::time_point since;     // a candidate from then on
        Stage stage = Stage::due;
        unsigned failures = 0;       // in a row
        Clock::time_point nextTry;   // while due and failures > 0
        Clock::time_point knockedAt; // while knocking
        Clock::time_point answeredAt;
        bool prompt = false;         // answered within kPromptAnswer of its knock
        bool refusedBefore = false;  // the last knock was refused
        bool rechecking = false;     // knocked again after a late answer
        bool lookedLate = false;     // its knock was looked at after kPromptAnswer, its question unread
        bool questionRead = false;   // a look found its knock's question read
        Clock::time_point readSeen;  // the first such look
        bool known = false;
        bool waited = false;
    };

    std::map<Key, Entry> entries_;
};

}  // namespace detail
}  // namespace tarnix
