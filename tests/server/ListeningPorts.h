#pragma once
// The TCP sockets of this machine's loopback tests, from /proc and the
// kernel's socket diagnostics: which process listens on a port, with what
// backlog, and what is still connected to it.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace tarnix {
namespace test {

struct TcpSocketEntry {
    unsigned long localPort = 0;
    std::string state;  // "0A" listens
    std::string inode;  // "0" once no process holds the socket
    // Bytes the program has not read yet; of a listening socket, the
    // connections waiting to be accepted.
    unsigned long receiveQueue = 0;
};

// The IPv4 TCP sockets in /proc/net/tcp.
inline std::vector<TcpSocketEntry> tcpSockets() {
    std::ifstream file("/proc/net/tcp");
    std::vector<TcpSocketEntry> sockets;
    std::string line;
    std::getline(file, line);  // the heading
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        // "send:receive", both in hex.
        const auto split = queues.find(':');
        if (split == std::string::npos) continue;
        sockets.push_back(TcpSocketEntry{std::stoul(local.substr(colon + 1), nullptr, 16), state, inode,
                                         std::stoul(queues.substr(split + 1), nullptr, 16)});
    }
    return sockets;
}

// Connections that a program still holds open on the local TCP port `port`,
// besides its listening socket: IPv4 sockets on that port that a process
// owns (an inode) and that do not listen. A socket its program has closed
// keeps no inode, whatever state it lingers in.
inline int openConnectionsOnPort(uint16_t port) {
    int n = 0;
    for (const TcpSocketEntry& socket : tcpSockets())
        if (socket.localPort == port && socket.state != "0A" && socket.inode != "0") ++n;
    return n;
}

// The backlog of the IPv4 socket listening on `port`: how many connections
// it holds for its program to accept (the kernel tells it through its socket
// diagnostics, as `ss -l` shows it); 0 when it cannot be told.
inline unsigned long listenBacklog(uint16_t port) {
    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) return 0;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1u << 10;  // TCP_LISTEN
    unsigned long backlog = 0;
    if (::send(diag, &ask, sizeof ask, 0) == ssize_t(sizeof ask)) {
        alignas(nlmsghdr) char buffer[32768];
        for (bool done = false; !done && backlog == 0;) {
            const ssize_t got = ::recv(diag, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            // The replies lie one behind the other, each aligned.
            for (std::size_t at = 0; !done && at + sizeof(nlmsghdr) <= std::size_t(got);) {
                const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer + at);
                if (reply->nlmsg_len < sizeof(nlmsghdr) || at + reply->nlmsg_len > std::size_t(got)) break;
                done = reply->nlmsg_type == NLMSG_DONE || reply->nlmsg_type == NLMSG_ERROR;
                if (!done && reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
                    if (ntohs(socket->id.idiag_sport) == port) backlog = socket->idiag_wqueue;
                }
                at += NLMSG_ALIGN(reply->nlmsg_len);
            }
        }
    }
    ::close(diag);
    return backlog;
}

// Bytes that clients sent to the program listening on `port` and that it has
// not read yet, over all its connections.
inline unsigned long unreadOnPort(uint16_t port) {
    unsigned long unread = 0;
    for (const TcpSocketEntry& socket : tcpSockets())
        if (socket.localPort == port && socket.state != "0A") unread += socket.receiveQueue;
    return unread;
}

// Whether process `pid` itself listens on `port`. A server that lost its port
// to a parallel test's server started on the same pick must not be taken for
// ready because that other server answers there.
inline bool listensOn(pid_t pid, uint16_t port) {
    std::vector<std::string> listening;
    for (const TcpSocketEntry& socket : tcpSockets())
        if (socket.localPort == port && socket.state == "0A") listening.push_back("socket:[" + socket.inode + "]");
    if (listening.empty()) return false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (!dir) return false;
    bool found = false;
    char target[64];
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        for (const std::string& inode : listening) found = found || inode == target;
    }
    ::closedir(dir);
    return found;
}

}  // namespace test
}  // namespace tarnix
