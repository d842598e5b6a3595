#include "platform/usb/SocketPlugIn.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnix {
namespace platform {
namespace usb {

namespace {

constexpr uint64_t kFileHalf = 0xFFFFFFFFu;

uint64_t nanoseconds(const struct statx_timestamp& time) {
    return uint64_t(time.tv_sec) * 1000000000u + uint64_t(time.tv_nsec);
}

// A socket file as a look at it found it: its plug-in, and its change time,
// which moves with everything done to the file.
struct FileLook {
    uint64_t plugIn = 0;
    uint64_t changed = 0;
};

FileLook lookAt(int folder, const char* name) {
    struct statx info;
    if (::statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME | STATX_CTIME, &info) != 0)
        return {};
    if (!S_ISSOCK(info.stx_mode)) {
        errno = ENOTSOCK;
        return {};
    }
    const uint64_t inode = info.stx_ino;
    const uint64_t changed = nanoseconds(info.stx_ctime);
    const uint64_t born = (info.stx_mask & STATX_BTIME) != 0 ? nanoseconds(info.stx_btime) : changed;
    // The high bits of the product depend on every bit of the birth time
    // (and of the inode number's high half).
    const uint64_t mixed = (born ^ (inode >> 32)) * 0x9E3779B97F4A7C15u;
    return {(mixed & ~kFileHalf) | (inode & kFileHalf), changed};
}

}  // namespace

uint64_t plugInAt(int folder, const char* name) { return lookAt(folder, name).plugIn; }

uint64_t plugInAt(const std::string& path) { return plugInAt(AT_FDCWD, path.c_str()); }

bool sameSocketFile(uint64_t one, uint64_t other) { return (one & kFileHalf) == (other & kFileHalf); }

int connectToPlugIn(const std::string& path, uint64_t plugIn, const std::function<int()>& connect) {
    if (plugIn == 0) return connect();
    const auto gone = [] {
        errno = ENOENT;
        return -1;
    };
    const FileLook before = lookAt(AT_FDCWD, path.c_str());
    if (before.plugIn != plugIn) return gone();
    const int fd = connect();
    if (fd < 0) return fd;
    // The same file, untouched, before and after: the socket the connect
    // found at the path was that one (a file that left its place and came
    // back meanwhile was renamed, which moved its change time).
    const FileLook after = lookAt(AT_FDCWD, path.c_str());
    if (after.plugIn == plugIn && after.changed == before.changed) return fd;
    ::close(fd);
    return gone();
}

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
