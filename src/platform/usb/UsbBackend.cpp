/*
 * Gives the Backend's optional hooks their defaults, for a source that cannot knock at, watch or
 * claim instruments: every knock counts as answered, every instrument as still plugged in, and
 * claims hold nothing and refuse nothing.
 */
#include "platform/usb/UsbBackend.h"

#include "platform/usb/FolderWatch.h"


namespace tarnix {
namespace platform {
namespace usb {

bool Backend::waitForChange(std::chrono::milliseconds timeout, int wakeFd) {
    // Sleeps out the timeout or until wakeFd turns readable; either way no change was seen, hence
    // false.
    waitForReadable(wakeFd, timeout);
    return false;
}

Knock Backend::knock(const std::string&, uint64_t) { return Knock::answered; }

void Backend::forgetKnock(const PlugIn&) {}

void Backend::keepKnocks(const std::set<PlugIn>&) {}

bool Backend::waitForAnswers(const std::vector<PlugIn>&, std::chrono::steady_clock::time_point) { return false; }

bool Backend::waitForNewcomers(std::chrono::steady_clock::time_point) { return false; }

std::chrono::steady_clock::time_point Backend::nextLook() const {
    return std::chrono::steady_clock::time_point::max();
}

bool Backend::stillPlugged(const std::string&, uint64_t) { return true; }

InstrumentClaim Backend::claim(const std::string&) { return InstrumentClaim(); }

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
