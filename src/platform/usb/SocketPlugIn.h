#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace tarnix {
namespace platform {
namespace usb {

// Which socket file stands at a path of the instrument folder: its plug-in,
// made of the file's inode number (the low half) and its birth time. A
// socket made anew (an instrument plugged in again) is another file, born
// later, even where it got the inode number of the one before; the plug-in
// stays while the file stays, whatever is done to it (its mode, owner or
// times set, a link made or removed, renamed away and back), so that nobody
// takes the instrument for plugged in anew meanwhile. Where the file system
// keeps no birth time, the change time takes its place (which moves with
// such changes: the instrument is then probed anew, though never taken for
// pulled out, sameSocketFile).
//
// The plug-in of the socket named `name` in the folder open at `folder`
// (AT_FDCWD: `name` is a path); 0 with errno set when no socket stands
// there (ENOTSOCK: something else does).
uint64_t plugInAt(int folder, const char* name);
uint64_t plugInAt(const std::string& path);

// Whether two plug-ins are marks of the same socket file, also where the
// change time took the birth time's place and moved between them.
bool sameSocketFile(uint64_t one, uint64_t other);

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
