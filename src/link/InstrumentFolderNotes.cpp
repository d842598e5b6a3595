/*
 * Logs once when the instrument folder goes missing or stops being a folder, and once when it is
 * back, by remembering the last state it told.
 */
#include "link/InstrumentFolderNotes.h"

#include "core/Logging.h"

namespace tarnix {

using platform::usb::FolderState;

void InstrumentFolderNotes::look(const std::string& folder) {
    if (folder.empty()) return;
    // A new folder counts as told Present, so it logs nothing while present and warns at once when
    // missing.
    if (folder != folder_) {
        folder_ = folder;
        told_ = FolderState::Present;
    }
    const FolderState state = platform::usb::folderState(folder);
    if (state == FolderState::Unknown || state == told_) return;
    if (state == FolderState::Missing) {
        QVLOG(logging::warning) << "The instrument folder " << folder
                                << " does not exist; instruments are found there once it does.";
    } else if (state == FolderState::NotAFolder) {
        QVLOG(logging::warning) << "The instrument folder " << folder
                                << " is no folder; instruments are found there once it is one.";
    } else {
        QVLOG(logging::info) << "The instrument folder " << folder << " is there now.";
    }
    told_ = state;
}

}  // namespace tarnix
