#include "platform/usb/InstrumentKnocks.h"

#include "platform/endian/ByteOrder.h"
#include "platform/usb/DriverCodes.h"
#include "platform/usb/WireProtocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarnix {
namespace platform {
namespace usb {

namespace {

bool outOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS; }

// The tag of a knock's question, which its answer carries.
constexpr uint32_t kKnockTag = 1;
// Of an answer's header, the bytes that are the same in every answer to the
// question: its type, the reserved bytes and the tag (the length varies).
constexpr std::size_t kFixedAnswerBytes = 8;

// The question of a knock: the driver's request for the versions, which
// changes nothing in the instrument.
bool ask(int fd) {
    uint8_t frame[wire::kHeaderSize + 4];
    wire::encodeHeader(frame, wire::FrameHeader{wire::kControl, kKnockTag, 4});
    le::put32(frame + wire::kHeaderSize, controlCode(kFnGetVersions));
    for (;;) {
        const ssize_t sent = ::send(fd, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == ssize_t(sizeof frame)) return true;
        if (sent < 0 && errno == EINTR) continue;
        return false;
    }
}

// Whether the first `count` bytes that came may begin the answer to a
// knock's question: an instrument's control answer with the question's tag.
bool beginsAnswer(const uint8_t* bytes, std::size_t count) {
    uint8_t expected[wire::kHeaderSize];
    wire::encodeHeader(expected, wire::FrameHeader{wire::kControlDone, kKnockTag, 0});
    if (!std::equal(bytes, bytes + std::min(count, kFixedAnswerBytes), expected)) return false;
    return count < wire::kHeaderSize || wire::isAnswerHeader(bytes, wire::decodeHeader(bytes));
}

// Whether the peer has read all that was sent on the connection: a Unix
// socket counts what it sent until the peer has taken it. Not known: unread.
bool allRead(int fd) {
    int unread = 0;
    return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
}

}  // namespace

InstrumentKnocks::InstrumentKnocks() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

InstrumentKnocks::~InstrumentKnocks() {
    for (auto& entry : entries_) close(entry.second);
    if (epoll_ >= 0) ::close(epoll_);
}

void InstrumentKnocks::close(Entry& entry) {
    if (entry.fd < 0) return;
    byDescriptor_.erase(entry.fd);
    // Closing takes the descriptor out of the epoll set.
    ::close(entry.fd);
    entry.fd = -1;
}

Knock InstrumentKnocks::start(const std::string& path, Entry& entry) {
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) return Knock::refused;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return outOfResources(errno) ? Knock::unknown : Knock::refused;
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        ::close(fd);
        // A full accept queue (a stopped process) may take one later; a
        // socket nobody listens on never will.
        if (error == EAGAIN || error == EINPROGRESS) return Knock::busy;
        return outOfResources(error) ? Knock::unknown : Knock::refused;
    }
    // A peer gone before the question left ended the connection without a word.
    if (!ask(fd)) {
        ::close(fd);
        return Knock::closed;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    if (epoll_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
        // Without a way to wait for the answer, the instrument is taken at
        // its word that it is there: its probe tells.
        ::close(fd);
        return Knock::answered;
    }
    entry.fd = fd;
    return Knock::waiting;
}

Knock InstrumentKnocks::knock(const std::string& path, uint64_t plugIn) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Key key(path, plugIn);
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        Entry entry;
        const Knock state = start(path, entry);
        // Kept while it waits.
        if (state == Knock::waiting) {
            entry.state = state;
            found = entries_.emplace(key, entry).first;
            if (entry.fd >= 0) byDescriptor_[entry.fd] = key;
        }
        return state;
    }
    collectLocked();
    return tellLocked(found, true);
}

Knock InstrumentKnocks::heard(const Key& key, bool askWhetherRead) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(key);
    return found == entries_.end() ? Knock::closed : tellLocked(found, askWhetherRead);
}

Knock InstrumentKnocks::tellLocked(std::map<Key, Entry>::iterator found, bool askWhetherRead) {
    const Knock state = found->second.state;
    if (state == Knock::waiting)
        return askWhetherRead && allRead(found->second.fd) ? Knock::taken : Knock::waiting;
    entries_.erase(found);
    return state;
}

void InstrumentKnocks::forget(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return;
    close(found->second);
    entries_.erase(found);
}

void InstrumentKnocks::keepOnly(const std::set<Key>& present) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        if (present.count(entry->first)) {
            ++entry;
            continue;
        }
        close(entry->second);
        entry = entries_.erase(entry);
    }
}

std::size_t InstrumentKnocks::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return byDescriptor_.size();
}

bool InstrumentKnocks::collect() {
    std::lock_guard<std::mutex> lock(mutex_);
    return collectLocked();
}

bool InstrumentKnocks::collectLocked() {
    if (epoll_ < 0 || byDescriptor_.empty()) return false;
    bool any = false;
    epoll_event events[64];
    for (;;) {
        const int ready = ::epoll_wait(epoll_, events, 64, 0);
        if (ready < 0 && errno == EINTR) continue;
        for (int i = 0; i < ready; ++i) {
            const auto key = byDescriptor_.find(events[i].data.fd);
            if (key == byDescriptor_.end()) continue;
            Entry& entry = entries_.at(key->second);
            const Knock heard = hear(entry);
            if (heard == Knock::waiting) continue;
            close(entry);
            entry.state = heard;
            any = any || heard == Knock::answered;
        }
        if (ready < 64) return any;
    }
}

Knock InstrumentKnocks::hear(Entry& entry) {
    for (;;) {
        const ssize_t got =
            ::recv(entry.fd, entry.answer.data() + entry.heard, entry.answer.size() - entry.heard, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Knock::waiting;
        if (got <= 0) return Knock::closed;
        entry.heard += std::size_t(got);
        // Its header tells enough; the rest goes with the connection.
        if (!beginsAnswer(entry.answer.data(), entry.heard)) return Knock::stranger;
        if (entry.heard == entry.answer.size()) return Knock::answered;
    }
}

bool InstrumentKnocks::waitForAnswers(const std::vector<Key>& keys, std::chrono::steady_clock::time_point until) {
    bool answered = false;
    for (;;) {
        bool waiting = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            collectLocked();
            for (const Key& key : keys) {
                // One not there any more was told already (or forgotten).
                const auto found = entries_.find(key);
                const bool told = found == entries_.end();
                waiting = waiting || (!told && found->second.state == Knock::waiting);
                // A stranger's bytes, or an end without a word, bring nothing to probe.
                answered = answered || told || found->second.state == Knock::answered;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (!waiting || left <= 0 || epoll_ < 0) return answered;
        pollfd readable{epoll_, POLLIN, 0};
        ::poll(&readable, 1, int(left) + 1);
    }
}

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
