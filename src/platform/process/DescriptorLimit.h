#pragma once
#include <cstddef>

namespace tarnix {
namespace platform {

// How many descriptors this process may have open at once (its soft limit);
// 1024 when it cannot be told, a million when there is no limit.
std::size_t descriptorLimit();

// Raises the soft limit of open descriptors to the hard limit (a login
// shell often starts programs at 1,024 while allowing far more). Returns the
// soft limit before; the limit in force after is descriptorLimit().
std::size_t raiseDescriptorLimit();

// Grows this process's table of descriptors to hold the first
// min(limit, kReservedDescriptorTable) at once. Called while the process has
// one thread: the kernel grows the table of a process with several threads
// only after a grace period of all CPUs (tens of milliseconds on a busy
// machine), during which the thread that opens the descriptor, the listener
// taking a crowd of clients, waits, as do all who wait for it.
constexpr std::size_t kReservedDescriptorTable = 8192;
void reserveDescriptorTable();

// How many descriptors this process has open now (the entries of
// /proc/self/fd, which it takes one more descriptor to read); the limit when
// they cannot be counted. Costs a system call per few dozen descriptors.
std::size_t openDescriptorCount();

// How a server's descriptors are shared at a limit, so that what looks for
// instruments never takes what clients need, whatever the limit:
// - knocks: at most this many connections to sockets of the instrument
//   folder that are asked whether they are instruments (at 1,024: 64);
// - own: kept for the server's own work (log files, the look at the
//   folder, probes, the instruments' connections, a session's set-up);
// - sessions: the rest, for the clients.
struct DescriptorShares {
    std::size_t knocks;
    std::size_t own;
    std::size_t sessions;
};
DescriptorShares descriptorShares(std::size_t limit);

}  // namespace platform
}  // namespace tarnix
