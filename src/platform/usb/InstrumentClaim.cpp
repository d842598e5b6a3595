#include "platform/usb/InstrumentClaim.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tarnix {
namespace platform {
namespace usb {

namespace {

// Tries before giving up on a claim file that keeps being replaced under it.
constexpr int kClaimAttempts = 8;

// A claim file by its device and inode: the same file through any path.
using FileKey = std::pair<dev_t, ino_t>;

struct HeldClaim {
    int fd = -1;
    std::string path;
    unsigned holds = 0;
};

// This process's claims. A claim is taken and let go only under the mutex, so
// that a claim made in this process never meets the lock of one that it is
// letting go at that moment.
struct Claims {
    std::mutex mutex;
    std::map<FileKey, HeldClaim> held;
};

Claims& claims() {
    // Never destroyed: a hold may be let go while the program ends.
    static Claims* const all = new Claims;
    return *all;
}

bool sameFile(const std::string& path, const FileKey& key) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && info.st_dev == key.first && info.st_ino == key.second;
}

void letGo(const FileKey& key) {
    Claims& all = claims();
    std::lock_guard<std::mutex> lock(all.mutex);
    const auto claim = all.held.find(key);
    if (claim == all.held.end() || --claim->second.holds > 0) return;
    // Removed while still locked: a process that opened it meanwhile finds,
    // once it has the lock, that the file at the path is another one.
    if (sameFile(claim->second.path, key)) ::unlink(claim->second.path.c_str());
    ::close(claim->second.fd);
    all.held.erase(claim);
}

std::shared_ptr<void> holdOf(Claims& all, const FileKey& key) {
    ++all.held[key].holds;
    return std::shared_ptr<void>(new FileKey(key), [](void* held) {
        const std::unique_ptr<FileKey> key(static_cast<FileKey*>(held));
        letGo(*key);
    });
}

int openClaimFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0 || errno != EACCES) return fd;
    // Another user's claim file: its lock can be tested without writing. No
    // file at all: the folder is what cannot be written.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) errno = EACCES;
    return fd;
}

long holderIn(int fd) {
    char text[24] = {};
    const ssize_t length = ::pread(fd, text, sizeof text - 1, 0);
    if (length <= 0) return 0;
    const long holder = std::strtol(text, nullptr, 10);
    return holder > 0 ? holder : 0;
}

void recordHolder(int fd) {
    const std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

std::string claimFileOf(const std::string& socketPath) {
    const std::size_t slash = socketPath.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    return socketPath.substr(0, name) + "." + socketPath.substr(name) + ".claim";
}

InstrumentClaim claimInstrumentSocket(const std::string& socketPath) {
    // Beside the socket itself, whatever links lead to it.
    std::string socket = socketPath;
    if (char* real = ::realpath(socketPath.c_str(), nullptr)) {
        socket = real;
        std::free(real);
    }
    const std::string path = claimFileOf(socket);
    Claims& all = claims();
    std::lock_guard<std::mutex> lock(all.mutex);
    InstrumentClaim result;
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        const int fd = openClaimFile(path);
        if (fd < 0) {
            result.error = errno;
            return result;
        }
        struct stat opened;
        if (::fstat(fd, &opened) != 0) {
            result.error = errno;
            ::close(fd);
            return result;
        }
        const FileKey key(opened.st_dev, opened.st_ino);
        if (all.held.count(key)) {
            ::close(fd);  // a lock of this process stays with the descriptor that took it
            result.hold = holdOf(all, key);
            return result;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                result.inUse = true;
                result.holder = holderIn(fd);
            } else {
                result.error = error;
            }
            ::close(fd);
            return result;
        }
        // The holder before may have let it go and removed it between the
        // open and the lock: a lock on a file nobody else meets claims nothing.
        if (!sameFile(path, key)) {
            ::close(fd);
            continue;
        }
        recordHolder(fd);
        all.held[key] = HeldClaim{fd, path, 0};
        result.hold = holdOf(all, key);
        return result;
    }
    result.error = EAGAIN;
    return result;
}

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
