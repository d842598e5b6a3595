/*
 * Tells what stands at a folder's path, following links as stat does.
 */
#include "platform/usb/FolderState.h"

#include <cerrno>
#include <sys/stat.h>

namespace tarnix {
namespace platform {
namespace usb {

FolderState folderState(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? FolderState::Present : FolderState::NotAFolder;
    // ENOTDIR means a file stands on the way, so nothing can be there.
    return errno == ENOENT || errno == ENOTDIR ? FolderState::Missing : FolderState::Unknown;
}

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
