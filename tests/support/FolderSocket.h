#pragma once
// A socket in an instrument folder that is no working instrument, for the
// tests and benchmarks of finding instruments beside it. It listens at its
// path with an accept queue as long as a simulator's, and
// - never accepts: what a stopped simulator looks like (connections queue up
//   until the queue is full), or
// - accepts every connection and answers each read with `answer`: nothing (a
//   hung instrument) or bytes that are no instrument's answer (a stranger).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnix {
namespace test {

class FolderSocket {
public:
    enum class Kind { neverAccepting, accepting };

    FolderSocket(const std::string& path, Kind kind, std::string answer = std::string())
        : path_(path), answer_(std::move(answer)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        listening_ = listener_ >= 0 &&
                     ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(listener_, 16) == 0;
        if (listening_ && kind == Kind::accepting) {
            listening_ = ::pipe2(stop_, O_CLOEXEC) == 0;
            if (listening_) thread_ = std::thread([this] { serve(); });
        }
    }
    ~FolderSocket() {
        if (thread_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {listener_, stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
        ::unlink(path_.c_str());
    }
    FolderSocket(const FolderSocket&) = delete;
    FolderSocket& operator=(const FolderSocket&) = delete;

    bool listening() const { return listening_; }
    int connections() const { return connections_.load(); }
    // Whether somebody has tried it: sent it bytes (a request that one that
    // accepts has read), or queued a connection at one that never accepts.
    bool tried() const {
        if (thread_.joinable()) return bytesReceived_.load() > 0;
        pollfd waiting{listener_, POLLIN, 0};
        return ::poll(&waiting, 1, 0) == 1;
    }

private:
    void serve() {
        std::vector<int> peers;
        for (bool running = true; running;) {
            std::vector<pollfd> watched{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (int peer : peers) watched.push_back({peer, POLLIN, 0});
            if (::poll(watched.data(), watched.size(), -1) <= 0) continue;
            running = !(watched[0].revents & POLLIN);
            if (watched[1].revents & POLLIN) {
                const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer >= 0) peers.push_back(peer), ++connections_;
            }
            for (std::size_t i = 2; i < watched.size(); ++i) {
                if (!watched[i].revents) continue;
                char bytes[4096];
                const ssize_t got = ::recv(watched[i].fd, bytes, sizeof bytes, 0);
                if (got > 0) bytesReceived_ += std::size_t(got);
                if (got > 0 && (answer_.empty() || ::send(watched[i].fd, answer_.data(), answer_.size(),
                                                          MSG_NOSIGNAL) == ssize_t(answer_.size())))
                    continue;
                ::close(watched[i].fd);
                peers.erase(std::find(peers.begin(), peers.end(), watched[i].fd));
            }
        }
        for (int peer : peers) ::close(peer);
    }

    std::string path_;
    std::string answer_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    bool listening_ = false;
    std::atomic<int> connections_{0};
    std::atomic<std::size_t> bytesReceived_{0};
    std::thread thread_;
};

}  // namespace test
}  // namespace tarnix
