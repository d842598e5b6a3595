#pragma once
// A real small disk for tests of what a program does when the disk is full:
// a tmpfs of a few pages mounted in a mount namespace of the test's own
// process, so that no user needs root for it and no mount outlives the test.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

namespace tarnix {
namespace test {

namespace smalldisk {

inline bool writeProcFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return written;
}

}  // namespace smalldisk

// Mounts a tmpfs of `bytes` on `folder`, seen by this process and its
// children only; the mount ends with them. A user other than root gets the
// namespace through a user namespace of its own, in which it is root.
// Call in a child process that has one thread (a user namespace takes no
// other); false where the kernel refuses.
inline bool mountSmallDisk(const std::string& folder, std::size_t bytes) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) return false;
    } else if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
               !smalldisk::writeProcFile("/proc/self/setgroups", "deny") ||
               !smalldisk::writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
               !smalldisk::writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return false;
    }
    // The mount must not reach the other processes' view.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=1777";
    return ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

// Fills the disk that holds `path` with a file there, up to its last byte
// (the last write takes what fits); whether the disk was left full. Removing
// the file frees it.
inline bool fillDisk(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(4096, 'f');
    ssize_t written = 0;
    while ((written = ::write(fd, block.data(), block.size())) > 0) {
    }
    const bool full = written < 0 && errno == ENOSPC;
    ::close(fd);
    return full;
}

}  // namespace test
}  // namespace tarnix
