#include "core/LogDirectory.h"
#include "platform/fs/TempDirectory.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnix {
namespace logging {

namespace fs = boost::filesystem;

namespace {

// The mode of the temporary folder itself: every user may make files in it,
// none may remove another's.
constexpr mode_t kSharedMode = 01777;

bool ensureDirectory(const fs::path& directory) {
    boost::system::error_code ec;
    if (fs::is_directory(directory, ec)) return true;
    fs::create_directory(directory, ec);
    return !ec && fs::is_directory(directory, ec);
}

// The log folder under the temporary folder, which the servers of every user
// share. Made with the temporary folder's mode (the umask does not cut it);
// one that this user made before with another mode gets it too.
bool ensureSharedDirectory(const fs::path& directory) {
    const std::string path = directory.string();
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        if (::mkdir(path.c_str(), kSharedMode) == 0) {
            (void)::chmod(path.c_str(), kSharedMode);
            return true;
        }
        if (errno != EEXIST || ::stat(path.c_str(), &info) != 0) return false;
    }
    if (!S_ISDIR(info.st_mode)) return false;
    if (info.st_uid == ::geteuid() && (info.st_mode & 07777) != kSharedMode) (void)::chmod(path.c_str(), kSharedMode);
    return true;
}

// Whether this process can make its log files in the folder. The probe file
// (empty; it stays) is made where it is missing; in a shared folder it may be
// another user's, which this one may not open: then the folder itself tells.
bool canLogIn(const fs::path& directory, const std::string& programName) {
    const std::string probe = (directory / (programName + "Log.log")).string();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    struct stat info;
    return (errno == EACCES || errno == EPERM) && ::lstat(probe.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           info.st_uid != ::geteuid() && ::access(directory.c_str(), W_OK | X_OK) == 0;
}

bool makeDirectory(const LogDirectory& directory) {
    return directory.instead ? ensureDirectory(directory.path) : ensureSharedDirectory(directory.path);
}

}  // namespace

bool remakeLogDirectory(const LogDirectory& directory, const std::string& programName) {
    return makeDirectory(directory) && canLogIn(directory.path, programName);
}

LogDirectory logDirectory(const std::string& programName) {
    // Warnings go to standard error: a server that cannot log where the
    // others do says so where its user sees it.
    const std::string temp = platform::userTempDirectory();
    if (temp.empty()) {
        std::cerr << "Warning: Could not get system temp path. Will not be able to create the log file.\n";
        return LogDirectory();
    }

    const fs::path shared = fs::path(temp) / (programName + "Log");
    if (!ensureSharedDirectory(shared)) {
        std::cerr << "Warning: Could not create directory '" << shared.string()
                  << "'. Will try to log into the local directory.\n";
    } else if (!canLogIn(shared, programName)) {
        std::cerr << "Warning: Could not access directory '" << shared.string()
                  << "'. Will try to log into the local directory.\n";
    } else {
        return LogDirectory{shared.string(), false};
    }

    boost::system::error_code ec;
    const fs::path local = fs::initial_path(ec) / (programName + "Log");
    if (ec || !ensureDirectory(local)) {
        std::cerr << "Warning: Could not create directory '" << local.string()
                  << "'. Will not be able to create the log file.\n";
        return LogDirectory();
    }
    if (!canLogIn(local, programName)) {
        std::cerr << "Warning: Could not access directory '" << local.string()
                  << "'. Will not be able to create the log file.\n";
        return LogDirectory();
    }
    return LogDirectory{local.string(), true};
}

}  // namespace logging
}  // namespace tarnix
