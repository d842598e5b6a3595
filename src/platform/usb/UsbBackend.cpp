#include "platform/usb/UsbBackend.h"

#include "platform/usb/FolderWatch.h"

#include <algorithm>

namespace tarnix {
namespace platform {
namespace usb {

bool Backend::waitForChange(std::chrono::milliseconds timeout, int wakeFd) {
    waitForReadable(wakeFd, timeout);
    return false;
}

std::vector<Reach> Backend::reach(const std::vector<std::string>& paths, std::size_t wanted) {
    return std::vector<Reach>(std::min(paths.size(), wanted), Reach::yes);
}

bool Backend::stillPlugged(const std::string&, uint64_t) { return true; }

InstrumentClaim Backend::claim(const std::string&) { return InstrumentClaim(); }

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
