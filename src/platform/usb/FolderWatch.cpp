/*
 * Keeps one inotify descriptor for the object's life, with at most one watch on it: the last
 * folder asked for. waitForChange watches that folder when needed, then polls the inotify
 * descriptor beside the caller's wake and news descriptors. Only when inotify is readable does
 * takeEvents drain it and tell whether a visible entry changed. A folder deleted or moved away
 * drops its watch, so the next wait adds it anew.
 */
#include "platform/usb/FolderWatch.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace tarnix {
namespace platform {
namespace usb {

namespace {

constexpr uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM;
// IN_IGNORED comes when the kernel drops the watch itself, as after the folder was removed.
constexpr uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

}  // namespace

FolderWatch::FolderWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FolderWatch::~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
}

void FolderWatch::watch(const std::string& folder) {
    // A failed inotify_init1 leaves fd_ at -1 and turns watching off; the same folder with a live
    // watch keeps that watch.
    if (fd_ < 0 || (watch_ >= 0 && folder == folder_)) return;
    if (watch_ >= 0) ::inotify_rm_watch(fd_, watch_);
    folder_ = folder;
    // A folder that is missing leaves watch_ at -1, so the next wait tries again.
    watch_ = ::inotify_add_watch(fd_, folder.c_str(), kEntryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
}

bool FolderWatch::takeEvents() {
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    bool changed = false;
    for (;;) {
        const ssize_t length = ::read(fd_, buffer, sizeof buffer);
        if (length <= 0) return changed;  // EAGAIN: all taken
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            // Events of a watch dropped before may still be queued; they are skipped.
            if (event->wd != watch_) continue;
            if (event->mask & kFolderGone) {
                // Watched again (or no longer) at the next wait.
                watch_ = -1;
                changed = true;
            } else if ((event->mask & kEntryEvents) && event->len > 0 && event->name[0] != '.') {
                changed = true;
            }
        }
    }
}

bool waitForReadable(int fd, std::chrono::milliseconds timeout) {
    if (fd < 0) {
        std::this_thread::sleep_for(timeout);
        return false;
    }
    pollfd readable{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&readable, 1, int(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

bool FolderWatch::waitForChange(const std::string& folder, std::chrono::milliseconds timeout, int wakeFd,
                                std::initializer_list<int> newsFds) {
    watch(folder);
    constexpr std::size_t kMostNews = 2;
    // With no watch the slot holds -1, which poll passes over.
    pollfd readable[2 + kMostNews] = {{watch_ >= 0 ? fd_ : -1, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    nfds_t count = 2;
    for (const int news : newsFds)
        if (count < 2 + kMostNews) readable[count++] = pollfd{news, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(readable, count, int(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    // A readable wake or news descriptor alone gives false, and so does a change of a dot-named
    // entry, though its events are drained.
    return (readable[0].revents & POLLIN) != 0 && takeEvents();
}

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
