#pragma once
// An instrument that boots slowly: a socket at the instrument's path that
// accepts connections and gives no answer until it is told to answer; from
// then on it relays connections byte for byte to an instrument listening at
// another path. While it boots it
// - reads nothing: the connections it holds are relayed too once it answers
//   (a process that starts late, or is stopped),
// - reads what comes and drops it: those connections stay open and silent
//   for good, and only connections made after it answers are relayed (the
//   part that took them while it started never answers them),
// - answers what comes with a line of text (a program that is no
//   instrument): those connections go on so, and only connections made after
//   it answers are relayed, or
// - reads what comes and drops it, and once it answers relays what comes
//   from then on on every connection, those it holds too (a hung socket that
//   comes to life).
// One thread serves every connection.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnix {
namespace test {

class SlowBootRelay {
public:
    enum class Boot { readsNothing, dropsQuestions, answersGarbage, dropsQuestionsThenServesAll };

    // `path`: where it listens; `instrument`: where the instrument listens.
    SlowBootRelay(std::string path, std::string instrument, Boot boot = Boot::readsNothing)
        : path_(std::move(path)), instrument_(std::move(instrument)), boot_(boot) {
        const sockaddr_un address = addressOf(path_);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        listening_ = listener_ >= 0 && epoll_ >= 0 &&
                     ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(listener_, 16) == 0 && ::pipe2(wake_, O_CLOEXEC) == 0 && watch(listener_) &&
                     watch(wake_[0]);
        if (listening_) thread_ = std::thread([this] { serve(); });
    }
    ~SlowBootRelay() {
        if (thread_.joinable()) {
            stopping_ = true;
            (void)!::write(wake_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {listener_, epoll_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
        ::unlink(path_.c_str());
    }
    SlowBootRelay(const SlowBootRelay&) = delete;
    SlowBootRelay& operator=(const SlowBootRelay&) = delete;

    bool listening() const { return listening_; }
    // Connections accepted so far.
    int connections() const { return connections_.load(); }
    // Bytes read and dropped (or answered with text) while it booted.
    long dropped() const { return dropped_.load(); }
    // From now on every connection is relayed (but those it read while it
    // booted, unless it serves them all).
    void answer() {
        relaying_ = true;
        (void)!::write(wake_[1], "x", 1);
    }
    // Whether a held connection could not be relayed (the instrument refused it).
    bool failed() const { return failed_.load(); }

private:
    static sockaddr_un addressOf(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        return address;
    }
    bool watch(int fd) const {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
    }
    void closePair(int fd) {
        const auto found = partner_.find(fd);
        if (found == partner_.end()) return;
        const int other = found->second;
        ::close(fd);
        ::close(other);
        partner_.erase(fd);
        partner_.erase(other);
    }
    // Connects a held connection to the instrument and relays it from now on
    // (`watched`: it is in the epoll set already).
    void relay(int peer, bool watched = false) {
        const sockaddr_un address = addressOf(instrument_);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            failed_ = true;
            if (fd >= 0) ::close(fd);
            ::close(peer);
            return;
        }
        partner_[peer] = fd;
        partner_[fd] = peer;
        if (!watched) watch(peer);
        watch(fd);
    }
    // Passes on what came at `fd`: false when its connection is over.
    bool pass(int fd) {
        char bytes[65536];
        // Not waiting: an event of a batch may name a descriptor closed and
        // made anew meanwhile.
        const ssize_t got = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (got <= 0) return false;
        const int to = partner_.at(fd);
        for (ssize_t sent = 0; sent < got;) {
            const ssize_t n = ::send(to, bytes + sent, std::size_t(got - sent), MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += n;
        }
        return true;
    }
    // Reads and drops (or answers with text) what came at a connection
    // taken while it booted: false when that connection is over.
    bool drop(int fd) {
        static const char kGarbage[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
        char bytes[4096];
        const ssize_t got = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (got <= 0) return false;
        dropped_ += got;
        return boot_ != Boot::answersGarbage ||
               ::send(fd, kGarbage, sizeof kGarbage - 1, MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(sizeof kGarbage - 1);
    }
    void serve() {
        std::vector<int> held;
        std::set<int> dropping;
        while (!stopping_) {
            epoll_event events[64];
            const int ready = ::epoll_wait(epoll_, events, 64, -1);
            if (relaying_) {
                for (int peer : held) relay(peer);
                held.clear();
            }
            if (relaying_ && boot_ == Boot::dropsQuestionsThenServesAll) {
                for (int peer : dropping) relay(peer, true);
                dropping.clear();
            }
            for (int e = 0; e < ready; ++e) {
                const int fd = events[e].data.fd;
                if (fd == wake_[0]) {
                    char drained[16];
                    (void)!::read(wake_[0], drained, sizeof drained);
                } else if (fd == listener_) {
                    const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (peer < 0) continue;
                    ++connections_;
                    if (relaying_) {
                        relay(peer);
                    } else if (boot_ != Boot::readsNothing && watch(peer)) {
                        dropping.insert(peer);
                    } else {
                        held.push_back(peer);
                    }
                } else if (dropping.count(fd)) {
                    if (drop(fd)) continue;
                    ::close(fd);
                    dropping.erase(fd);
                } else if (partner_.count(fd) && !pass(fd)) {
                    closePair(fd);
                }
            }
        }
        for (int peer : held) ::close(peer);
        for (int peer : dropping) ::close(peer);
        for (const auto& pair : partner_) ::close(pair.first);
    }

    std::string path_, instrument_;
    Boot boot_;
    int listener_ = -1, epoll_ = -1;
    int wake_[2] = {-1, -1};
    bool listening_ = false;
    std::atomic<bool> relaying_{false}, stopping_{false}, failed_{false};
    std::atomic<int> connections_{0};
    std::atomic<long> dropped_{0};
    std::map<int, int> partner_;  // each relayed descriptor and the other end of its connection
    std::thread thread_;
};

}  // namespace test
}  // namespace tarnix
