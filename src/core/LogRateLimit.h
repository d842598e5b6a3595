#pragma once
// A rate limit for log lines that a client or an instrument can make at will:
// each message site writes at most a few lines a second; the lines past that
// are counted, and the site's next line that is written again is preceded by
// one line that says how many were suppressed. When no such line comes (the
// flood has ended), the server's periodic pass writes the count once the
// site's window is over, and the program writes what is left when it ends.
//
// The rule: every log line that a client's request or an instrument's data
// (or its silence) can repeat is written through QVLOG_LIMITED, whatever its
// severity, so that nothing outside the server makes its log grow faster than
// a bounded rate. Lines that belong together (a dump of several lines) are
// admitted as one with QV_LOG_ADMITTED. Plain QVLOG is for lines that only the
// server's own course makes, a bounded number of times: start-up and
// shut-down, an instrument's start and end, class logs, failures that end a
// component.
#include "core/Logging.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>
#include "platform/thread/Mutex.h"

namespace tarnix {
namespace logging {

class RateLimit {
public:
    using Clock = std::chrono::steady_clock;
    // Lines a site writes per window before it is suppressed.
    static constexpr uint32_t kLinesPerWindow = 5;
    static constexpr Clock::duration kWindow = std::chrono::seconds(1);

    // `file` and `line` name the site in the suppression line; `file` must
    // outlive the limit (a string literal).
    RateLimit(const char* file, int line);
    ~RateLimit();
    RateLimit(const RateLimit&) = delete;
    RateLimit& operator=(const RateLimit&) = delete;

    // Where a site's lines go, and so its suppression line.
    struct Sink {
        bool print = false;  // standard output, else the log
        severity_level severity = error;
    };

    // Whether a line of this site may be written at `now`. When it may and
    // lines were suppressed before it, `suppressed` tells how many (else 0).
    // A suppressed line's count is told where `sink` says (the log, at
    // severity error, when not given) when no admitted line of the site
    // tells it.
    bool admit(Clock::time_point now, uint64_t& suppressed, Sink sink);
    bool admit(Clock::time_point now, uint64_t& suppressed);

    // admit at the current time; the suppression line goes to the log with
    // the given severity.
    bool admitRecord(severity_level severity);
    // admit at the current time; the suppression line goes to standard output.
    bool admitPrint();

    // "Suppressed <n> log lines from <file>:<line> (more than 5 a second)."
    std::string suppressionText(uint64_t suppressed) const;

    // Every site starts a new window at its next line, forgetting what it
    // suppressed: a test that captures the log sees its own lines, whatever
    // the tests before it logged.
    static void restartAll();

    // Writes the count of every site whose window ended by `now` with lines
    // suppressed and no admitted line since to tell them. The server's
    // periodic pass calls it.
    static void reportSuppressed(Clock::time_point now);
    // Writes every count still untold, windows over or not: at the end.
    static void reportAllSuppressed();

private:
    struct Pending;
    static void report(Clock::time_point now, bool all);
    // Takes the count to tell now, if any (the caller holds the list of
    // sites with counts); false when the site leaves that list.
    bool takePending(Clock::time_point now, bool all, std::vector<Pending>& out);

    const char* file_;
    int line_;
    Mutex mutex_;
    uint64_t epoch_ QV_GUARDED_BY(mutex_) = 0;
    bool started_ QV_GUARDED_BY(mutex_) = false;
    Clock::time_point windowStart_ QV_GUARDED_BY(mutex_);
    uint32_t written_ QV_GUARDED_BY(mutex_) = 0;
    uint64_t suppressed_ QV_GUARDED_BY(mutex_) = 0;
    Sink sink_ QV_GUARDED_BY(mutex_);
    // On the list of sites with an untold count.
    bool listed_ QV_GUARDED_BY(mutex_) = false;
};

// For a site that reports a running count (samples lost, say) rather than
// one line per event: it writes at most one line a window, each with what was
// counted since the line before. The first count is reported at once.
// Used by one thread.
class CountReport {
public:
    using Clock = RateLimit::Clock;

    void add(uint64_t n) { count_ += n; }
    // Something happened that could not be counted: a line is due as for a count.
    void addUncounted() { uncounted_ = true; }
    uint64_t pending() const { return count_; }
    // Whether a line is due at `now`: something was counted and no line was
    // written during the window before. The caller writes it and then calls
    // taken().
    bool due(Clock::time_point now) const {
        return (count_ != 0 || uncounted_) && (!written_ || now - lastLine_ >= RateLimit::kWindow);
    }
    void taken(Clock::time_point now) {
        count_ = 0;
        uncounted_ = false;
        written_ = true;
        lastLine_ = now;
    }

private:
    uint64_t count_ = 0;
    bool uncounted_ = false;
    bool written_ = false;
    Clock::time_point lastLine_{};
};

}  // namespace logging
}  // namespace tarnix

// The rate limit of the message site where it is written (one per use).
#define QV_LOG_SITE_LIMIT()                                                        \
    ([]() -> ::tarnix::logging::RateLimit& {                                       \
        static ::tarnix::logging::RateLimit qvSiteLimit_(__FILE__, __LINE__);      \
        return qvSiteLimit_;                                                       \
    }())

// Log statement of a site that outside input can repeat at will, with the
// site's own rate limit: QVLOG_LIMITED(tarnix::logging::error) << "text";
// Suppressed records cost no formatting.
#define QVLOG_LIMITED(sev) QVLOG_LIMITED_BY(QV_LOG_SITE_LIMIT(), sev)

// The same with a given limit (a helper that logs for several sites).
#define QVLOG_LIMITED_BY(limit, sev)                                                                      \
    for (bool qvLogPasses_ = ::tarnix::logging::severityFilter(static_cast<int>(sev)) &&                   \
                             (limit).admitRecord(static_cast<::tarnix::logging::severity_level>(sev));     \
         qvLogPasses_; qvLogPasses_ = false)                                                              \
    ::tarnix::logging::RecordStream(static_cast<::tarnix::logging::severity_level>(sev)).stream()

// True when a group of lines of this severity may be written at this site
// now (plain QVLOG then writes them): the group counts as one line of the
// site's limit.
#define QV_LOG_ADMITTED(sev)                                                  \
    (::tarnix::logging::severityFilter(static_cast<int>(sev)) &&              \
     QV_LOG_SITE_LIMIT().admitRecord(static_cast<::tarnix::logging::severity_level>(sev)))

// True when a line of this site may be printed on standard output now.
#define QV_PRINT_ADMITTED() (QV_LOG_SITE_LIMIT().admitPrint())
