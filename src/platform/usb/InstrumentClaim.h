#pragma once
#include "platform/usb/UsbBackend.h"

#include <string>

namespace tarnix {
namespace platform {
namespace usb {

// The claim file of the instrument socket at `socketPath`: hidden, beside it
// (".lq3-1234.sock.claim" for "lq3-1234.sock").
std::string claimFileOf(const std::string& socketPath);

// Claims the instrument socket at `socketPath` for this process, as a process
// claims a USB interface: whatever happens to files meanwhile, no other
// process claims it while this one holds it. The claim is a mark in the
// abstract namespace of sockets, named after the socket's place (its folder,
// whatever links lead there, and its name), which lives exactly as long as
// this process holds it and which no file cleaner can remove; and an
// exclusive lock on the claim file beside the socket, where holders meet that
// do not share this process's namespace and where people look. The file is
// taken for reading where it cannot be written (another user's, or one that
// cannot be changed): the lock is the claim. The holder marks its claim file
// with a record lock, by which the system tells others its process id; the
// file holds that id too, for people, where the holder could write it. The
// kernel lets the mark and the locks go when the process ends, however it
// ends, so a claim is never left over; the file itself is removed when the
// last hold of this process goes. Another process's claim refuses this one
// (inUse, holder: as the claim file's record lock, or else the mark, tells
// it); claims made in this process share one hold. A claim that cannot be
// made gives `error` and `why`: no regular file at the claim file's path (a
// folder, a link, a FIFO in its place), or none that can be opened (missing
// in a folder this process cannot write).
InstrumentClaim claimInstrumentSocket(const std::string& socketPath);

// Keeps this process's claims, to be called every second or so while it
// holds any: a claim file that was removed (a cleaner of the temporary
// folder, a person) while the instrument's socket stays in its place is made
// again, so that it tells again who holds the instrument, and those who
// asked the mark who holds it are answered, so that asking never fills its
// queue.
void keepInstrumentClaims();

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
