#include "platform/usb/SocketPlugIn.h"

#include <cerrno>
#include <unistd.h>

namespace tarnix {
namespace platform {
namespace usb {

namespace {

constexpr uint64_t kFileHalf = 0xFFFFFFFFu;

}  // namespace

uint64_t plugInOf(const struct stat& info) {
    const uint64_t inode = uint64_t(info.st_ino);
    const uint64_t changed = uint64_t(info.st_ctim.tv_sec) * 1000000000u + uint64_t(info.st_ctim.tv_nsec);
    // The high bits of the product depend on every bit of the change time
    // (and of the inode number's high half).
    const uint64_t mixed = (changed ^ (inode >> 32)) * 0x9E3779B97F4A7C15u;
    return (mixed & ~kFileHalf) | (inode & kFileHalf);
}

bool sameSocketFile(uint64_t one, uint64_t other) { return (one & kFileHalf) == (other & kFileHalf); }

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
