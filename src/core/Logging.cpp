#include "core/CharacterTables.h"
#include "core/LogBackend.h"
#include "core/LogSubject.h"
#include "core/LogFileBackend.h"

#include <boost/log/attributes/constant.hpp>

namespace tarnix {
namespace logging {

std::atomic<int> gLogThreshold{kDefaultLogLevel};

namespace {
// Every program that logs formats text on several threads; this runs before
// its main, so before any of them.
[[maybe_unused]] const bool gCharacterTablesFilled = fillCharacterTables();

const char* const kSeverityNames[] = {"trace", "info", "debug", "warning", "error", "fatal", "status"};
// The subject of this thread's lines, while a LogSubject lives.
thread_local const std::string* tSubject = nullptr;
}  // namespace

LogSubject::LogSubject(const std::string& subject) : outer_(tSubject) { tSubject = &subject; }

LogSubject::~LogSubject() { tSubject = outer_; }

std::string instrumentLogSubject(uint32_t serial) { return "DEV" + std::to_string(serial) + ": "; }

const std::string& currentLogSubject() {
    static const std::string none;
    return tSubject ? *tSubject : none;
}

std::ostream& operator<<(std::ostream& os, severity_level level) {
    const int value = static_cast<int>(level);
    if (value >= trace && value <= status) return os << kSeverityNames[value];
    return os << value;
}

Logger& qvLogger::get() {
    // Constructed once, also when several threads ask first at the same time.
    static Logger logger;
    return logger;
}

void pushRecord(severity_level severity, const std::string& message) noexcept {
    try {
        if (tSubject)
            BOOST_LOG_SEV(qvLogger::get(), severity) << *tSubject << message;
        else
            BOOST_LOG_SEV(qvLogger::get(), severity) << message;
    } catch (...) {
        // A log statement never throws into the program's code.
    }
}

void logHeading(const std::string& message) noexcept {
    try {
        struct HeadingLogger : Logger {
            HeadingLogger() { add_attribute(headingAttribute(), boost::log::attributes::constant<bool>(true)); }
        };
        static HeadingLogger logger;
        BOOST_LOG_SEV(logger, status) << message;
    } catch (...) {
        // A log statement never throws into the program's code.
    }
}

void setLogLevel(int level) { gLogThreshold.store(level > status ? int(status) : level); }

int logLevel() { return gLogThreshold.load(); }

}  // namespace logging
}  // namespace tarnix
