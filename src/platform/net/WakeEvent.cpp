#include "platform/net/WakeEvent.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tarnix {
namespace platform {

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd() < 0) failure_ = errno;
}

WakeEvent::~WakeEvent() { close(); }

bool WakeEvent::valid() const { return fd() >= 0; }

void WakeEvent::notify() {
    if (pending_.exchange(true)) return;
    // The owner looks at the flag: nobody sleeps on the descriptor.
    if (looking_.load()) return;
    written_.store(true);
    const uint64_t one = 1;
    std::lock_guard<std::mutex> lock(mutex_);
    const int fd = fd_.load(std::memory_order_relaxed);
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

void WakeEvent::drain() {
    uint64_t count = 0;
    // The owner closes the descriptor only on its own thread: it is open here.
    const int fd = fd_.load(std::memory_order_relaxed);
    if (fd >= 0) (void)!::read(fd, &count, sizeof count);
    written_.store(false);
    // Cleared after the read, so that a notification is never read away
    // while the flag says one is pending: one that came in between and wrote
    // nothing is seen through the exchange, one after it writes again.
    pending_.exchange(false);
}

void WakeEvent::drainLooked() {
    // A notification written before the look (or while it ended) is read
    // away; one whose write lands after this read leaves the descriptor
    // readable, which the next wait takes for one more wake-up.
    if (written_.load()) {
        drain();
        return;
    }
    pending_.exchange(false);
}

void WakeEvent::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

}  // namespace platform
}  // namespace tarnix
