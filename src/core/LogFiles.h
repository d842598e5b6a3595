#pragma once
// The numbered log files of one program in a folder that several programs,
// of several users, share (core/LogFileBackend.h writes through them).
#include "core/LogDirectory.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tarnix {
namespace logging {

// Files named after the program, the date they were opened and a number of at
// least five digits ("qvServer_20121128_00000.log"). A number is taken only by
// making its file where none is: a file that is there, another program's or
// an earlier run's, is never opened, so a program writes only into files it
// made. Numbers go on from the highest one in the folder; a file that reaches
// the rotation size is closed and the next free number taken. Once a file is
// closed, the oldest files of the folder are deleted while together they take
// more than the collected size or the disk has less than the free space left,
// but never one that another program still writes (each holds a lock on the
// file it writes). A file removed while it is written (a cleaner of the
// temporary folder, a person), alone or with its folder, is given up for the
// next number, the folder made again as at start, and the user told once.
class LogFiles {
public:
    struct Limits {
        uintmax_t rotationSize;
        uintmax_t maxCollectedSize;
        uintmax_t minFreeSpace;
        // Whether the open file was removed is looked at by a line that comes
        // at least this long after the last look: not by every line of a burst.
        std::chrono::steady_clock::duration removalLookInterval;
    };
    // Tells the program's user what happened to its log files: one line, without its end.
    using Notice = std::function<void(const std::string& line)>;

    LogFiles(LogDirectory directory, std::string programName, Limits limits, Notice notice);
    ~LogFiles();
    LogFiles(const LogFiles&) = delete;
    LogFiles& operator=(const LogFiles&) = delete;

    enum class Turn {
        ready,   // the open file takes the line
        opened,  // a new file was opened for it: nothing is in it yet
        none,    // no file can be made now (the line is lost; the next one tries again)
    };
    // Makes a file ready to take a line of `length` characters (without its
    // end): gives up the open one when it was removed or when the line would
    // take it to the rotation size, and opens the next one where none is open.
    Turn makeRoomFor(std::size_t length);
    // Writes the line and its end into the open file; nothing without one.
    void writeLine(const std::string& line);

private:
    std::string nameOf(unsigned number) const;
    bool removed();
    bool open();
    void close();
    void collect();
    std::string whatWasRemoved(const std::string& removedPath, bool folderGone) const;
    void tellOpened(const std::string& removedPath, bool folderGone);
    void tellNone(bool folderGone);

    LogDirectory directory_;
    std::string programName_;
    Limits limits_;
    Notice notice_;
    unsigned next_ = 0;  // the number to try next
    int fd_ = -1;
    std::string path_;  // of the file open, or else of the one open last
    uintmax_t written_ = 0;
    std::chrono::steady_clock::time_point nextLook_;
    // A removal not told yet; one whose new file could not be made is told once.
    bool removalUntold_ = false;
    bool failureTold_ = false;
};

}  // namespace logging
}  // namespace tarnix
