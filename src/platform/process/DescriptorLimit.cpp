#include "platform/process/DescriptorLimit.h"

#include <dirent.h>
#include <sys/resource.h>

namespace tarnix {
namespace platform {

std::size_t descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur == RLIM_INFINITY) return std::size_t(1) << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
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

}  // namespace platform
}  // namespace tarnix
