#include "core/LogFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tarnix {
namespace logging {

namespace {

struct NumberedFile {
    unsigned number;
    std::string path;
};

bool digitsAt(const std::string& text, std::size_t from, std::size_t count) {
    return text.size() >= from + count &&
           std::all_of(text.begin() + long(from), text.begin() + long(from + count),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// The number of a log file name of the program ("<program>_<8 digits>_<5 or
// more digits>.log"); false for any other name.
bool numberOf(const std::string& name, const std::string& programName, unsigned& number) {
    const std::string head = programName + "_";
    const std::string tail = ".log";
    if (name.compare(0, head.size(), head) != 0 || !digitsAt(name, head.size(), 8) ||
        name.size() < head.size() + 8 + 1 + 5 + tail.size() || name[head.size() + 8] != '_' ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::size_t from = head.size() + 9;
    const std::size_t count = name.size() - tail.size() - from;
    if (!digitsAt(name, from, count) || count > 9) return false;
    number = unsigned(std::stoul(name.substr(from, count)));
    return true;
}

// The program's log files in the folder, oldest (lowest number) first.
std::vector<NumberedFile> logFilesIn(const std::string& directory, const std::string& programName) {
    std::vector<NumberedFile> files;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return files;
    while (const dirent* entry = ::readdir(dir)) {
        unsigned number = 0;
        if (numberOf(entry->d_name, programName, number)) files.push_back({number, directory + "/" + entry->d_name});
    }
    ::closedir(dir);
    std::sort(files.begin(), files.end(), [](const NumberedFile& a, const NumberedFile& b) {
        return a.number != b.number ? a.number < b.number : a.path < b.path;
    });
    return files;
}

uintmax_t freeSpace(const std::string& directory) {
    struct statvfs disk;
    if (::statvfs(directory.c_str(), &disk) != 0) return UINTMAX_MAX;
    return uintmax_t(disk.f_bavail) * disk.f_frsize;
}

}  // namespace

LogFiles::LogFiles(LogDirectory directory, std::string programName, Limits limits, Notice notice)
    : directory_(std::move(directory)),
      programName_(std::move(programName)),
      limits_(limits),
      notice_(std::move(notice)) {
    // Numbering goes on after the highest number there.
    const std::vector<NumberedFile> files = logFilesIn(directory_.path, programName_);
    if (!files.empty()) next_ = files.back().number + 1;
}

LogFiles::~LogFiles() { close(); }

std::string LogFiles::nameOf(unsigned number) const {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", &local);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%05u", number);
    return programName_ + "_" + date + "_" + digits + ".log";
}

bool LogFiles::open() {
    bool folderGone = false;
    for (;;) {
        const std::string path = directory_.path + "/" + nameOf(next_);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) {
            ++next_;  // another program's, or one left before
            continue;
        }
        if (fd < 0 && errno == ENOENT && !folderGone) {
            // Made again as at start.
            folderGone = true;
            if (remakeLogDirectory(directory_, programName_)) continue;
            tellNone(true);
            return false;
        }
        if (fd < 0) {
            tellNone(false);
            return false;
        }
        // Tells the collectors of the others that this file is written.
        (void)::flock(fd, LOCK_EX | LOCK_NB);
        ++next_;
        fd_ = fd;
        written_ = 0;
        nextLook_ = std::chrono::steady_clock::now() + limits_.removalLookInterval;
        const std::string removedPath = path_;
        path_ = path;
        tellOpened(removedPath, folderGone);
        return true;
    }
}

// The open file has no name left when it was removed, alone or with its
// folder: lines written into it could never be read.
bool LogFiles::removed() {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextLook_) return false;
    nextLook_ = now + limits_.removalLookInterval;
    struct stat info;
    return ::fstat(fd_, &info) == 0 && info.st_nlink == 0;
}

std::string LogFiles::whatWasRemoved(const std::string& removedPath, bool folderGone) const {
    if (!folderGone) return "The log file '" + removedPath + "' was removed.";
    return "The log directory '" + directory_.path + "' was removed" +
           (removedPath.empty() ? std::string() : " with the log file '" + removedPath + "'") + ".";
}

void LogFiles::tellOpened(const std::string& removedPath, bool folderGone) {
    if (!removalUntold_ && !folderGone) return;
    // Once a failure was told, only how it ended.
    std::string line = failureTold_ ? std::string() : "Warning: " + whatWasRemoved(removedPath, folderGone) + " ";
    if (!folderGone)
        line += "Will";
    else if (failureTold_)
        line += "Created the log directory '" + directory_.path + "' again; will";
    else
        line += "Created it again; will";
    notice_(line + " log to '" + path_ + "'.");
    removalUntold_ = false;
    failureTold_ = false;
}

void LogFiles::tellNone(bool folderGone) {
    if ((!removalUntold_ && !folderGone) || failureTold_) return;
    notice_("Warning: " + whatWasRemoved(path_, folderGone) + " " +
            (folderGone ? "Could not create it again" : "Could not create a new log file there") +
            "; will try again at the next log line.");
    failureTold_ = true;
}

void LogFiles::close() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    collect();
}

void LogFiles::collect() {
    const std::vector<NumberedFile> files = logFilesIn(directory_.path, programName_);
    std::vector<uintmax_t> sizes;
    uintmax_t total = 0;
    for (const NumberedFile& file : files) {
        struct stat info;
        sizes.push_back(::lstat(file.path.c_str(), &info) == 0 ? uintmax_t(info.st_size) : 0);
        total += sizes.back();
    }
    uintmax_t free = freeSpace(directory_.path);
    for (std::size_t i = 0; i < files.size() && (total > limits_.maxCollectedSize || free < limits_.minFreeSpace);
         ++i) {
        const int fd = ::open(files[i].path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // A file another program still writes is its own to keep.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(files[i].path.c_str()) == 0) {
            total -= sizes[i];
            free += sizes[i];
        }
        ::close(fd);
    }
}

LogFiles::Turn LogFiles::makeRoomFor(std::size_t length) {
    if (fd_ >= 0 && removed()) {
        removalUntold_ = true;
        close();
    }
    if (fd_ >= 0 && written_ > 0 && written_ + length + 1 > limits_.rotationSize) close();
    if (fd_ >= 0) return Turn::ready;
    return open() ? Turn::opened : Turn::none;
}

void LogFiles::writeLine(const std::string& line) {
    if (fd_ < 0) return;
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a full disk: the rest of the line is lost
        done += std::size_t(n);
    }
    written_ += done;
}

}  // namespace logging
}  // namespace tarnix
