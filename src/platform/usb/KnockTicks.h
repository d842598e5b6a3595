#pragma once
#include <algorithm>
#include <chrono>

namespace tarnix {
namespace platform {
namespace usb {

// The clock of the knocks at the folder's sockets: they are looked at and made
// again on its ticks (whole seconds), so that hundreds of them cost one look a
// tick, not one each.
struct KnockTicks {
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration kLookEvery = std::chrono::seconds(1);
    // The least time a knock is given before its look: an instrument reads
    // and answers a question within milliseconds.
    static constexpr Clock::duration kLookAfter = std::chrono::milliseconds(500);

    // The last tick at or before `time`.
    static Clock::time_point tickOf(Clock::time_point time) {
        return Clock::time_point(time.time_since_epoch() / kLookEvery * kLookEvery);
    }
    // When a knock made at `knocked` is looked at: on the tick after it, once
    // it has waited kLookAfter. Not on the tick after next for a knock made
    // late in its tick (the looking thread waits while the machine is busy):
    // waiting through the next tick, it would keep a retry due then from its
    // place.
    static Clock::time_point lookFor(Clock::time_point knocked) {
        return std::max(tickOf(knocked) + kLookEvery, knocked + kLookAfter);
    }
};

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
