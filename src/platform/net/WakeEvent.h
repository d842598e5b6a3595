#pragma once
#include <atomic>
#include <mutex>

namespace tarnix {
namespace platform {

// A descriptor that another thread makes readable to end a poll early
// (pollSocket's wake descriptor). Notifications add up until drained; one
// that comes while an earlier one is not drained yet writes nothing (the
// descriptor is readable already), so a thread that hands another many
// things in a row pays one system call, not one each.
//
// The descriptor belongs to the thread that waits on it (its owner): only it
// drains and closes, never both at once. A notifier holds the lock that keeps
// close from handing the number back while it writes; the owner, woken by
// that write, drains without taking it, so it never sleeps on the lock of the
// thread that woke it.
//
// The owner's look (beginLook .. endLook) and a notification meet as two
// flags, each side setting its own before reading the other's: either the
// notifier sees the look and writes nothing, or the owner, ending its look,
// sees the notification; never neither.
class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // Whether the descriptor could be made, and why not (errno of the call).
    bool valid() const;
    int failure() const { return failure_; }
    int fd() const { return fd_.load(std::memory_order_acquire); }
    // Any thread.
    void notify();
    // The owner: clears every pending notification.
    void drain();

    // The owner looks for a notification without sleeping: while it looks,
    // a notification only sets the flag that pending() reads (no system
    // call, and nobody to wake).
    void beginLook() { looking_.store(true); }
    bool pending() const { return pending_.load(std::memory_order_acquire); }
    // Ends the look; true when a notification came, which drainLooked() then
    // clears (it reads the descriptor only if a notification was written).
    bool endLook() {
        looking_.store(false);
        return pending_.load();
    }
    void drainLooked();
    // The owner: gives the descriptor back; notifications from then on do
    // nothing. Safe while other threads notify: none of them writes to a
    // number that the system has handed out anew.
    void close();

private:
    // Held by a notifier's write and by close.
    std::mutex mutex_;
    std::atomic<int> fd_;
    // A notification came and was not drained yet.
    std::atomic<bool> pending_{false};
    // The owner looks at pending_ instead of sleeping on the descriptor.
    std::atomic<bool> looking_{false};
    // A notification was written to the descriptor and not drained yet.
    std::atomic<bool> written_{false};
    int failure_ = 0;
};

}  // namespace platform
}  // namespace tarnix
