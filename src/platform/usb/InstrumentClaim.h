#pragma once
#include "platform/usb/UsbBackend.h"

#include <string>

namespace tarnix {
namespace platform {
namespace usb {

// The claim file of the instrument socket at `socketPath`: hidden, beside it
// (".lq3-1234.sock.claim" for "lq3-1234.sock").
std::string claimFileOf(const std::string& socketPath);

// Claims the instrument socket at `socketPath` for this process: an exclusive
// lock on the claim file beside the socket that the path leads to (through
// any links), so that every process that finds the instrument meets the same
// file. The file is taken for reading where it cannot be written (another
// user's, or one that cannot be changed): the lock is the claim. The holder
// marks its claim with a record lock, by which the system tells others its
// process id; the file holds that id too, for people, where the holder could
// write it. The kernel lets the locks go when the process ends, however it
// ends, so a claim is never left over; the file itself is removed when the
// last hold of this process goes. Another process's claim refuses this one
// (inUse, holder); claims made in this process share one hold. A claim that
// cannot be made gives `error` and `why`: no regular file at the path (a
// folder, a link, a FIFO in its place), or none that can be opened (missing
// in a folder this process cannot write).
InstrumentClaim claimInstrumentSocket(const std::string& socketPath);

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
