#include "platform/process/DescriptorLimit.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tarnix {
namespace platform {

namespace {

std::size_t countOf(rlim_t limit) {
    return limit == RLIM_INFINITY ? std::size_t(1) << 20 : static_cast<std::size_t>(limit);
}

}  // namespace

std::size_t descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return countOf(limit.rlim_cur);
}

std::size_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    const std::size_t before = countOf(limit.rlim_cur);
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        // Refused (a hard limit above what the system allows): the limit stays.
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return before;
}

void reserveDescriptorTable() {
    const std::size_t highest = std::min(descriptorLimit(), kReservedDescriptorTable) - 1;
    const int any = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (any < 0) return;
    // The lowest free descriptor at or above `highest`: the table grows to hold it.
    const int far = ::fcntl(any, F_DUPFD_CLOEXEC, int(highest));
    if (far >= 0) ::close(far);
    ::close(any);
}

std::size_t openDescriptorCount() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return descriptorLimit();
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    // Less the one the count itself took.
    return count > 0 ? count - 1 : 0;
}

DescriptorShares descriptorShares(std::size_t limit) {
    DescriptorShares shares{};
    // A sixteenth: beside hundreds of sockets that keep a knock waiting,
    // each is still asked within seconds, while at 1,024 clients keep room
    // for some 300 sessions.
    shares.knocks = std::clamp<std::size_t>(limit / 16, 8, 1024);
    shares.own = std::clamp<std::size_t>(limit / 32, 32, 1024);
    const std::size_t taken = shares.knocks + shares.own;
    shares.sessions = limit > taken ? limit - taken : 0;
    return shares;
}

}  // namespace platform
}  // namespace tarnix
