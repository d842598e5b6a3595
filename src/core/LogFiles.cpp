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
#include <system_error>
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

std::string errorText(int error) { return std::system_category().message(error); }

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

bool LogFiles::open(std::string& failure) {
    bool folderMadeAgain = false;
    for (;;) {
        const std::string path = directory_.path + "/" + nameOf(next_);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
        const int error = errno;
        if (fd < 0 && error == EEXIST) {
            ++next_;  // another program's, or one left before
            continue;
        }
        if (fd < 0 && (error == ENOENT || error == ENOTDIR) && !folderMadeAgain) {
            // The folder is gone, or something else stands in its place: made again as at start.
            if (!folderRemovalTold_) untoldEvent_ = folderEvent();
            if (remakeLogDirectory(directory_, programName_)) {
                folderMadeAgain = true;
                continue;
            }
            folderRemovalTold_ = true;
            failure = "Could not create it again";
            return false;
        }
        if (fd < 0) {
            failure = "Could not create a log file in '" + directory_.path + "' (" + errorText(error) + ")";
            return false;
        }
        // Tells the collectors of the others that this file is written.
        (void)::flock(fd, LOCK_EX | LOCK_NB);
        ++next_;
        fd_ = fd;
        written_ = 0;
        nextLook_ = std::chrono::steady_clock::now() + limits_.removalLookInterval;
        path_ = path;
        tellOpened(folderMadeAgain);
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

std::string LogFiles::folderEvent() const {
    struct stat info;
    const bool fileInItsPlace = ::lstat(directory_.path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
    return "The log directory '" + directory_.path + "' was removed" +
           (path_.empty() ? std::string() : " with the log file '" + path_ + "'") +
           (fileInItsPlace ? ", and a file stands in its place." : ".");
}

void LogFiles::tellOpened(bool folderMadeAgain) {
    std::string line;
    if (!untoldEvent_.empty())
        line = "Warning: " + untoldEvent_ + (folderMadeAgain ? " Created it again; will" : " Will");
    else if (folderMadeAgain)
        line = "Created the log directory '" + directory_.path + "' again; will";  // its removal was told
    else if (lossTold_)
        line = "Will";  // after a file that could not be made or written
    else
        return;
    notice_(line + " log to '" + path_ + "'.");
    untoldEvent_.clear();
    folderRemovalTold_ = false;
}

// The line in hand is lost. The first one lost is told, and so is a removal
// that keeps lines lost.
void LogFiles::lose(const std::string& failure) {
    const std::string why = (untoldEvent_.empty() ? std::string() : untoldEvent_ + " ") + failure + ".";
    if (lost_++ == 0) firstLoss_ = why;
    if (lossTold_ && untoldEvent_.empty()) return;
    notice_("Warning: " + why +
            " Log lines are lost until a log file can be written again; it will then say how many.");
    untoldEvent_.clear();
    lossTold_ = true;
}

std::string LogFiles::lossNote() const {
    if (lost_ == 0) return std::string();
    return "Warning: " + std::to_string(lost_) +
           (lost_ == 1 ? " log line before this one was lost. " : " log lines before this one were lost. ") +
           firstLoss_ + "\n";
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

bool LogFiles::makeRoomFor(std::size_t length, std::string& failure) {
    if (fd_ >= 0 && removed()) {
        untoldEvent_ = "The log file '" + path_ + "' was removed.";
        close();
    }
    if (fd_ >= 0 && written_ > 0 && written_ + length > limits_.rotationSize) close();
    return fd_ >= 0 || open(failure);
}

void LogFiles::writeLine(const std::string& line) { write(line, false); }

void LogFiles::writeHead(const std::string& head) {
    head_ = head;
    write(head, true);
}

void LogFiles::write(const std::string& line, bool isHead) {
    const std::string note = lossNote();
    std::string failure;
    bool headFirst = true;  // where no file can be made, the next one begins with it
    if (makeRoomFor(note.size() + line.size() + 1, failure)) {
        headFirst = written_ == 0 && !head_.empty();
        std::string text;
        text.reserve((headFirst ? head_.size() + 1 : 0) + note.size() + line.size() + 1);
        if (headFirst) text.append(head_).push_back('\n');
        text.append(note);
        if (!(isHead && headFirst)) text.append(line).push_back('\n');
        if (append(text, failure)) {
            lost_ = 0;
            lossTold_ = false;
            return;
        }
    }
    // A head that would have begun the file begins the next one written: it is not lost.
    if (!(isHead && headFirst)) lose(failure);
}

// All of the text or none of it: a full disk that takes a part of it gets
// that part back, so that no line is cut and followed by the next.
bool LogFiles::append(const std::string& text, std::string& failure) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        failure = "Could not write to the log file '" + path_ + "' (" + errorText(n < 0 ? errno : EIO) + ")";
        // A file that keeps a cut line takes no more: the next line goes into a new one.
        if (done > 0 && ::ftruncate(fd_, off_t(written_)) != 0) close();
        return false;
    }
    written_ += done;
    return true;
}

}  // namespace logging
}  // namespace tarnix
