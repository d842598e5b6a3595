#pragma once
#include "link/DeviceProbes.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <vector>

namespace tarnix {
namespace detail {

// When the device list probes the instruments that no device object uses (its
// candidates), so that whatever the instrument folder holds, the probes cost
// a bounded number of threads and connections:
// - a newcomer (a candidate since this look: just plugged in, or let go by
//   its device object) is probed at once;
// - a candidate left over from an earlier look (no probe was free for it) is
//   probed next, the one that became a candidate last first;
// - one whose probe failed, or that did not take a connection, is probed
//   again after a pause that doubles from kFirstPause to kLongestPause, the
//   one due longest first;
// - a socket made anew is another plug-in (another key) and starts afresh;
// - at most kMaxProbesAtOnce probes run at once, of which those of
//   candidates that waited (left over or retried) take at most
//   kMaxWaitedAtOnce, so that the rest is kept for newcomers: an instrument
//   plugged in beside many that never answer is not queued behind them.
// Used by the device list only, under the device group's lock.
class ProbeSchedule {
public:
    using Clock = std::chrono::steady_clock;
    using Key = DeviceProbes::Key;

    static constexpr std::size_t kMaxProbesAtOnce = 16;
    static constexpr std::size_t kMaxWaitedAtOnce = 12;
    static constexpr Clock::duration kFirstPause = std::chrono::seconds(1);
    static constexpr Clock::duration kLongestPause = std::chrono::seconds(30);

    // The candidates that may be probed now, in the order to try them.
    struct Due {
        std::vector<Key> newcomers;
        std::vector<Key> waited;
    };

    // Forgets the plug-ins that are not present any more.
    void keepOnly(const std::set<Key>& present);
    // Of `candidates` (plug-ins neither in use nor being probed), those that
    // may be probed at `now`. A plug-in not seen here before is a newcomer.
    Due due(const std::vector<Key>& candidates, Clock::time_point now);
    // A probe of the plug-in began; `known`: of one that a device object had
    // let go; `waited`: of one of Due::waited.
    void started(const Key& key, bool known, bool waited);
    // Whether the last probe of the plug-in was of one that a device object had let go.
    bool startedKnown(const Key& key) const;
    // Whether the last probe of the plug-in takes a share of kMaxWaitedAtOnce.
    bool startedWaited(const Key& key) const;
    // The plug-in's probe failed, or it took no connection, at `now`: it waits
    // a pause twice as long as the one before.
    void failed(const Key& key, Clock::time_point now);
    // The plug-in's probe found a usable instrument: forgotten, so that it is
    // a newcomer once its device object lets it go.
    void found(const Key& key) { entries_.erase(key); }
    // The pause after the given number of failures in a row (at least 1).
    static Clock::duration pauseAfter(unsigned failures);

private:
    struct Entry {
        Clock::time_point since;    // a candidate from then on
        unsigned failures = 0;      // in a row
        Clock::time_point nextTry;  // while failures > 0
        bool known = false;
        bool waited = false;
    };

    std::map<Key, Entry> entries_;
};

}  // namespace detail
}  // namespace tarnix
