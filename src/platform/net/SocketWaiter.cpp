/*
 * Keeps one epoll set for a socket and an optional wake descriptor, made in the constructor with
 * the socket registered for input only. wait changes the socket's interest through watch only when
 * it differs from the last one, restarts on EINTR against a fixed deadline, and turns the events
 * into a PollResult shaped like pollSocket's. If the set could not be made or the interest cannot
 * be changed, wait hands the call to pollSocket instead.
 */
#include "platform/net/SocketWaiter.h"

#include <cerrno>
#include <chrono>
#include <sys/epoll.h>
#include <unistd.h>

namespace tarnix {
namespace platform {

namespace {

// Tells the two descriptors apart in the events.
constexpr uint64_t kSocketTag = 1;
// epoll reports an entry's data rather than its descriptor, so these tags tell socket and wake
// events apart.
constexpr uint64_t kWakeTag = 2;

uint32_t socketEvents(bool wantRead, bool wantWrite) {
    return (wantRead ? uint32_t(EPOLLIN) : 0u) | (wantWrite ? uint32_t(EPOLLOUT) : 0u);
}

}  // namespace

SocketWaiter::SocketWaiter(SocketHandle fd, int wakeFd) : epoll_(::epoll_create1(EPOLL_CLOEXEC)), fd_(fd), wakeFd_(wakeFd) {
    if (epoll_ < 0) {
        failure_ = errno;
        return;
    }
    epoll_event socketEntry{};
    // Matches the watchingRead_/watchingWrite_ defaults, so a first wait for input alone needs no
    // epoll_ctl.
    socketEntry.events = socketEvents(true, false);
    socketEntry.data.u64 = kSocketTag;
    epoll_event wakeEntry{};
    wakeEntry.events = EPOLLIN;
    wakeEntry.data.u64 = kWakeTag;
    // If either registration fails the set is closed, valid() turns false and every wait falls
    // back to pollSocket.
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &socketEntry) != 0 ||
        (wakeFd_ >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &wakeEntry) != 0)) {
        failure_ = errno;
        ::close(epoll_);
        epoll_ = -1;
    }
}

SocketWaiter::~SocketWaiter() { close(); }

void SocketWaiter::close() {
    if (epoll_ >= 0) ::close(epoll_);
    epoll_ = -1;
}

bool SocketWaiter::watch(bool wantRead, bool wantWrite) {
    // The cached interest skips the system call when nothing changed.
    if (wantRead == watchingRead_ && wantWrite == watchingWrite_) return true;
    epoll_event entry{};
    entry.events = socketEvents(wantRead, wantWrite);
    entry.data.u64 = kSocketTag;
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd_, &entry) != 0) return false;
    // Updated only after a successful change, so the cache always matches what the set watches.
    watchingRead_ = wantRead;
    watchingWrite_ = wantWrite;
    return true;
}

PollResult SocketWaiter::wait(bool wantRead, bool wantWrite, int timeoutMs) {
    if (epoll_ < 0 || !watch(wantRead, wantWrite)) return pollSocket(fd_, wantWrite, timeoutMs, wakeFd_, wantRead);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Two slots suffice: at most two descriptors are registered.
    epoll_event events[2]{};
    int ready = 0;
    for (int remaining = timeoutMs;;) {
        ready = ::epoll_wait(epoll_, events, 2, remaining);
        if (ready >= 0 || errno != EINTR) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        remaining = left > 0 ? int(left) : 0;
    }
    PollResult result;
    if (ready < 0) {
        result.count = ready;
        return result;
    }
    for (int i = 0; i < ready; ++i) {
        const uint32_t got = events[i].events;
        if (events[i].data.u64 == kWakeTag) {
            result.woken = (got & EPOLLIN) != 0;
            continue;
        }
        result.readable = (got & EPOLLIN) != 0;
        result.writable = (got & EPOLLOUT) != 0;
        result.failed = (got & EPOLLERR) != 0 || ((got & EPOLLHUP) != 0 && !result.readable);
        // The count is at most 1 and counts only the socket, as pollSocket's does after removing
        // the wake entry.
        result.count = (result.readable || result.writable || result.failed) ? 1 : 0;
    }
    return result;
}

}  // namespace platform
}  // namespace tarnix
