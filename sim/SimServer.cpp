#include "SimServer.h"

#include "FrameReader.h"
#include "SimConnection.h"
#include "platform/endian/ByteOrder.h"
#include "platform/usb/WireProtocol.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarnix {
namespace sim {

namespace wire = platform::usb::wire;

namespace {

sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long: " + path);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// The folder part of a path, with its slash ("" for a bare name).
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// How long a claim waits for the folder's lock, which others hold only for
// the moment of their own claim.
constexpr auto kFolderLockWait = std::chrono::seconds(10);

// The instrument folder's lock (flock on the folder itself), held while a
// path in it is claimed. Closing the folder lets it go, also when the
// process ends.
class FolderLock {
public:
    explicit FolderLock(const std::string& folder) : name_(folder.empty() ? "." : folder) {
        fd_ = ::open(name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("cannot open the folder " + name_ + ": " + std::strerror(errno));
        // A simulator stopped in the middle of its claim must not keep this
        // one waiting for ever.
        const auto until = std::chrono::steady_clock::now() + kFolderLockWait;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EINTR) continue;
            if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) {
                ::close(fd_);
                throw std::runtime_error("cannot lock the folder " + name_ + ": " + std::strerror(error));
            }
            ::poll(nullptr, 0, 5);
        }
    }
    ~FolderLock() { ::close(fd_); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    std::string name_;
    int fd_ = -1;
};

enum class AtPath { Nothing, Served, Stale };

// What stands at a socket path. A socket that refuses connections is stale:
// a live simulator's socket takes them from the moment it appears under its
// path until it is removed. One whose accept queue is full belongs to a live
// process (perhaps a stopped one). Anything that is no socket is not this
// program's to replace.
AtPath whatStandsAt(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return AtPath::Nothing;
        throw std::runtime_error("cannot look at " + path + ": " + std::strerror(errno));
    }
    if (!S_ISSOCK(info.st_mode)) throw std::runtime_error(path + " is there and is no socket");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    const sockaddr_un address = unixAddress(path);
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    const int error = result == 0 ? 0 : errno;
    ::close(fd);
    if (result == 0 || error == EAGAIN) return AtPath::Served;
    if (error == ECONNREFUSED) return AtPath::Stale;
    if (error == ENOENT) return AtPath::Nothing;
    throw std::runtime_error("cannot tell whether " + path + " is served: " + std::strerror(error));
}

}  // namespace

SimServer::SimServer(std::shared_ptr<SimInstrument> instrument, std::string socketPath)
    : instrument_(std::move(instrument)), path_(std::move(socketPath)) {}

SimServer::~SimServer() { stop(); }

void SimServer::start() {
    unixAddress(path_);  // checks the path's length
    {
        FolderLock lock(folderOf(path_));
        claimPath();
        listenAtPath();
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void SimServer::claimPath() {
    switch (whatStandsAt(path_)) {
    case AtPath::Served:
        throw SocketServed(path_);
    case AtPath::Stale:
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
            throw std::runtime_error("cannot remove the stale socket " + path_ + ": " + std::strerror(errno));
        break;
    case AtPath::Nothing:
        break;
    }
}

void SimServer::listenAtPath() {
    // Bound under a hidden name first: enumeration skips dot files.
    const std::string folder = folderOf(path_);
    const std::string pending = folder + "." + path_.substr(folder.size()) + ".new";
    const sockaddr_un address = unixAddress(pending);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    const auto fail = [this](const std::string& what) {
        const std::string reason = std::strerror(errno);
        ::close(listenFd_);
        listenFd_ = -1;
        throw std::runtime_error(what + ": " + reason);
    };
    ::unlink(pending.c_str());
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 16) != 0)
        fail("cannot listen on " + pending);
    // Appears under its real name only once it accepts connections. The
    // folder's lock keeps this from replacing what another simulator put
    // there since the path was claimed.
    struct stat info;
    if (::rename(pending.c_str(), path_.c_str()) != 0) {
        ::unlink(pending.c_str());
        fail("cannot create " + path_);
    }
    if (::lstat(path_.c_str(), &info) != 0) fail("cannot look at " + path_);
    socketDevice_ = info.st_dev;
    socketInode_ = info.st_ino;
}

bool SimServer::socketStillOurs() const {
    // While this server is bound to its socket file, that file's inode cannot
    // be given to another one.
    struct stat info;
    return ::lstat(path_.c_str(), &info) == 0 && info.st_dev == socketDevice_ && info.st_ino == socketInode_;
}

void SimServer::stop() {
    if (listenFd_ < 0) return;
    stopping_ = true;
    // Unplugged. Removed while it still listens, so that nobody takes the
    // path for stale in between; a socket another simulator made at the path
    // since this one's was removed stays.
    if (socketStillOurs()) ::unlink(path_.c_str());
    const uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
    acceptor_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    std::list<Worker> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
    }
    for (Worker& worker : workers) worker.connection->shutdown();
    for (Worker& worker : workers) worker.thread.join();
    ::close(wakeFd_);
    wakeFd_ = -1;
}

void SimServer::acceptLoop() {
    while (!stopping_) {
        pollfd watched[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
        if (stopping_) return;
        if (!(watched[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        reapFinished();
        Worker worker{std::make_shared<SimConnection>(fd), std::make_shared<std::atomic<bool>>(false),
                      std::thread()};
        std::shared_ptr<SimConnection> connection = worker.connection;
        std::shared_ptr<std::atomic<bool>> done = worker.done;
        std::lock_guard<std::mutex> lock(mutex_);
        workers_.push_back(std::move(worker));
        workers_.back().thread = std::thread([this, connection, done] {
            serve(*connection);
            instrument_->disconnected(connection.get());
            *done = true;
        });
    }
}

void SimServer::reapFinished() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto worker = workers_.begin(); worker != workers_.end();) {
        if (*worker->done) {
            worker->thread.join();
            worker = workers_.erase(worker);
        } else {
            ++worker;
        }
    }
}

void SimServer::serve(SimConnection& connection) {
    std::vector<uint8_t> payload;
    const std::shared_ptr<HostLink> link = connection.shared_from_this();
    FrameReader frames(connection.fd());
    wire::FrameHeader header;
    while (frames.next(header, payload)) {
        connection.setInputHeld(frames.holdsInput());
        switch (header.type) {
        case wire::kControl:
            if (payload.size() >= 4)
                instrument_->control(link, header.tag, le::get32(payload.data()), payload.data() + 4,
                                     uint32_t(payload.size() - 4));
            break;
        case wire::kOut:
            instrument_->outTransfer(link, header.tag, std::move(payload));
            break;
        case wire::kIn:
            if (payload.size() >= 4) instrument_->inRequest(link, header.tag, le::get32(payload.data()));
            break;
        case wire::kCancel:
            instrument_->cancel(&connection, header.tag);
            break;
        default:
            break;
        }
    }
}

std::string prepareInstrumentDirectory(const std::string& directory) {
    std::string partial;
    for (std::size_t i = 0; i <= directory.size(); ++i) {
        if (i == directory.size() || directory[i] == '/') {
            if (!partial.empty()) ::mkdir(partial.c_str(), 0700);
        }
        if (i < directory.size()) partial.push_back(directory[i]);
    }
    return directory;
}

}  // namespace sim
}  // namespace tarnix
