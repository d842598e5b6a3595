#pragma once
// What the kernel says about a thread of the test process, for tests that
// must know that another thread has come to block: a thread that waits for a
// lock or a condition sleeps, and nothing else in the test shows it. And which
// threads a process has (of a name), and how often one of them has slept.
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace tarnix {
namespace test {

// The kernel's id of the calling thread.
inline pid_t currentThreadId() { return pid_t(::syscall(SYS_gettid)); }

// The state letter of the thread whose task folder is `task` (under /proc);
// 0 once it has ended.
inline char taskState(const std::string& task) {
    std::ifstream stat(task + "/stat");
    std::string text;
    std::getline(stat, text);
    // "tid (name) state ...": the name may hold anything, so the state is the
    // first field after the last parenthesis.
    const std::string::size_type close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return 0;
    return text[close + 2];
}

// True while the thread with kernel id `tid` sleeps (waits for a lock, a
// condition or input); false while it runs and once it has ended.
inline bool threadSleeps(pid_t tid) {
    const char state = taskState("/proc/self/task/" + std::to_string(tid));
    return state == 'S' || state == 'D';
}

// The system call that the thread whose task folder is `task` (under /proc;
// a process's own folder for its main thread) sleeps in; -1 while it runs.
inline long sleepingCall(const std::string& task) {
    std::ifstream syscall(task + "/syscall");
    long number = -1;
    return syscall >> number ? number : -1;
}

// The kernel ids of the threads of process `pid` now; none when it cannot be
// told (a process has a thread as long as it exists).
inline std::vector<pid_t> threadIds(pid_t pid) {
    std::vector<pid_t> ids;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!dir) return ids;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ids.push_back(pid_t(std::stol(entry->d_name)));
    ::closedir(dir);
    return ids;
}

// True once every thread of process `pid` has stopped (SIGSTOP takes effect
// on each thread as it next runs, after kill has returned).
inline bool processStopped(pid_t pid) {
    const std::vector<pid_t> ids = threadIds(pid);
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    for (const pid_t id : ids)
        if (taskState(tasks + std::to_string(id)) != 'T') return false;
    return !ids.empty();
}

// The threads of process `pid` now; -1 when it cannot be told.
inline int threadCount(pid_t pid) {
    const std::vector<pid_t> ids = threadIds(pid);
    return ids.empty() ? -1 : int(ids.size());
}

// How often the thread with kernel id `tid` of the test process has gone to
// sleep so far (its voluntary context switches): each sleep is followed by
// one wake-up. -1 when it cannot be told.
inline long sleepsOf(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

// How often the calling thread has gone to sleep so far: a call that waits
// for nothing never sleeps, however long a busy machine keeps it off its CPU
// (that switch is not its own).
inline long sleepsOfThisThread() { return sleepsOf(currentThreadId()); }

// The threads of process `pid` named `name` now; -1 when it cannot be told.
inline int threadCountNamed(pid_t pid, const std::string& name) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
        std::string text;
        if (std::getline(comm, text) && text == name) ++count;
    }
    ::closedir(dir);
    return count;
}

}  // namespace test
}  // namespace tarnix
