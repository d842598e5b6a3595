#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>

namespace tarnix {
namespace platform {
namespace usb {

// Which socket file stands at a path of the instrument folder: its plug-in.
// A socket made anew (an instrument plugged in again) is another file, with
// its own change time, even where it got the inode number of the one before.
// The low half is the file's inode number, so that the file can be told
// apart from its change time, which moves also while the file stays (its
// mode, owner, times or links changed); the high half mixes in the change time.
uint64_t plugInOf(const struct stat& info);

// Whether two plug-ins are marks of the same socket file, whatever happened
// to its change time between them.
bool sameSocketFile(uint64_t one, uint64_t other);

// The plug-in of the socket at `path` now; 0 with errno set when no socket
// stands there (ENOTSOCK: something else does).
uint64_t plugInAt(const std::string& path);

// A connection made by `connect` (a descriptor, or -1 with errno set) for
// the socket of `plugIn` at `path` (0: whatever stands there): the socket it
// reached is the one that stood there before and after it was made, or none
// (-1 with errno ENOENT; the descriptor is closed). A connection goes by path, a while after the
// look that found the plug-in: meanwhile another socket may have taken the
// place (a simulator that replaced a stale socket). Reaching that one under
// the old plug-in, a device would talk to the socket that stands and be
// taken for pulled out at the next look, which finds another plug-in there.
int connectToPlugIn(const std::string& path, uint64_t plugIn, const std::function<int()>& connect);

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
