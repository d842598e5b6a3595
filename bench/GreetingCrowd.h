#pragma once
// A crowd of text clients that connect to a server at once, each timed from
// its connect to the last byte of its greeting. The calling thread makes
// every connection and waits for all of them in one epoll set; each greeting's
// arrival is the kernel's receive timestamp of the bytes that completed it,
// so that the client thread's own wait for a CPU (beside busy loops) is not
// counted as the server's. The connections stay open until the crowd is
// destroyed, as clients that stay.
#include <chrono>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tarnix {
namespace bench {

class GreetingCrowd {
public:
    struct Result {
        std::vector<double> greetedMs;  // one per client greeted
        int refused = 0;                // connect refused, or closed before its greeting was whole
        int notGreeted = 0;             // still waiting at the deadline
        int readTimed = 0;              // greeted without a kernel timestamp: timed at the read
        std::string greeting;           // the first one whole, the yardstick of the others
        std::string fault;              // a greeting unlike the first, or bytes behind one
    };

    // Connects `count` clients to the loopback `port` and waits at most
    // `within` for their greetings.
    GreetingCrowd(uint16_t port, int count, std::chrono::steady_clock::duration within)
        : clients_(size_t(count)) {
        run(port, within);
    }
    ~GreetingCrowd() {
        for (Client& client : clients_)
            if (client.fd >= 0) ::close(client.fd);
    }
    GreetingCrowd(const GreetingCrowd&) = delete;
    GreetingCrowd& operator=(const GreetingCrowd&) = delete;

    const Result& result() const { return result_; }

private:
    struct Client {
        int fd = -1;
        timespec connectAt{};
        std::string bytes;
        bool done = false;
    };

    static timespec realNow() {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return now;
    }
    static double millisBetween(const timespec& from, const timespec& to) {
        return double(to.tv_sec - from.tv_sec) * 1e3 + double(to.tv_nsec - from.tv_nsec) / 1e6;
    }

    void run(uint16_t port, std::chrono::steady_clock::duration within) {
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll < 0) {
            result_.fault = std::string("no epoll set: ") + std::strerror(errno);
            return;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int waiting = 0;
        for (size_t i = 0; i < clients_.size(); ++i) {
            Client& client = clients_[i];
            client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            const int on = 1;
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.u64 = i;
            if (client.fd < 0 || ::setsockopt(client.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
                ::epoll_ctl(epoll, EPOLL_CTL_ADD, client.fd, &event) != 0) {
                result_.fault = std::string("no client socket: ") + std::strerror(errno);
                break;
            }
            client.connectAt = realNow();
            if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                errno != EINPROGRESS) {
                ++result_.refused;
                client.done = true;
                continue;
            }
            ++waiting;
        }
        const auto end = std::chrono::steady_clock::now() + within;
        while (waiting > 0 && result_.fault.empty()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            epoll_event events[64];
            const int ready = ::epoll_wait(epoll, events, 64, int(left));
            for (int e = 0; e < ready; ++e) {
                Client& client = clients_[events[e].data.u64];
                if (client.done) continue;
                read(client);
                if (client.done) {
                    --waiting;
                    ::epoll_ctl(epoll, EPOLL_CTL_DEL, client.fd, nullptr);
                }
            }
        }
        result_.notGreeted = waiting;
        ::close(epoll);
    }

    // Takes what came; the client is done once its greeting is whole (timed)
    // or its connection ended without one (refused).
    void read(Client& client) {
        for (;;) {
            char data[512];
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            iovec piece{data, sizeof data};
            msghdr message{};
            message.msg_iov = &piece;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t got = ::recvmsg(client.fd, &message, 0);
            const timespec readAt = realNow();
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (got <= 0) {
                ++result_.refused;
                client.done = true;
                return;
            }
            client.bytes.append(data, size_t(got));
            const size_t end = client.bytes.find("\r\n");
            if (end == std::string::npos) continue;
            const timespec* arrived = nullptr;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                    arrived = reinterpret_cast<const timespec*>(CMSG_DATA(c));
            if (!arrived) ++result_.readTimed;
            result_.greetedMs.push_back(millisBetween(client.connectAt, arrived ? *arrived : readAt));
            client.done = true;
            if (result_.greeting.empty()) result_.greeting = client.bytes.substr(0, end + 2);
            if (client.bytes != result_.greeting && result_.fault.empty())
                result_.fault = "a greeting unlike the first: \"" + client.bytes + "\" after \"" + result_.greeting +
                                "\"";
            return;
        }
    }

    std::vector<Client> clients_;
    Result result_;
};

}  // namespace bench
}  // namespace tarnix
