#pragma once
// The floor of a session's round trip on this machine: a server with a thread
// per connection that waits for its socket and a wake descriptor in epoll, as
// a session does, and sends each request back as it came, and a client that
// asks with the same bytes and connection code as the binary clients. What a
// request costs here is what the sockets and the scheduler cost, nothing else.
#include "ProcessSupport.h"
#include "RequestClients.h"
#include "platform/net/Socket.h"
#include "platform/net/SocketWaiter.h"
#include "platform/net/WakeEvent.h"
#include "platform/usb/WireProtocol.h"

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

namespace tarnix {
namespace bench {

namespace floor_detail {

// One connection, served with the session's own wait: its socket and a wake
// event in one epoll set.
inline void echo(platform::Socket socket) {
    platform::WakeEvent wake;
    platform::SocketWaiter waiter(socket.get(), wake.fd());
    if (!wake.valid() || !waiter.valid()) return;
    char buffer[65536];
    for (;;) {
        const platform::PollResult ready = waiter.wait(false, 500);
        if (ready.count < 0 || (ready.failed && !ready.readable)) return;
        if (ready.woken) wake.drain();
        if (!ready.readable) continue;
        const ssize_t received = platform::receiveSome(socket.get(), buffer, sizeof buffer);
        if (received <= 0 || !platform::usb::wire::sendAll(socket.get(), buffer, size_t(received))) return;
    }
}

}  // namespace floor_detail

// Serves on the loopback `port` until killed; 1 when it cannot listen.
inline int serveFloor(uint16_t port) {
    const platform::Socket listener = platform::createTcpSocket();
    if (!listener.valid() || !platform::setReuseAddress(listener.get(), true) ||
        !platform::bindIPv4(listener.get(), port, false) || !platform::listenOn(listener.get(), 128))
        return 1;
    for (;;) {
        platform::Socket client = platform::acceptClient(listener.get());
        if (!client.valid()) {
            if (errno == ECONNABORTED) continue;
            return 1;
        }
        platform::setNoDelay(client.get(), true);
        std::thread(floor_detail::echo, std::move(client)).detach();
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
