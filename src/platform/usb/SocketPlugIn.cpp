#include "platform/usb/SocketPlugIn.h"

#include <cerrno>
#include <unistd.h>

namespace tarnix {
namespace platform {
namespace usb {

uint64_t plugInOf(const struct stat& info) {
    const uint64_t changed = uint64_t(info.st_ctim.tv_sec) * 1000000000u + uint64_t(info.st_ctim.tv_nsec);
    return (uint64_t(info.st_ino) * 0x9E3779B97F4A7C15u) ^ changed;
}

uint64_t plugInAt(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return 0;
    if (S_ISSOCK(info.st_mode)) return plugInOf(info);
    errno = ENOTSOCK;
    return 0;
}

int connectToPlugIn(const std::string& path, uint64_t plugIn, const std::function<int()>& connect) {
    if (plugIn == 0) return connect();
    const auto gone = [] {
        errno = ENOENT;
        return -1;
    };
    if (plugInAt(path) != plugIn) return gone();
    const int fd = connect();
    if (fd < 0) return fd;
    // The same plug-in before and after: the socket the connect found at the
    // path was that one (a file that left its place comes back only renamed,
    // which changes it).
    if (plugInAt(path) == plugIn) return fd;
    ::close(fd);
    return gone();
}

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
