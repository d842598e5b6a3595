#pragma once
#include <string>

namespace tarnix {
namespace platform {
namespace usb {

// What stands at the path of a folder.
enum class FolderState {
    Present,     // a folder, or a link to one
    Missing,     // nothing (also a link to nothing, or a path through a file)
    NotAFolder,  // a file or anything else that is no folder
    Unknown,     // cannot be told (no permission to look, a link loop)
};

FolderState folderState(const std::string& path);

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
