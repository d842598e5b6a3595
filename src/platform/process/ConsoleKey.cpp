#include "platform/process/ConsoleKey.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>

namespace tarnix {
namespace platform {
namespace {

// Waits up to `timeoutMs` for standard input: 1 when a byte waits there, 0
// when nothing came, -1 when no byte can come (its end, a closed or missing
// standard input, a failure).
int waitForInput(int timeoutMs) {
    pollfd entry{};
    entry.fd = STDIN_FILENO;
    entry.events = POLLIN;
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready == 0) return 0;
    if (ready < 0 || (entry.revents & POLLIN) == 0) return -1;
    // Readable also means "at end of input"; only bytes that are there count.
    int bytes = 0;
    if (::ioctl(STDIN_FILENO, FIONREAD, &bytes) != 0) return -1;
    return bytes > 0 ? 1 : -1;
}

}  // namespace

bool consoleKeyWaiting() { return waitForInput(0) > 0; }

bool waitForConsoleKey(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    const int waited = waitForInput(int(limit.count()));
    if (waited > 0) return true;
    if (waited < 0) std::this_thread::sleep_until(until);
    return false;
}

}  // namespace platform
}  // namespace tarnix
