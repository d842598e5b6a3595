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
// Every file begins with the head, once there is one, whatever happened
// before it was made. A line that finds no file or no room on the disk is
// lost whole, never cut: the user is told once as lines start to be lost,
// and the next line written follows one that says how many were.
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

    // Writes the line and its end into the open file, or into the next one
    // where none is open, the open one was removed or the line would take it
    // to the rotation size; an empty file takes it behind the head.
    void writeLine(const std::string& line);
    // Every file from now on begins with this line. Written as a line, it
    // begins an empty file by itself; where it cannot, the next line written
    // takes it along.
    void writeHead(const std::string& head);

private:
    std::string nameOf(unsigned number) const;
    bool removed();
    void write(const std::string& line, bool isHead);
    // These say what failed where they return false.
    bool makeRoomFor(std::size_t length, std::string& failure);
    bool open(std::string& failure);
    bool append(const std::string& text, std::string& failure);
    void close();
    void collect();
    std::string folderEvent() const;
    void tellOpened(bool folderMadeAgain);
    void lose(const std::string& failure);
    std::string lossNote() const;

    LogDirectory directory_;
    std::string programName_;
    Limits limits_;
    Notice notice_;
    unsigned next_ = 0;  // the number to try next
    int fd_ = -1;
    std::string path_;  // of the file open, or else of the one open last
    uintmax_t written_ = 0;
    std::string head_;
    std::chrono::steady_clock::time_point nextLook_;
    // A removal not told yet: the next notice, whichever it is, begins with it.
    std::string untoldEvent_;
    bool folderRemovalTold_ = false;
    // Lines lost since the last one written, and why the first of them was;
    // told once, as the first is lost.
    uintmax_t lost_ = 0;
    std::string firstLoss_;
    bool lossTold_ = false;
};

}  // namespace logging
}  // namespace tarnix
