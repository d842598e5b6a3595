#include "platform/usb/SocketBackend.h"

#include "platform/process/DescriptorLimit.h"
#include "platform/usb/InstrumentDirectory.h"
#include "platform/usb/SocketDevice.h"
#include "platform/usb/SocketPlugIn.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarnix {
namespace platform {
namespace usb {

namespace {

// Pause between connect tries while an accept queue is full.
constexpr int kConnectRetryMs = 5;

}  // namespace

SocketBackend::SocketBackend() : SocketBackend(std::string()) {}

SocketBackend::SocketBackend(std::string directory)
    : directory_(std::move(directory)), discovery_(descriptorShares(descriptorLimit()).knocks) {}

SocketBackend::~SocketBackend() = default;

std::string SocketBackend::directory() const { return directory_.empty() ? instrumentDirectory() : directory_; }

int connectUnixSocket(const std::string& path, std::chrono::milliseconds deadline) {
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const auto fail = [fd] {
        ::close(fd);
        return -1;
    };
    // A listener whose accept queue is full makes a blocking connect wait
    // until it accepts, for ever when its process has stopped. Without
    // blocking, such a connect fails with EAGAIN; a live instrument empties its
    // queue within milliseconds, so a few more tries before the deadline.
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EINPROGRESS) {
            pollfd writable{fd, POLLOUT, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            int error = 0;
            socklen_t length = sizeof error;
            if (::poll(&writable, 1, int(std::max<long long>(0, left.count()))) != 1 ||
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
                return fail();
            break;
        }
        if (errno != EAGAIN || std::chrono::steady_clock::now() >= end) return fail();
        ::poll(nullptr, 0, kConnectRetryMs);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail();
    return fd;
}

namespace {

bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

}  // namespace

std::vector<InterfaceEntry> SocketBackend::enumerate(const std::string& classGuid, uint32_t& error) {
    error = kErrorSuccess;
    std::vector<InterfaceEntry> entries;
    if (classGuid != kInstrumentClassGuid) return entries;
    const std::string folder = directory();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        // A folder that does not exist simply holds no instruments; neither
        // does one that cannot be read, but that is said. Without a
        // descriptor to look, nothing is known about the folder.
        if (outOfDescriptors(errno) || errno == ENOMEM)
            error = kErrorTooManyOpenFiles;
        else if (errno != ENOENT && errno != ENOTDIR)
            error = kErrorAccessDenied;
        return entries;
    }
    std::set<PlugIn> sockets;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;  // hidden: not (yet) an instrument
        // Only a socket (or what the folder cannot tell) is looked at.
        if (entry->d_type != DT_SOCK && entry->d_type != DT_UNKNOWN) continue;
        // Beside the folder's descriptor: no walk along the folder's path for
        // each of thousands of entries.
        if (const uint64_t plugIn = plugInAt(::dirfd(dir), entry->d_name))
            sockets.emplace(folder + "/" + entry->d_name, plugIn);
    }
    ::closedir(dir);
    for (const PlugIn& instrument : discovery_.instruments(sockets, std::chrono::steady_clock::now()))
        entries.push_back(InterfaceEntry{instrument.first, kErrorSuccess, instrument.second});
    return entries;
}

Knock SocketBackend::knock(const std::string& path, uint64_t plugIn) {
    const auto now = std::chrono::steady_clock::now();
    // Listed because it has just answered: that answer is this knock's.
    if (discovery_.takeFreshAnswer(PlugIn(path, plugIn), now)) return Knock::answered;
    const Knock result = knocks_.knock(path, plugIn);
    if (result == Knock::refused) discovery_.refused(PlugIn(path, plugIn), now);
    return result;
}

std::size_t SocketBackend::knocksWaiting() const {
    return discovery_.knocksWaiting() + knocks_.waiting();
}

bool SocketBackend::stillPlugged(const std::string& path, uint64_t plugIn) {
    const uint64_t standing = plugInAt(path);
    // What cannot be looked at (no right to, no memory) is not known gone.
    if (standing == 0) return errno != ENOENT && errno != ENOTDIR && errno != ENOTSOCK;
    // A change of the file (a mode, an owner, a link changed) leaves the
    // instrument where it was; a socket made anew is another file. One that
    // got the inode number of its forerunner is bound after that one's
    // listener closed, which ended the instrument's connection with it.
    return plugIn == 0 || sameSocketFile(standing, plugIn);
}

bool SocketBackend::waitForChange(std::chrono::milliseconds timeout, int wakeFd) {
    const auto answered = [this] {
        const bool knocked = knocks_.collect();
        return discovery_.collect() || knocked;
    };
    if (answered()) return true;
    std::lock_guard<std::mutex> lock(watchMutex_);
    const bool changed = watch_.waitForChange(directory(), timeout, wakeFd, {knocks_.fd(), discovery_.fd()});
    return answered() || changed;
}

std::shared_ptr<DeviceHandle> SocketBackend::open(const std::string& path, uint64_t plugIn) {
    const int fd = connectToPlugIn(path, plugIn, [&] { return connectUnixSocket(path); });
    if (fd < 0) return nullptr;
    return std::make_shared<SocketDevice>(fd);
}

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
