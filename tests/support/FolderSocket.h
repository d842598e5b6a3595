#pragma once
// Sockets in an instrument folder that are no working instrument, for the
// tests and benchmarks of finding instruments beside them. Each listens at its
// path with an accept queue as long as a simulator's, and
// - never accepts: what a stopped simulator looks like (connections queue up
//   until the queue is full),
// - accepts every connection and answers each read with `answer`: nothing (a
//   hung instrument) or bytes that are no instrument's answer (a stranger),
// - accepts every connection and answers each request frame of the
//   instrument's framing late: a well-formed success answer to the request's
//   tag, kLateBy after the request came (an instrument too slow to use), or
//   at once (an instrument, as far as a knock can tell),
// - boots: accepts every connection and reads what it sends, answering
//   nothing (what takes connections while an instrument starts drops them),
//   until answerFromNow(); the connections it accepts after that are
//   answered at once, those it took before stay silent for good, or
// - is stale: its file stays, but nothing listens (a connect is refused).
// One object may stand for many sockets of one kind: a single thread serves
// them all, so that hundreds of sockets cost the process that holds them no
// hundreds of threads. Served by hand, no thread serves them: they take what
// came when their owner says (serveWhatCame), as a test that drives a clock of
// its own wants it, each step complete before the next.
#include "platform/endian/ByteOrder.h"
#include "platform/usb/DriverCodes.h"
#include "platform/usb/WireProtocol.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnix {
namespace test {

class FolderSocket {
public:
    enum class Kind { neverAccepting, accepting, answeringLate, answering, boots, stale };
    enum class Served { byItsThread, byHand };
    static constexpr std::chrono::milliseconds kLateBy{2000};

    FolderSocket(const std::string& path, Kind kind, std::string answer = std::string(),
                 Served served = Served::byItsThread)
        : FolderSocket(std::vector<std::string>{path}, kind, std::move(answer), served) {}
    FolderSocket(std::vector<std::string> paths, Kind kind, std::string answer = std::string(),
                 Served served = Served::byItsThread)
        : paths_(std::move(paths)), kind_(kind), answer_(std::move(answer)), tried_(paths_.size()) {
        listening_ = true;
        for (const std::string& path : paths_) {
            listeners_.push_back(listenAt(path));
            listening_ = listening_ && listeners_.back() >= 0;
        }
        if (kind == Kind::stale)
            for (int& fd : listeners_) ::close(fd), fd = -1;
        if (!listening_ || kind == Kind::stale || kind == Kind::neverAccepting) return;
        nextPeer_ = listeners_.size();
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        listening_ = epoll_ >= 0 && ::pipe2(stop_, O_CLOEXEC) == 0 && watch(stop_[0], kStop);
        for (std::size_t i = 0; listening_ && i < listeners_.size(); ++i) listening_ = watch(listeners_[i], i);
        if (listening_ && served == Served::byItsThread) thread_ = std::thread([this] { serve(); });
    }
    ~FolderSocket() {
        if (thread_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            thread_.join();
        }
        for (auto& entry : peers_) ::close(entry.second.fd);
        for (int fd : listeners_)
            if (fd >= 0) ::close(fd);
        for (int fd : {epoll_, stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
        for (const std::string& path : paths_) ::unlink(path.c_str());
    }
    FolderSocket(const FolderSocket&) = delete;
    FolderSocket& operator=(const FolderSocket&) = delete;

    // Whether every socket was made (a stale one: its file).
    bool listening() const { return listening_; }
    // Connections accepted, all sockets together.
    int connections() const { return connections_.load(); }
    // One that boots has booted: it answers the connections it accepts from now on.
    void answerFromNow() { booted_ = true; }
    // Served by hand: takes the connections and the bytes that came, and
    // answers them as its kind does, until nothing more waits.
    void serveWhatCame() {
        if (!thread_.joinable() && epoll_ >= 0)
            while (takeEvents(0) > 0) {
            }
    }
    // Whether somebody has tried every socket: sent it bytes (a request that
    // one that accepts has read), or queued a connection at one that never
    // accepts. A refused connect leaves no trace: stale ones count as tried.
    bool tried() const {
        if (kind_ == Kind::stale) return true;
        for (std::size_t i = 0; i < listeners_.size(); ++i) {
            pollfd waiting{listeners_[i], POLLIN, 0};
            if (kind_ == Kind::neverAccepting ? ::poll(&waiting, 1, 0) != 1 : !tried_[i].load()) return false;
        }
        return true;
    }

private:
    static constexpr uint64_t kStop = ~uint64_t(0);

    struct Peer {
        int fd;
        std::size_t socket;
        bool answersAtOnce;
        std::string input;
    };
    struct LateAnswer {
        std::chrono::steady_clock::time_point due;
        uint64_t peer;
        std::string bytes;
    };

    static int listenAt(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd, 16) == 0)
            return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }

    bool watch(int fd, uint64_t id) const {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = id;
        return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
    }

    // The late answer to a request frame: empty for a frame that asks for
    // none (a cancel).
    static std::string answerTo(const platform::usb::wire::FrameHeader& request) {
        namespace wire = platform::usb::wire;
        wire::FrameHeader answer{0, request.tag, 4};
        uint8_t payload[4 + platform::usb::kControlAnswerSize] = {};  // status 0, then zero bytes
        if (request.type == wire::kControl) {
            answer.type = wire::kControlDone;
            answer.length += platform::usb::kControlAnswerSize;
        } else if (request.type == wire::kOut) {
            answer.type = wire::kOutDone;
            answer.length += 4;
            le::put32(payload + 4, request.length);  // every byte accepted
        } else if (request.type == wire::kIn) {
            answer.type = wire::kInDone;  // no bytes
        } else {
            return std::string();
        }
        std::string bytes(wire::kHeaderSize + answer.length, '\0');
        wire::encodeHeader(reinterpret_cast<uint8_t*>(&bytes[0]), answer);
        std::copy(payload, payload + answer.length, bytes.begin() + wire::kHeaderSize);
        return bytes;
    }

    // Takes the whole request frames a peer sent, queueing their answers:
    // false on a frame no host sends.
    bool takeRequests(uint64_t id, Peer& peer) {
        namespace wire = platform::usb::wire;
        while (peer.input.size() >= wire::kHeaderSize) {
            const wire::FrameHeader frame = wire::decodeHeader(reinterpret_cast<const uint8_t*>(peer.input.data()));
            if (frame.length > wire::kMaxPayload) return false;
            if (peer.input.size() < wire::kHeaderSize + frame.length) return true;
            peer.input.erase(0, wire::kHeaderSize + frame.length);
            std::string answer = answerTo(frame);
            const auto lateBy = peer.answersAtOnce ? std::chrono::milliseconds(0) : kLateBy;
            if (!answer.empty())
                late_.push_back(LateAnswer{std::chrono::steady_clock::now() + lateBy, id, std::move(answer)});
        }
        return true;
    }

    // Reads what a peer sent and answers it as the kind does: false when the
    // connection is over.
    bool receive(uint64_t id, Peer& peer) {
        char bytes[4096];
        const ssize_t got = ::recv(peer.fd, bytes, sizeof bytes, 0);
        if (got <= 0) return false;
        tried_[peer.socket] = true;
        if (kind_ == Kind::answeringLate || peer.answersAtOnce) {
            peer.input.append(bytes, std::size_t(got));
            return takeRequests(id, peer);
        }
        if (kind_ == Kind::boots) return true;
        return answer_.empty() ||
               ::send(peer.fd, answer_.data(), answer_.size(), MSG_NOSIGNAL) == ssize_t(answer_.size());
    }

    void serve() {
        while (takeEvents(msUntilNextLateAnswer()) >= 0) {
        }
    }

    // How long the next late answer may wait: -1 (for ever) without one.
    int msUntilNextLateAnswer() const {
        if (late_.empty()) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(late_.front().due -
                                                                                std::chrono::steady_clock::now());
        return int(std::max<long long>(0, left.count() + 1));
    }

    // Waits up to `timeoutMs` for the sockets' events and serves those that
    // came, then sends the late answers due: how many events came, -1 once
    // told to stop.
    int takeEvents(int timeoutMs) {
        epoll_event events[64];
        const int ready = ::epoll_wait(epoll_, events, 64, timeoutMs);
        for (int e = 0; e < ready; ++e) {
            const uint64_t id = events[e].data.u64;
            if (id == kStop) {
                for (auto& entry : peers_) ::close(entry.second.fd);
                peers_.clear();
                return -1;
            }
            if (id < listeners_.size()) {
                const int fd = ::accept4(listeners_[id], nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                ++connections_;
                const bool answersAtOnce = kind_ == Kind::answering || (kind_ == Kind::boots && booted_);
                if (watch(fd, nextPeer_)) peers_.emplace(nextPeer_++, Peer{fd, std::size_t(id), answersAtOnce, {}});
                else ::close(fd);
                continue;
            }
            const auto peer = peers_.find(id);
            if (peer == peers_.end() || receive(id, peer->second)) continue;
            ::close(peer->second.fd);
            peers_.erase(peer);
        }
        for (const auto now = std::chrono::steady_clock::now(); !late_.empty() && late_.front().due <= now;
             late_.pop_front()) {
            const auto peer = peers_.find(late_.front().peer);
            const std::string& bytes = late_.front().bytes;
            if (peer == peers_.end() ||
                ::send(peer->second.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                    ssize_t(bytes.size()))
                continue;
            ::close(peer->second.fd);
            peers_.erase(peer);
        }
        return std::max(ready, 0);
    }

    std::vector<std::string> paths_;
    Kind kind_;
    std::string answer_;
    std::vector<std::atomic<bool>> tried_;
    std::vector<int> listeners_;
    int epoll_ = -1;
    int stop_[2] = {-1, -1};
    bool listening_ = false;
    std::atomic<int> connections_{0};
    std::atomic<bool> booted_{false};
    // Of the thread that serves, or of the owner that serves by hand.
    std::map<uint64_t, Peer> peers_;
    std::deque<LateAnswer> late_;  // in the order they are due
    uint64_t nextPeer_ = 0;
    std::thread thread_;
};

}  // namespace test
}  // namespace tarnix
