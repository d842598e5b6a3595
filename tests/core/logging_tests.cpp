// Logging set-up is process-wide and happens once, so every test that sets it
// up does so in a child process of its own, with TMPDIR pointing to a fresh
// folder; the parent checks the child's standard output, standard error and
// the log files.
#include "core/Logging.h"
#include "support/JoinedThread.h"
#include "support/ScratchFolder.h"
#include "support/SmallDisk.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/log/core.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarnix {
namespace {

namespace fs = boost::filesystem;
using logging::severity_level;

std::string readFile(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

struct ChildResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A fresh folder that is removed again with everything in it.
class TempFolder {
public:
    TempFolder() : path_(test::makeScratchFolder("qvlogtest")) {
        if (path_.empty()) throw std::runtime_error("no scratch folder");
    }
    ~TempFolder() {
        boost::system::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Runs body in a child process with TMPDIR set to tmpdir; the body's result is
// the child's exit code.
ChildResult runInChild(const fs::path& tmpdir, const std::function<int()>& body) {
    TempFolder capture;
    const fs::path outFile = capture.path() / "stdout", errFile = capture.path() / "stderr";
    std::cout.flush();
    std::cerr.flush();
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        setenv("TMPDIR", tmpdir.c_str(), 1);
        int code = 99;
        try {
            code = body();
        } catch (const std::exception& e) {
            std::cerr << "the child's exception: " << e.what() << std::endl;
            code = 98;
        } catch (...) {
            code = 98;
        }
        boost::log::core::get()->flush();
        std::cout.flush();
        std::clog.flush();
        _exit(code);
    }
    ChildResult result;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    result.out = readFile(outFile);
    result.err = readFile(errFile);
    return result;
}

// Whether text starts with the shape: '9' stands for any digit, every other
// character for itself.
bool startsWithShape(const std::string& text, const std::string& shape) {
    if (text.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == '9' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

// The fields of a record line after its time stamp: "[thread] [number] [severity] message".
struct RecordFields {
    std::string thread, number, severity, message;
};

bool splitRecord(const std::string& rest, RecordFields& fields) {
    std::string* targets[] = {&fields.thread, &fields.number, &fields.severity};
    std::size_t pos = 0;
    for (std::string* target : targets) {
        if (rest.compare(pos, 2, " [") != 0) return false;
        const std::size_t close = rest.find(']', pos + 2);
        if (close == std::string::npos) return false;
        *target = rest.substr(pos + 2, close - pos - 2);
        pos = close + 1;
    }
    if (rest.compare(pos, 1, " ") != 0) return false;
    fields.message = rest.substr(pos + 1);
    return !fields.thread.empty() &&
           fields.thread.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// None where there is no folder.
std::vector<fs::path> logFiles(const fs::path& dir, const std::string& program) {
    std::vector<fs::path> files;
    const std::string shape = program + "_99999999_99999.log";
    boost::system::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == shape.size() && startsWithShape(name, shape)) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// How a notice that lines are lost ends.
const std::string kLinesAreLost =
    " Log lines are lost until a log file can be written again; it will then say how many.";

int fileNumber(const fs::path& file) {
    const std::string stem = file.stem().string();
    return std::stoi(stem.substr(stem.size() - 5));
}

TEST(LoggingTest, RecordFormatOnBothSinks) {
    TempFolder tmp;
    const ChildResult child = runInChild(tmp.path(), [] {
        if (!logging::initLogging("fmtprobe")) return 1;
        QVLOG(logging::warning) << "first " << 1;
        QVLOG(logging::debug) << "below the threshold";
        QVLOG(static_cast<severity_level>(7)) << "beyond the names";
        QVLOG(logging::status) << "last";
        return 0;
    });
    ASSERT_EQ(0, child.exitCode) << child.out << child.err;
    const fs::path dir = tmp.path() / "fmtprobeLog";
    EXPECT_EQ("Will log to directory '" + dir.string() + "'\n", child.out);
    EXPECT_TRUE(fs::exists(dir / "fmtprobeLog.log"));

    const auto files = logFiles(dir, "fmtprobe");
    ASSERT_EQ(1u, files.size());

    const struct {
        const char* sink;
        std::string text;
        std::string timeShape;
    } sinks[] = {{"console", child.err, "99:99.99.999999"}, {"file", readFile(files[0]), "9999-99-99 99:99.99.999999"}};
    const std::vector<std::vector<std::string>> expected = {
        {"0", "warning", "first 1"}, {"1", "7", "beyond the names"}, {"2", "status", "last"}};
    std::string threadId;
    for (const auto& sink : sinks) {
        const auto got = lines(sink.text);
        ASSERT_EQ(expected.size(), got.size()) << sink.sink << ":\n" << sink.text;
        for (std::size_t i = 0; i < got.size(); ++i) {
            RecordFields fields;
            ASSERT_TRUE(startsWithShape(got[i], sink.timeShape)) << sink.sink << ": " << got[i];
            ASSERT_TRUE(splitRecord(got[i].substr(sink.timeShape.size()), fields)) << sink.sink << ": " << got[i];
            EXPECT_EQ(expected[i], (std::vector<std::string>{fields.number, fields.severity, fields.message}))
                << sink.sink << ": " << got[i];
            if (threadId.empty()) threadId = fields.thread;
            EXPECT_EQ(threadId, fields.thread) << sink.sink;
        }
    }
}

TEST(LoggingTest, RotatesAt102400BytesAndNumberingContinuesAcrossRuns) {
    TempFolder tmp;
    const std::string filler(200, 'x');
    auto run = [&] {
        return runInChild(tmp.path(), [&] {
            logging::initLogging("rotprobe");
            for (int i = 0; i < 1000; ++i) QVLOG(logging::error) << filler;  // about 250 KB
            return 0;
        });
    };
    ASSERT_EQ(0, run().exitCode);
    const fs::path dir = tmp.path() / "rotprobeLog";
    auto files = logFiles(dir, "rotprobe");
    ASSERT_EQ(3u, files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(int(i), fileNumber(files[i]));
        EXPECT_LE(fs::file_size(files[i]), 102400u) << files[i];
    }
    EXPECT_GT(fs::file_size(files[0]), 102400u - 400);

    ASSERT_EQ(0, run().exitCode);
    files = logFiles(dir, "rotprobe");
    ASSERT_EQ(6u, files.size());
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(int(i), fileNumber(files[i]));
    // The new run starts again with record number 0, in file 3.
    EXPECT_NE(std::string::npos, readFile(files[3]).find("] [0] [error] " + filler));
}

// Several programs write into one log folder: each of a program's files
// begins with its latest heading, as it was written, the first file too
// when its records wait for the first heading.
TEST(LoggingTest, EveryFileBeginsWithTheLatestHeading) {
    TempFolder tmp;
    const std::string filler(200, 'x');
    const ChildResult child = runInChild(tmp.path(), [&] {
        logging::initLogging("headprobe");
        const logging::LogFileHold hold;
        QVLOG(logging::warning) << "before the heading";
        logging::logHeading("heading one");
        for (int i = 0; i < 600; ++i) QVLOG(logging::error) << filler;  // about 150 KB
        logging::logHeading("heading two");
        for (int i = 0; i < 600; ++i) QVLOG(logging::error) << filler;
        return 0;
    });
    ASSERT_EQ(0, child.exitCode) << child.out << child.err;
    // The console shows each heading once, in its place.
    EXPECT_NE(std::string::npos, child.err.find("] [0] [warning] before the heading\n")) << child.err.substr(0, 400);
    EXPECT_NE(std::string::npos, child.err.find("] [1] [status] heading one\n"));
    EXPECT_EQ(child.err.find("heading one"), child.err.rfind("heading one"));

    const auto files = logFiles(tmp.path() / "headprobeLog", "headprobe");
    ASSERT_GE(files.size(), 3u);
    std::string latest;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto got = lines(readFile(files[i]));
        ASSERT_GE(got.size(), 2u) << files[i];
        if (i == 0) {
            EXPECT_TRUE(endsWith(got[0], "] [1] [status] heading one")) << got[0];
            EXPECT_TRUE(endsWith(got[1], "] [0] [warning] before the heading")) << got[1];
        } else {
            EXPECT_EQ(latest, got[0]) << files[i];
        }
        EXPECT_LE(fs::file_size(files[i]), 102400u) << files[i];
        for (const std::string& line : got)
            if (line.find("[status] heading ") != std::string::npos) latest = line;
    }
    EXPECT_NE(std::string::npos, latest.find("] [status] heading two")) << latest;
}

// A program that runs in a child process beside the test, in steps: each
// step waits for the test's go, runs, and tells the test it is done.
class SteppedChild {
public:
    SteppedChild(const fs::path& tmpdir, std::vector<std::function<void()>> steps) {
        int go[2], done[2];
        if (::pipe(go) != 0 || ::pipe(done) != 0) return;
        std::cout.flush();
        std::cerr.flush();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go[1]);
            ::close(done[0]);
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, STDOUT_FILENO);
            ::dup2(quiet, STDERR_FILENO);
            ::setenv("TMPDIR", tmpdir.c_str(), 1);
            char byte = 0;
            for (const auto& step : steps) {
                if (::read(go[0], &byte, 1) != 1) ::_exit(1);
                step();
                (void)!::write(done[1], &byte, 1);
            }
            ::_exit(0);
        }
        ::close(go[0]);
        ::close(done[1]);
        go_ = go[1];
        done_ = done[0];
    }
    ~SteppedChild() {
        ::close(go_);
        ::close(done_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    SteppedChild(const SteppedChild&) = delete;
    SteppedChild& operator=(const SteppedChild&) = delete;

    // Runs the next step; whether it ran.
    bool step() {
        char byte = 1;
        return ::write(go_, &byte, 1) == 1 && ::read(done_, &byte, 1) == 1;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    int done_ = -1;
};

// Two programs in one log folder: the first one's roll-over finds the next
// number taken by the second one's file, which it leaves as it is, and goes
// on in the next free number.
TEST(LoggingTest, ARollTakesTheNextFreeNumberAndNeverOpensAnotherProgramsFile) {
    TempFolder tmp;
    const std::string filler(200, 'x');
    const auto begin = [](const char* heading) {
        return [heading] {
            logging::initLogging("shareprobe");
            logging::logHeading(heading);
        };
    };
    SteppedChild first(tmp.path(), {begin("heading one"), [&] {
                                        for (int i = 0; i < 600; ++i) QVLOG(logging::error) << "one " << filler;
                                    }});
    SteppedChild second(tmp.path(), {begin("heading two"), [] { QVLOG(logging::error) << "two"; }});
    ASSERT_TRUE(first.step());   // file 0
    ASSERT_TRUE(second.step());  // file 1
    ASSERT_TRUE(first.step());   // past 100 KiB: file 2
    ASSERT_TRUE(second.step());

    const auto files = logFiles(tmp.path() / "shareprobeLog", "shareprobe");
    ASSERT_EQ(files.size(), 3u);
    std::vector<std::string> headings;
    for (const fs::path& file : files) {
        const auto got = lines(readFile(file));
        ASSERT_GE(got.size(), 2u) << file;
        headings.push_back(got[0].substr(got[0].find("[status] ")));
        for (const std::string& line : got) {
            EXPECT_FALSE(line.find("heading ") != std::string::npos && line != got[0]) << file << ": " << line;
            EXPECT_EQ(line.find(headings.back() == "[status] heading two" ? "one " : "] two"), std::string::npos)
                << file << ": " << line;
        }
    }
    EXPECT_EQ(headings, (std::vector<std::string>{"[status] heading one", "[status] heading two",
                                                  "[status] heading one"}));
    EXPECT_NE(readFile(files[1]).find("[error] two\n"), std::string::npos) << readFile(files[1]);
}

// A cleaner of the temporary folder removes the file a program writes, or
// its whole log folder: the program goes on in a new file with the next
// number, which begins with its heading, makes the folder again as at start,
// and says once on standard error what happened.
TEST(LoggingTest, ARemovedLogFileOrFolderIsMadeAgainWithTheNextNumberAndTheHeadingFirst) {
    using namespace std::chrono_literals;
    enum class Removed { file, folder, folderWithAFileInItsPlaceForAWhile };
    using Paths = std::function<std::string(const fs::path& dir, const fs::path& removed)>;
    const Paths standsInItsPlace = [](const fs::path& dir, const fs::path& removed) {
        return "The log directory '" + dir.string() + "' was removed with the log file '" + removed.string() +
               "', and a file stands in its place. Could not create it again.";
    };
    const struct {
        Removed removed;
        const char* what;
        // The lines that tell what happened, in their order.
        std::function<std::vector<std::string>(const fs::path& dir, const fs::path& removed, const fs::path& next)>
            told;
        // Why lines were lost, which the new file says ahead of the next line; none where empty.
        Paths lostBecause;
    } cases[] = {
        {Removed::file, "the file",
         [](const fs::path&, const fs::path& removed, const fs::path& next) {
             return std::vector<std::string>{"Warning: The log file '" + removed.string() +
                                             "' was removed. Will log to '" + next.string() + "'."};
         },
         nullptr},
        {Removed::folder, "the folder",
         [](const fs::path& dir, const fs::path& removed, const fs::path& next) {
             return std::vector<std::string>{"Warning: The log directory '" + dir.string() +
                                             "' was removed with the log file '" + removed.string() +
                                             "'. Created it again; will log to '" + next.string() + "'."};
         },
         nullptr},
        {Removed::folderWithAFileInItsPlaceForAWhile, "the folder, with a file in its place for a while",
         [&](const fs::path& dir, const fs::path& removed, const fs::path& next) {
             return std::vector<std::string>{
                 "Warning: " + standsInItsPlace(dir, removed) + kLinesAreLost,
                 "Created the log directory '" + dir.string() + "' again; will log to '" + next.string() + "'."};
         },
         standsInItsPlace},
    };
    for (const auto& c : cases) {
        TempFolder tmp;
        const fs::path dir = tmp.path() / "goneprobeLog";
        const ChildResult child = runInChild(tmp.path(), [&] {
            logging::initLogging("goneprobe");
            logging::logHeading("heading one");
            QVLOG(logging::warning) << "before";
            const fs::path removed = logFiles(dir, "goneprobe").at(0);
            std::cout << removed.string() << std::endl;
            if (c.removed == Removed::file)
                fs::remove(removed);
            else
                fs::remove_all(dir);
            int line = 0;
            const auto logUntil = [&](const std::function<bool()>& done) {
                return test::waitUntil(
                    [&] {
                        QVLOG(logging::warning) << "after " << line++;
                        return done();
                    },
                    10s);
            };
            if (c.removed == Removed::folderWithAFileInItsPlaceForAWhile) {
                std::ofstream(dir.string()) << "not a directory";
                // Said once, however many lines find no file.
                if (!logUntil([] { return readFile("/proc/self/fd/2").find("are lost") != std::string::npos; }))
                    return 2;
                for (int i = 0; i < 20; ++i) QVLOG(logging::warning) << "no file " << i;
                fs::remove(dir);
            }
            return logUntil([&] { return !logFiles(dir, "goneprobe").empty(); }) ? 0 : 1;
        });
        ASSERT_EQ(0, child.exitCode) << c.what << ": no new file\n" << child.err;
        const auto said = lines(child.out);
        ASSERT_EQ(2u, said.size()) << child.out;
        const fs::path removed = said[1];
        const auto files = logFiles(dir, "goneprobe");
        ASSERT_EQ(1u, files.size()) << c.what;
        EXPECT_EQ(1, fileNumber(files[0])) << c.what;
        const auto got = lines(readFile(files[0]));
        ASSERT_GE(got.size(), 2u) << c.what;
        EXPECT_TRUE(endsWith(got[0], "] [status] heading one")) << c.what << ": " << got[0];
        // Lines that found no file are counted ahead of the next one written, with why.
        const std::string because = c.lostBecause ? c.lostBecause(dir, removed) : std::string();
        const std::size_t next = because.empty() ? 1 : 2;
        EXPECT_TRUE(because.empty() || (got[1].rfind("Warning: ", 0) == 0 &&
                                        endsWith(got[1], " log lines before this one were lost. " + because)))
            << c.what << ": " << got[1];
        ASSERT_GT(got.size(), next) << c.what;
        EXPECT_NE(std::string::npos, got[next].find("] [warning] after ")) << c.what << ": " << got[next];
        // Each on a line of its own, after the console's record that found the file gone.
        std::size_t at = 0;
        for (const std::string& told : c.told(dir, removed, files[0])) {
            at = child.err.find("\n" + told + "\n", at);
            EXPECT_NE(std::string::npos, at) << c.what << ": " << told << "\n" << child.err;
        }
        EXPECT_EQ(child.err.find("Warning:"), child.err.rfind("Warning:")) << c.what << ":\n" << child.err;
        EXPECT_EQ(child.err.find("will log to"), child.err.rfind("will log to")) << c.what;
        struct stat info;
        ASSERT_EQ(::stat(dir.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 01777u) << c.what;
        EXPECT_TRUE(fs::exists(dir / "goneprobeLog.log")) << c.what;
    }
}

// Lines come from many threads: the folder removed under them is made again
// once, the lines of every thread go on in the new files, each of which
// begins with the heading, and the notice is said once, on a console line of
// its own.
TEST(LoggingTest, ThreadsThatLogWhileTheFolderIsRemovedGoOnInTheFolderMadeAgain) {
    using namespace std::chrono_literals;
    constexpr int kThreads = 4;
    TempFolder tmp;
    const fs::path dir = tmp.path() / "threadprobeLog";
    const ChildResult child = runInChild(tmp.path(), [&] {
        logging::initLogging("threadprobe");
        logging::logHeading("heading one");
        std::atomic<bool> removed{false}, stop{false};
        std::vector<test::JoinedThread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int line = 0; !stop; ++line) {
                    QVLOG(logging::warning) << (removed ? "after " : "before ") << t << " " << line;
                    std::this_thread::sleep_for(1ms);
                }
            });
        const bool started = test::waitUntil([&] { return !logFiles(dir, "threadprobe").empty(); }, 10s);
        fs::remove_all(dir);
        removed = true;
        // Each thread has logged into the folder made again.
        const bool again = test::waitUntil(
            [&] {
                std::string log;
                for (const fs::path& file : logFiles(dir, "threadprobe")) log += readFile(file);
                for (int t = 0; t < kThreads; ++t)
                    if (log.find("] after " + std::to_string(t) + " ") == std::string::npos) return false;
                return true;
            },
            10s);
        stop = true;
        for (test::JoinedThread& thread : threads) thread.join();
        return started && again ? 0 : 1;
    });
    ASSERT_EQ(0, child.exitCode) << child.err.substr(0, 2000);
    const auto files = logFiles(dir, "threadprobe");
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(1, fileNumber(files[0]));
    for (const fs::path& file : files) {
        const auto got = lines(readFile(file));
        ASSERT_GE(got.size(), 2u) << file;
        EXPECT_TRUE(endsWith(got[0], "] [status] heading one")) << file << ": " << got[0];
    }
    EXPECT_EQ(child.err.find("Warning:"), child.err.rfind("Warning:")) << child.err;
    const std::size_t notice = child.err.find("\nWarning: The log directory '" + dir.string() + "' was removed");
    ASSERT_NE(notice, std::string::npos);
    EXPECT_EQ(child.err.find('\n', notice + 1), child.err.find("'.\n", notice) + 2) << child.err.substr(notice, 400);
    // Every other console line is a whole record.
    for (const std::string& line : lines(child.err)) {
        RecordFields fields;
        if (line.rfind("Warning: ", 0) == 0) continue;
        ASSERT_TRUE(startsWithShape(line, "99:99.99.999999") && splitRecord(line.substr(15), fields)) << line;
    }
}

// A disk that fills (a small one of the test's own, filled by a file beside
// the log folder): a line that finds no room is lost whole, never cut, and
// said once on standard error as lines start to be lost; once there is room
// again, the next line follows one that says how many were, in a file that
// begins with the heading, one made on the full disk too.
TEST(LoggingTest, LinesLostToAFullDiskAreSaidOnceAndCountedInAFileThatBeginsWithItsHeading) {
    using namespace std::chrono_literals;
    constexpr int kNoSmallDisk = 77;
    enum class Full { afterTheFirstLines, beforeTheHeading, andTheFileIsRemoved };
    const std::string note = "(the line that counts the lost ones)";
    const struct {
        Full full;
        const char* what;
        // The messages of the file written, in their order.
        std::vector<std::string> file;
    } cases[] = {
        {Full::afterTheFirstLines, "the disk fills while the file is written",
         {"heading one", "before 0", "before 1", "before 2", note, "after"}},
        {Full::beforeTheHeading, "the file is made on a full disk", {"heading one", note, "after"}},
        {Full::andTheFileIsRemoved, "the file is removed while the disk is full", {"heading one", note, "after"}},
    };
    // Longer than a page: the first one takes the rest of the file's page and
    // finds no next one, so the disk takes a part of it.
    const std::string filler(5000, 'x');
    for (const auto& c : cases) {
        TempFolder disk, seen;
        const fs::path dir = disk.path() / "fullprobeLog";
        const ChildResult child = runInChild(disk.path(), [&] {
            if (!test::mountSmallDisk(disk.path().string(), 64 * 1024)) return kNoSmallDisk;
            const std::string fillerFile = (disk.path() / "filler").string();
            logging::initLogging("fullprobe");
            if (c.full != Full::afterTheFirstLines && !test::fillDisk(fillerFile)) return 2;
            logging::logHeading("heading one");
            for (int i = 0; i < 3; ++i) QVLOG(logging::warning) << "before " << i;
            if (c.full == Full::afterTheFirstLines && !test::fillDisk(fillerFile)) return 2;
            int line = 0;
            for (; line < 20; ++line) QVLOG(logging::warning) << "during " << line << " " << filler;
            if (c.full == Full::andTheFileIsRemoved) {
                fs::remove(logFiles(dir, "fullprobe").at(0));
                // The next file is made at once, on the full disk.
                if (!test::waitUntil(
                        [&] {
                            QVLOG(logging::warning) << "during " << line++ << " " << filler;
                            return !logFiles(dir, "fullprobe").empty();
                        },
                        10s))
                    return 3;
            }
            fs::remove(fillerFile);
            QVLOG(logging::warning) << "after";
            // Read where the small disk is not seen.
            for (const fs::path& file : logFiles(dir, "fullprobe"))
                std::ofstream((seen.path() / file.filename()).string(), std::ios::binary) << readFile(file);
            return 0;
        });
        if (child.exitCode == kNoSmallDisk) GTEST_SKIP() << "this kernel mounts no tmpfs for this user";
        ASSERT_EQ(0, child.exitCode) << c.what << "\n"
                                     << child.err.substr(child.err.size() > 2000 ? child.err.size() - 2000 : 0);
        const auto files = logFiles(seen.path(), "fullprobe");
        ASSERT_EQ(1u, files.size()) << c.what;
        const fs::path written = dir / files[0].filename();
        const std::string stem = written.stem().string();
        const fs::path firstLost = dir / (stem.substr(0, stem.size() - 5) + "00000.log");
        EXPECT_EQ(c.full == Full::andTheFileIsRemoved ? 1 : 0, fileNumber(written)) << c.what;

        const std::string why =
            "Could not write to the log file '" + firstLost.string() + "' (No space left on device).";
        std::vector<std::string> expectedNotices = {"Warning: " + why + kLinesAreLost};
        if (c.full == Full::andTheFileIsRemoved)
            expectedNotices.push_back("Warning: The log file '" + firstLost.string() + "' was removed. Will log to '" +
                                      written.string() + "'.");
        std::vector<std::string> notices;
        for (const std::string& line : lines(child.err))
            if (line.rfind("Warning: ", 0) == 0) notices.push_back(line);
        EXPECT_EQ(expectedNotices, notices) << c.what;

        // Whole records, none cut, and the line that counts the lost ones right before the next one written.
        const std::string shape = "9999-99-99 99:99.99.999999";
        std::vector<std::string> messages;
        std::set<unsigned long> numbers;
        std::string counted;
        for (const std::string& line : lines(readFile(files[0]))) {
            RecordFields fields;
            if (line.rfind("Warning: ", 0) == 0) {
                messages.push_back(note);
                counted = line;
            } else if (startsWithShape(line, shape) && splitRecord(line.substr(shape.size()), fields)) {
                messages.push_back(fields.message);
                numbers.insert(std::stoul(fields.number));
            } else {
                messages.push_back("(not a whole record) " + line.substr(0, 100));
            }
        }
        EXPECT_EQ(c.file, messages) << c.what;
        // Every record number the file lacks (the last one is "after") was a line lost.
        ASSERT_FALSE(numbers.empty()) << c.what;
        const std::size_t lost = *numbers.rbegin() + 1 - numbers.size();
        EXPECT_EQ("Warning: " + std::to_string(lost) + " log lines before this one were lost. " + why, counted)
            << c.what;
    }
}

// Every user's programs share the folder: it is made with the temporary
// folder's own mode, so that every user may make files in it and none may
// remove another's.
TEST(LoggingTest, TheSharedLogFolderIsMadeWithTheTemporaryFoldersMode) {
    TempFolder tmp;
    const ChildResult child = runInChild(tmp.path(), [] {
        ::umask(022);
        logging::initLogging("modeprobe");
        return 0;
    });
    ASSERT_EQ(0, child.exitCode) << child.out << child.err;
    struct stat info;
    ASSERT_EQ(::stat((tmp.path() / "modeprobeLog").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 01777u);
}

TEST(LoggingTest, RecordsHeldForAHeadingThatDoesNotComeAreWrittenWhenTheHoldEnds) {
    TempFolder tmp;
    const fs::path dir = tmp.path() / "holdprobeLog";
    const ChildResult child = runInChild(tmp.path(), [&] {
        logging::initLogging("holdprobe");
        {
            const logging::LogFileHold hold;
            QVLOG(logging::warning) << "one";
            QVLOG(logging::error) << "two";
            if (!logFiles(dir, "holdprobe").empty()) return 1;
        }
        QVLOG(logging::fatal) << "three";
        return 0;
    });
    ASSERT_EQ(0, child.exitCode) << "a log file was written while its records waited for a heading";
    const auto files = logFiles(dir, "holdprobe");
    ASSERT_EQ(1u, files.size());
    const auto got = lines(readFile(files[0]));
    ASSERT_EQ(3u, got.size()) << readFile(files[0]);
    EXPECT_NE(std::string::npos, got[0].find("] [0] [warning] one"));
    EXPECT_NE(std::string::npos, got[1].find("] [1] [error] two"));
    EXPECT_NE(std::string::npos, got[2].find("] [2] [fatal] three"));
}

TEST(LoggingTest, UnusableLogDirectoryLeavesConsoleLogging) {
    const struct {
        const char* what;
        std::function<void(const fs::path& tmpdir, const fs::path& workdir)> prepare;
        std::function<std::string(const fs::path& tmpdir, const fs::path& workdir)> expectedErr;
    } cases[] = {
        {"probe file cannot be written, in the shared folder nor in the local one",
         [](const fs::path& tmpdir, const fs::path& workdir) {
             fs::create_directories(tmpdir / "dirprobeLog" / "dirprobeLog.log");
             fs::create_directories(workdir / "dirprobeLog" / "dirprobeLog.log");
         },
         [](const fs::path& tmpdir, const fs::path& workdir) {
             return "Warning: Could not access directory '" + (tmpdir / "dirprobeLog").string() +
                    "'. Will try to log into the local directory.\n"
                    "Warning: Could not access directory '" +
                    (workdir / "dirprobeLog").string() + "'. Will not be able to create the log file.\n";
         }},
        {"neither temporary nor working directory usable",
         [](const fs::path& tmpdir, const fs::path& workdir) {
             std::ofstream(tmpdir.string() + "/dirprobeLog");  // a file where the directory belongs
             std::ofstream((workdir / "dirprobeLog").string());
         },
         [](const fs::path& tmpdir, const fs::path& workdir) {
             return "Warning: Could not create directory '" + (tmpdir / "dirprobeLog").string() +
                    "'. Will try to log into the local directory.\n"
                    "Warning: Could not create directory '" +
                    (workdir / "dirprobeLog").string() + "'. Will not be able to create the log file.\n";
         }},
    };
    for (const auto& c : cases) {
        TempFolder tmp, work;
        c.prepare(tmp.path(), work.path());
        const fs::path workdir = work.path();
        const ChildResult child = runInChild(tmp.path(), [&] {
            if (chdir(workdir.c_str()) != 0) return 2;
            const bool ok = logging::initLogging("dirprobe");
            QVLOG(logging::error) << "still logging";
            return ok ? 0 : 1;
        });
        EXPECT_EQ(0, child.exitCode) << c.what;
        // Said on standard error, ahead of the records.
        const std::string warnings = c.expectedErr(tmp.path(), work.path());
        EXPECT_EQ(child.err.substr(0, warnings.size()), warnings) << c.what;
        EXPECT_EQ(child.out, "") << c.what;
        EXPECT_NE(std::string::npos, child.err.find("[0] [error] still logging")) << c.what << child.err;
    }
}

TEST(LoggingTest, MissingTemporaryDirectoryFallsBackToWorkingDirectory) {
    TempFolder work;
    const fs::path missing = work.path() / "no-such-dir";
    const fs::path workdir = work.path();
    const ChildResult child = runInChild(missing, [&] {
        if (chdir(workdir.c_str()) != 0) return 2;
        logging::initLogging("cwdprobe");
        QVLOG(logging::warning) << "in the working directory";
        return 0;
    });
    ASSERT_EQ(0, child.exitCode);
    // Where it logs instead is said on standard error, beside why.
    const std::string told = "Warning: Could not create directory '" + (missing / "cwdprobeLog").string() +
                             "'. Will try to log into the local directory.\n"
                             "Will log to directory '" +
                             (workdir / "cwdprobeLog").string() + "'\n";
    EXPECT_EQ(child.err.substr(0, told.size()), told);
    EXPECT_EQ(child.out, "");
    const auto files = logFiles(workdir / "cwdprobeLog", "cwdprobe");
    ASSERT_EQ(1u, files.size());
    EXPECT_NE(std::string::npos, readFile(files[0]).find("[warning] in the working directory"));
}

TEST(LoggingTest, FailingLogFileNeverThrowsIntoTheProgram) {
    TempFolder tmp;
    const fs::path dir = tmp.path() / "failprobeLog";
    const ChildResult child = runInChild(tmp.path(), [&] {
        logging::initLogging("failprobe");
        // The file is opened with the first record: make that impossible.
        fs::remove_all(dir);
        std::ofstream(dir.string()) << "not a directory";
        QVLOG(logging::error) << "survives";
        return 0;
    });
    EXPECT_EQ(0, child.exitCode);
    EXPECT_NE(std::string::npos, child.err.find("[0] [error] survives")) << child.err;
}

TEST(LoggingTest, SecondInitAddsNoSinks) {
    TempFolder tmp;
    const ChildResult child = runInChild(tmp.path(), [] {
        const bool first = logging::initLogging("twiceprobe");
        const bool second = logging::initLogging("twiceprobe");
        QVLOG(logging::fatal) << "once";
        return first && second ? 0 : 1;
    });
    ASSERT_EQ(0, child.exitCode);
    EXPECT_EQ(1u, lines(child.err).size()) << child.err;
    const auto files = logFiles(tmp.path() / "twiceprobeLog", "twiceprobe");
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(1u, lines(readFile(files[0])).size());
}

TEST(LoggingTest, SetLogLevelClampsOnlyAboveStatus) {
    const struct {
        int requested;
        int stored;
    } cases[] = {{9, 6}, {6, 6}, {3, 3}, {0, 0}, {-5, -5}};
    const int saved = logging::logLevel();
    for (const auto& c : cases) {
        logging::setLogLevel(c.requested);
        EXPECT_EQ(c.stored, logging::logLevel()) << c.requested;
    }
    logging::setLogLevel(9);
    EXPECT_FALSE(logging::severityFilter(logging::fatal));
    EXPECT_TRUE(logging::severityFilter(logging::status));
    logging::setLogLevel(-5);
    EXPECT_TRUE(logging::severityFilter(logging::trace));
    logging::setLogLevel(saved);
}

TEST(LoggingTest, RecordsBelowThresholdAreNotFormatted) {
    int formatted = 0;
    auto expensive = [&] {
        ++formatted;
        return "text";
    };
    QVLOG(logging::debug) << expensive();  // default threshold 3
    EXPECT_EQ(0, formatted);
}

TEST(LoggingTest, SeverityNames) {
    std::ostringstream out;
    for (int s = -1; s <= 7; ++s) out << static_cast<severity_level>(s) << ' ';
    EXPECT_EQ("-1 trace info debug warning error fatal status 7 ", out.str());
}

}  // namespace
}  // namespace tarnix
