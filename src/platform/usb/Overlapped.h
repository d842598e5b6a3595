#pragma once
#include "platform/usb/Event.h"
#include "platform/usb/UsbErrors.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace tarnix {
namespace platform {
namespace usb {

// The record of one asynchronous transfer or request. The starter resets it and
// names the event to signal; the back-end completes it, possibly on another
// thread: first the byte count, then the status (release), then the event. A
// reader that sees a status other than kStatusPending may use the bytes.
// Back-ends hold the record and its event by shared reference until they have
// completed it, so the starter may drop its own references at any time.
//
// A starter may also name a completion routine: it runs on the thread that
// completes the transfer (the back-end's), once the record says that the
// transfer has ended, so that a starter waiting for the record to start its
// next transfer does not wait for the routine's work. It must not wait for
// the starter, who may have reused the record by then.
struct Overlapped {
    using Routine = std::function<void(uint32_t error, uint32_t transferred)>;

    std::atomic<uint32_t> internal{0};      // kStatusPending while running, else the result code
    std::atomic<uint32_t> internalHigh{0};  // bytes transferred
    uint32_t offset = 0;
    uint32_t offsetHigh = 0;
    std::shared_ptr<Event> event;
    // Set by the starter before the transfer starts; run once by complete().
    Routine routine;

    void reset(std::shared_ptr<Event> signal) {
        internal.store(kStatusPending, std::memory_order_relaxed);
        internalHigh.store(0, std::memory_order_relaxed);
        offset = 0;
        offsetHigh = 0;
        event = std::move(signal);
        routine = nullptr;
    }
    bool pending() const { return internal.load(std::memory_order_acquire) == kStatusPending; }
    uint32_t status() const { return internal.load(std::memory_order_acquire); }
    uint32_t bytes() const { return internalHigh.load(std::memory_order_acquire); }

    // Called by the back-end exactly once per started transfer.
    void complete(uint32_t error, uint32_t transferred) {
        std::shared_ptr<Event> signal = event;
        // Taken out first: once the status says so, the starter may reset
        // the record for its next transfer.
        Routine run;
        run.swap(routine);
        internalHigh.store(transferred, std::memory_order_relaxed);
        internal.store(error, std::memory_order_release);
        if (signal) signal->set();
        if (run) run(error, transferred);
    }
};

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
