#include "platform/usb/InstrumentClaim.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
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

// The claim file, open for writing where it may be, else for reading: the
// lock is the claim, so one that this process may not write (another user's,
// or one that cannot be changed) is locked all the same. -1 with errno set to
// why the first open failed (no file at all in a folder that cannot be
// written: EACCES). Never follows a link, never waits for a FIFO's writer.
int openClaimFile(const std::string& path) {
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0644);
    if (fd >= 0) return fd;
    const int error = errno;
    fd = ::open(path.c_str(), O_RDONLY | kFlags);
    if (fd < 0) errno = error;
    return fd;
}

// What stands in the way of a claim at `path`, in words.
std::string whyNoClaim(const std::string& path, int error) {
    const char* what = error == ELOOP    ? "Is a symbolic link"
                       : error == EINVAL ? "Is not a regular file"
                                         : nullptr;
    return path + ": " + (what ? std::string(what) : std::generic_category().message(error));
}

// The holder's mark: a record lock on the claim file's first byte, of which
// the system tells anybody who asks (F_GETLK) the process that holds it; the
// claim itself (the flock) does not say who holds it.
struct flock holderMark(short type) {
    struct flock mark = {};
    mark.l_type = type;
    mark.l_whence = SEEK_SET;
    mark.l_start = 0;
    mark.l_len = 1;
    return mark;
}

// Marks the claim held through `fd` as this process's. A record lock goes
// with any descriptor of the file that this process closes, so it is made
// again after such a close.
void markHolder(int fd) {
    struct flock mark = holderMark(F_RDLCK);
    (void)::fcntl(fd, F_SETLK, &mark);
}

// The process that holds the claim on the file of `fd`, as the system tells
// it; 0 when it does not (a holder that made no mark, or one in another PID
// namespace). The file's text is not asked: a holder that could not write it
// leaves the id of the one before there.
long holderOf(int fd) {
    struct flock probe = holderMark(F_WRLCK);
    if (::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return 0;
    return probe.l_pid > 0 ? probe.l_pid : 0;
}

// For people who look at the claim file: the holder's process id, where the
// holder may write it.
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
    const auto noClaim = [&](int error) {
        result.error = error;
        result.why = whyNoClaim(path, error);
        return result;
    };
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        const int fd = openClaimFile(path);
        if (fd < 0) return noClaim(errno);
        struct stat opened;
        if (::fstat(fd, &opened) != 0) {
            const int error = errno;
            ::close(fd);
            return noClaim(error);
        }
        if (!S_ISREG(opened.st_mode)) {
            // A folder, a FIFO or a device at the path is no claim file: a lock
            // on it would not meet the lock of a holder of the file that
            // belongs there.
            ::close(fd);
            return noClaim(S_ISDIR(opened.st_mode) ? EISDIR : EINVAL);
        }
        const FileKey key(opened.st_dev, opened.st_ino);
        const auto held = all.held.find(key);
        if (held != all.held.end()) {
            ::close(fd);  // a lock of this process stays with the descriptor that took it
            markHolder(held->second.fd);
            result.hold = holdOf(all, key);
            return result;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                result.inUse = true;
                result.holder = holderOf(fd);
                ::close(fd);
                return result;
            }
            ::close(fd);
            return noClaim(error);
        }
        // The holder before may have let it go and removed it between the
        // open and the lock: a lock on a file nobody else meets claims nothing.
        if (!sameFile(path, key)) {
            ::close(fd);
            continue;
        }
        markHolder(fd);
        recordHolder(fd);
        all.held[key] = HeldClaim{fd, path, 0};
        result.hold = holdOf(all, key);
        return result;
    }
    return noClaim(EAGAIN);
}

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
