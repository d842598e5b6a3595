#pragma once
#include "platform/usb/FolderState.h"

#include <string>

namespace tarnix {

// Tells once that the instrument folder does not exist or is no folder (no
// instrument is found there meanwhile), and once that it is there again.
// A folder that cannot be read is the device list's to tell.
class InstrumentFolderNotes {
public:
    // Looks at `folder` (nothing to look at when empty) and tells a change.
    void look(const std::string& folder);

private:
    std::string folder_;
    platform::usb::FolderState told_ = platform::usb::FolderState::Present;
};

}  // namespace tarnix
