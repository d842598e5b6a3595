#pragma once
// The floor of a session's round trip on this machine: a server with a thread
// per connection that waits for its socket and a wake descriptor in epoll, as
// a session does, and sends each request back as it came, and a client that
// asks with the same bytes and connection code as the binary clients. What a
// request costs here is what the sockets and the scheduler cost, nothing else.
#include "ProcessSupport.h"
#include "RequestClients.h"

#include <cerrno>
#include <memory>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>

namespace tarnix {
namespace bench {

namespace floor_detail {

inline bool sendAll(int socket, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t sent = ::send(socket, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        length -= size_t(sent);
    }
    return true;
}

// Closes a descriptor when it goes.
struct Descriptor {
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    const int fd;
};

inline void echo(int client) {
    const Descriptor socket(client);
    const Descriptor wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    const Descriptor poller(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.fd = socket.fd;
    bool ready = wake.fd >= 0 && poller.fd >= 0 && ::epoll_ctl(poller.fd, EPOLL_CTL_ADD, socket.fd, &watch) == 0;
    watch.data.fd = wake.fd;
    ready = ready && ::epoll_ctl(poller.fd, EPOLL_CTL_ADD, wake.fd, &watch) == 0;
    char buffer[65536];
    while (ready) {
        epoll_event events[2];
        const int count = ::epoll_wait(poller.fd, events, 2, 500);
        if (count < 0 && errno != EINTR) break;
        if (count <= 0) continue;
        const ssize_t received = ::recv(socket.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received == 0 || (received < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (received > 0 && !sendAll(socket.fd, buffer, size_t(received))) break;
    }
}

}  // namespace floor_detail

// Serves on the loopback `port` until killed; 1 when it cannot listen.
inline int serveFloor(uint16_t port) {
    const floor_detail::Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.fd, 128) != 0)
        return 1;
    for (;;) {
        const int client = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return 1;
        }
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(floor_detail::echo, client).detach();
    }
}

// A client of serveFloor that sends the binary get request of `path` (the
// next sequence id each time) and wants the same bytes back.
inline Ask floorClient(uint16_t port, const std::string& path) {
    auto connection = std::make_shared<Connection>(port);
    if (!connection->connected()) return {};
    return [connection, path, n = uint32_t(0)]() mutable {
        const std::string request = binaryGetRequest(path, uint16_t(n++ % 65535 + 1));
        return connection->send(request) && connection->receive([&](const std::string& b) -> size_t {
            const size_t common = std::min(b.size(), request.size());
            if (b.compare(0, common, request, 0, common) != 0)
                throw BadAnswer("the floor server sent back \"" + printable(b) + "\"");
            return b.size() >= request.size() ? request.size() : 0;
        });
    };
}

// The floor server as a process of its own (this program run with
// `argument` and the port), so that its costs are counted apart from the
// clients'; null when it did not take a connection within 10 s.
inline std::unique_ptr<ChildProcess> startFloor(const std::string& argument, const std::string& directory,
                                                uint16_t& port) {
    port = freeLoopbackPort();
    auto floor = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/proc/self/exe", argument, std::to_string(port)}, std::vector<std::string>{},
        directory + "/floor.out");
    for (const auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        if (Connection(port).connected()) return floor;
    return nullptr;
}

}  // namespace bench
}  // namespace tarnix
