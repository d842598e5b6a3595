#include "platform/usb/InstrumentClaim.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stddef.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// One instrument held by this process. The mark is what keeps others out; the
// claim file is where holders that do not share this process's abstract
// namespace meet, and what tells people who holds the instrument.
struct HeldClaim {
    int mark = -1;  // the listening socket bound to the instrument's mark
    int fd = -1;    // the claim file, locked (the one removed, until it is restored)
    FileKey file{};
    std::string path;
    // The instrument's socket as it was claimed; none when nothing was there.
    std::string socket;
    std::optional<FileKey> socketKey;
    unsigned holds = 0;
};

// This process's claims, by mark. A claim is taken, kept and let go only
// under the mutex, so that a claim made in this process never meets the lock
// of one that it is letting go at that moment.
struct Claims {
    std::mutex mutex;
    std::map<std::string, HeldClaim> held;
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

sockaddr_un markAddress(const std::string& mark, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A leading zero byte: a name in the abstract namespace, which no file
    // stands for, and which goes with the last descriptor of its socket.
    std::memcpy(address.sun_path + 1, mark.data(), mark.size());
    length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + mark.size());
    return address;
}

// The instrument's mark: the identity of the socket's place (its folder's
// device and inode, and its name), whatever path leads there. A name that
// does not fit an address is represented by its hash.
std::string markOf(const struct stat& folder, const std::string& name) {
    std::string mark = "lq3-claim " + std::to_string(uint64_t(folder.st_dev)) + ":" +
                       std::to_string(uint64_t(folder.st_ino)) + "/";
    constexpr std::size_t kRoom = sizeof(sockaddr_un::sun_path) - 1;
    if (mark.size() + name.size() <= kRoom) return mark + name;
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char c : name) hash = (hash ^ uint8_t(c)) * 1099511628211ull;
    char digits[20];
    std::snprintf(digits, sizeof digits, "#%016llx", static_cast<unsigned long long>(hash));
    return mark + digits;
}

// The mark, listening, or -1 with errno set (EADDRINUSE: another process
// holds it). Others learn the holder's process id by connecting to it.
int takeMark(const std::string& mark) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    socklen_t length = 0;
    const sockaddr_un address = markAddress(mark, length);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, SOMAXCONN) == 0)
        return fd;
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

// The process that holds `mark`, as the system tells it (the credentials of
// its listening socket); 0 when it cannot be told.
long holderOfMark(const std::string& mark) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return 0;
    socklen_t length = 0;
    const sockaddr_un address = markAddress(mark, length);
    ucred credentials{};
    socklen_t size = sizeof credentials;
    long holder = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.pid > 0)
        holder = credentials.pid;
    ::close(fd);
    return holder;
}

// Closes the connections of those who asked who holds the mark, so that
// asking never fills its queue.
void answerAskers(int mark) {
    for (int asker; (asker = ::accept4(mark, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(asker);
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

// 0 for a regular file; else why it is no claim file: a folder, a FIFO or a
// device at the path would not meet the lock of a holder of the file that
// belongs there.
int notAClaimFile(int fd) {
    struct stat opened;
    if (::fstat(fd, &opened) != 0) return errno;
    if (S_ISREG(opened.st_mode)) return 0;
    return S_ISDIR(opened.st_mode) ? EISDIR : EINVAL;
}

// The holder's mark in the claim file: a record lock on its first byte, of
// which the system tells anybody who asks (F_GETLK) the process that holds
// it; the claim itself (the flock) does not say who holds it.
struct flock holderMark(short type) {
    struct flock mark = {};
    mark.l_type = type;
    mark.l_whence = SEEK_SET;
    mark.l_start = 0;
    mark.l_len = 1;
    return mark;
}

// Marks the claim file held through `fd` as this process's. A record lock goes
// with any descriptor of the file that this process closes, so it is made
// again after such a close.
void markHolder(int fd) {
    struct flock mark = holderMark(F_RDLCK);
    (void)::fcntl(fd, F_SETLK, &mark);
}

// The process that holds the claim file of `fd`, as the system tells it; 0
// when it does not (a holder that made no mark, or one in another PID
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

// The claim file at `path`, locked by this process and marked as its own,
// or why not: `inUse` with its holder when another process holds it, else
// an errno value.
struct ClaimFile {
    int fd = -1;
    FileKey key{};
    bool inUse = false;
    long holder = 0;
    int error = 0;
};

ClaimFile lockClaimFile(const std::string& path) {
    ClaimFile file;
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        const int fd = openClaimFile(path);
        if (fd < 0) {
            file.error = errno;
            return file;
        }
        struct stat opened;
        file.error = notAClaimFile(fd);
        if (file.error != 0 || ::fstat(fd, &opened) != 0) {
            if (file.error == 0) file.error = errno;
            ::close(fd);
            return file;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            file.error = errno;
            if (file.error == EWOULDBLOCK) {
                file.error = 0;
                file.inUse = true;
                file.holder = holderOf(fd);
            }
            ::close(fd);
            return file;
        }
        // The holder before may have let it go and removed it between the
        // open and the lock: a lock on a file nobody else meets claims nothing.
        const FileKey key(opened.st_dev, opened.st_ino);
        if (!sameFile(path, key)) {
            ::close(fd);
            continue;
        }
        markHolder(fd);
        recordHolder(fd);
        file.fd = fd;
        file.key = key;
        return file;
    }
    file.error = EAGAIN;
    return file;
}

// Why another process's claim of the instrument refuses this one: its
// holder, as the claim file or else the mark tells it; or, when what stands
// at the claim file's place could never be a claim file (a link, a folder, a
// FIFO), that error, as when the instrument is free.
InstrumentClaim refusal(const std::string& path, const std::string& mark) {
    InstrumentClaim result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    const int error = fd < 0 ? (errno == ELOOP ? ELOOP : 0) : notAClaimFile(fd);
    if (fd >= 0 && error == 0) result.holder = holderOf(fd);
    if (fd >= 0) ::close(fd);
    if (error != 0) {
        result.error = error;
        result.why = whyNoClaim(path, error);
        return result;
    }
    result.inUse = true;
    if (result.holder == 0) result.holder = holderOfMark(mark);
    return result;
}

// Puts the claim file of `claim` back where it was removed (a cleaner of the
// temporary folder, a person): the instrument stays this process's all the
// same, and the file tells again who holds it. Where it cannot be made now,
// it is tried again at the next look. An instrument whose socket has left
// its place was pulled out: its claim file is not made again.
void restoreClaimFile(HeldClaim& claim) {
    if (sameFile(claim.path, claim.file)) return;
    if (!claim.socketKey || !sameFile(claim.socket, *claim.socketKey)) return;
    const ClaimFile file = lockClaimFile(claim.path);
    if (file.fd < 0) return;
    ::close(claim.fd);
    claim.fd = file.fd;
    claim.file = file.key;
}

void letGo(const std::string& mark) {
    Claims& all = claims();
    std::lock_guard<std::mutex> lock(all.mutex);
    const auto claim = all.held.find(mark);
    if (claim == all.held.end() || --claim->second.holds > 0) return;
    HeldClaim& held = claim->second;
    // Removed while still locked: a process that opened it meanwhile finds,
    // once it has the lock, that the file at the path is another one.
    if (sameFile(held.path, held.file)) ::unlink(held.path.c_str());
    ::close(held.fd);
    ::close(held.mark);
    all.held.erase(claim);
}

std::shared_ptr<void> holdOf(Claims& all, const std::string& mark) {
    ++all.held[mark].holds;
    return std::shared_ptr<void>(new std::string(mark), [](void* held) {
        const std::unique_ptr<std::string> mark(static_cast<std::string*>(held));
        letGo(*mark);
    });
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
    InstrumentClaim result;
    const auto noClaim = [&](int error) {
        result.error = error;
        result.why = whyNoClaim(path, error);
        return result;
    };
    const std::size_t slash = socket.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : socket.substr(0, slash));
    struct stat folderInfo;
    if (::stat(folder.c_str(), &folderInfo) != 0) return noClaim(errno);
    const std::string mark = markOf(folderInfo, socket.substr(slash == std::string::npos ? 0 : slash + 1));

    Claims& all = claims();
    std::lock_guard<std::mutex> lock(all.mutex);
    const auto held = all.held.find(mark);
    if (held != all.held.end()) {
        restoreClaimFile(held->second);
        result.hold = holdOf(all, mark);
        return result;
    }
    const int markFd = takeMark(mark);
    if (markFd < 0) {
        if (errno == EADDRINUSE) return refusal(path, mark);
        return noClaim(errno);
    }
    const ClaimFile file = lockClaimFile(path);
    if (file.fd < 0) {
        ::close(markFd);
        if (!file.inUse) return noClaim(file.error);
        result.inUse = true;
        result.holder = file.holder;
        return result;
    }
    HeldClaim& claim = all.held[mark];
    claim = HeldClaim{markFd, file.fd, file.key, path, socket, std::nullopt, 0};
    struct stat socketInfo;
    if (::lstat(socket.c_str(), &socketInfo) == 0) claim.socketKey = FileKey(socketInfo.st_dev, socketInfo.st_ino);
    result.hold = holdOf(all, mark);
    return result;
}

void keepInstrumentClaims() {
    Claims& all = claims();
    std::lock_guard<std::mutex> lock(all.mutex);
    for (auto& [mark, claim] : all.held) {
        answerAskers(claim.mark);
        restoreClaimFile(claim);
    }
}

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
