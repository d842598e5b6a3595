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
class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // Whether the descriptor could be made, and why not (errno of the call).
    bool valid() const;
    int failure() const { return failure_; }
    int fd() const;
    void notify();
    // Clears every pending notification.
    void drain();
    // Gives the descriptor back; notifications from then on do nothing. Safe
    // while other threads notify: none of them writes to a number that the
    // system has handed out anew.
    void close();

private:
    mutable std::mutex mutex_;
    int fd_;
    // A notification was written and not drained yet.
    std::atomic<bool> pending_{false};
    int failure_ = 0;
};

}  // namespace platform
}  // namespace tarnix
