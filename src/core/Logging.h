#pragma once
#include <atomic>
#include <ostream>
#include <sstream>
#include <string>

namespace tarnix {
namespace logging {

enum severity_level : int { trace = 0, info = 1, debug = 2, warning = 3, error = 4, fatal = 5, status = 6 };

// Written as its name for 0..6, as its decimal number otherwise.
std::ostream& operator<<(std::ostream& os, severity_level level);

// Global threshold; a record passes when its severity is at least the threshold.
extern std::atomic<int> gLogThreshold;
// The threshold until a program sets another.
constexpr int kDefaultLogLevel = warning;

inline bool severityFilter(int severity) {
    return severity >= gLogThreshold.load(std::memory_order_relaxed);
}

// Values above 6 become 6; smaller values, negative ones too, are kept.
void setLogLevel(int level);
int logLevel();

// Sets up the console sink, the global attributes and, when a log directory can
// be prepared, the rotating file sink. Never fails; returns true.
bool initLogging(const std::string& programName);

// Logs a status record that tells this process from the others that write
// into the same log folder (which port, process, instrument folder): every
// log file opened after it begins with the latest one, as it was written.
void logHeading(const std::string& message) noexcept;

// While one lives, the records meant for the log file wait for the first
// heading, so that the first file begins with it too; those still waiting
// when it ends are written without one (the program ended before it knew
// its heading). Made once, by the program, right after initLogging.
class LogFileHold {
public:
    LogFileHold();
    ~LogFileHold();
    LogFileHold(const LogFileHold&) = delete;
    LogFileHold& operator=(const LogFileHold&) = delete;
};

// Opens one record with the severity on the process-wide logger (see
// core/LogBackend.h) and streams the message into it. Never throws.
void pushRecord(severity_level severity, const std::string& message) noexcept;

// Collects one log statement's message and hands it to the logger when the
// statement ends. Keeps the logging library out of every translation unit.
class RecordStream {
public:
    explicit RecordStream(severity_level severity) : severity_(severity) {}
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;
    ~RecordStream() { pushRecord(severity_, stream_.str()); }
    std::ostream& stream() { return stream_; }

private:
    severity_level severity_;
    std::ostringstream stream_;
};

}  // namespace logging
}  // namespace tarnix

// Log statement: QVLOG(tarnix::logging::warning) << "text";
// The message is formatted only when the record passes the threshold.
#define QVLOG(sev)                                                                              \
    for (bool qvLogPasses_ = ::tarnix::logging::severityFilter(static_cast<int>(sev)); qvLogPasses_;     \
         qvLogPasses_ = false)                                                                          \
    ::tarnix::logging::RecordStream(static_cast<::tarnix::logging::severity_level>(sev)).stream()
