#pragma once
// A connected pair of Unix stream sockets, for tests that play both ends.
#include "platform/net/Socket.h"

#include <stdexcept>
#include <sys/socket.h>

namespace tarnix {
namespace test {

// Both ends, closed with the pair (or one before it: `first.close()`).
struct SocketPair {
    SocketPair() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error("socketpair failed");
        first = platform::Socket(ends[0]);
        second = platform::Socket(ends[1]);
    }

    platform::Socket first;
    platform::Socket second;
};

}  // namespace test
}  // namespace tarnix
