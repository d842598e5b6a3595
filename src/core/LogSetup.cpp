/*
 * Sets up the process's Boost.Log core once: a console sink on std::clog, the global attributes
 * that the record format reads, and, when a log folder is given, a file sink whose backend writes
 * through LogFiles. Both sinks share one record layout and the same severity filter, and differ
 * only in whether the time stamp carries the date. setupMutex orders initLogging against
 * theFileSink, so LogFileHold reaches the file backend only once it exists and never sees it half
 * set. Notices about the log files go to std::cerr while the console backend is locked.
 */
#include "core/LogDirectory.h"
#include "core/LogFileBackend.h"
#include "core/Logging.h"

#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/function.hpp>
#include <boost/log/core.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/expressions/formatters/date_time.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>

namespace tarnix {
namespace logging {

namespace logs = boost::log;
namespace expr = boost::log::expressions;

namespace {

// 102400 bytes is 100 KiB per file; the folder is kept to 16 MiB of log files and 100 MiB of free
// disk.
constexpr unsigned kRotationSize = 102400;
constexpr uintmax_t kMaxCollectedSize = 16ull * 1024 * 1024;
constexpr uintmax_t kMinFreeSpace = 100ull * 1024 * 1024;
// A look costs a system call; a burst of lines makes one every so often.
constexpr std::chrono::milliseconds kRemovalLookInterval{10};

// "%1% [%2%] [%3%] [%4%] %5%": time stamp, thread id, record number,
// severity name, message.
logs::formatter recordFormatter(const char* timeFormat) {
    // A record comes out as "<time> [<thread id>] [<record number>] [<severity>] <message>"; each
    // attribute name must match one added in addGlobalAttributes or in the record itself.
    return expr::format("%1% [%2%] [%3%] [%4%] %5%") %
           expr::format_date_time<boost::posix_time::ptime>("TimeStamp", timeFormat) %
           expr::attr<boost::thread::id>("ThreadID") % expr::attr<unsigned int>("Line #") %
           expr::attr<severity_level>("Severity") % expr::smessage;
}

// A record without a Severity value, or with one of another type, extracts empty and is dropped by
// both sinks.
bool passesThreshold(const logs::attribute_value_set& values) {
    const auto severity = values["Severity"].extract<severity_level>();
    return severity && severityFilter(static_cast<int>(severity.get()));
}

typedef logs::sinks::synchronous_sink<logs::sinks::text_ostream_backend> ConsoleSink;

boost::shared_ptr<ConsoleSink> addConsoleSink(logs::core& core) {
    auto backend = boost::make_shared<logs::sinks::text_ostream_backend>();
    // The null deleter leaves std::clog unowned; with auto_flush off, records are not flushed one
    // by one.
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
    backend->auto_flush(false);
    auto sink = boost::make_shared<ConsoleSink>(backend);
    sink->set_formatter(recordFormatter("%H:%M.%S.%f"));
    sink->set_filter(&passesThreshold);
    core.add_sink(sink);
    return sink;
}

void addGlobalAttributes(logs::core& core) {
    core.add_global_attribute("TimeStamp", logs::attributes::local_clock());
    // Counts from 0 in steps of 1, so the first record of the process is numbered 0.
    core.add_global_attribute("Line #", logs::attributes::counter<unsigned int>(0, 1));
    core.add_global_attribute("ThreadID", logs::attributes::make_function([] { return boost::this_thread::get_id(); }));
}

typedef logs::sinks::synchronous_sink<HeadedFileBackend> FileSink;

std::mutex setupMutex;
// Set once by initLogging; empty without file logging.
boost::shared_ptr<FileSink> fileSink;

void addFileSink(logs::core& core, const LogDirectory& directory, const std::string& programName,
                 const boost::shared_ptr<ConsoleSink>& console) {
    // Said between the console's records, never inside one.
    const auto tell = [console](const std::string& line) {
        // Holding the console backend's lock keeps another thread's console record from being
        // written while the notice is.
        const auto locked = console->locked_backend();
        std::cerr << line + "\n";
    };
    auto files = std::make_unique<LogFiles>(
        directory, programName, LogFiles::Limits{kRotationSize, kMaxCollectedSize, kMinFreeSpace, kRemovalLookInterval},
        tell);
    auto sink = boost::make_shared<FileSink>(boost::make_shared<HeadedFileBackend>(std::move(files)));
    sink->set_formatter(recordFormatter("%Y-%m-%d %H:%M.%S.%f"));
    sink->set_filter(&passesThreshold);
    core.add_sink(sink);
    fileSink = sink;
}

boost::shared_ptr<FileSink> theFileSink() {
    std::lock_guard<std::mutex> guard(setupMutex);
    return fileSink;
}

}  // namespace

bool initLogging(const std::string& programName) {
    std::lock_guard<std::mutex> guard(setupMutex);

    const boost::shared_ptr<logs::core> core = logs::core::get();
    // Only an earlier call here adds global attributes, so a repeated call adds no second set of
    // sinks and returns true.
    if (!core->get_global_attributes().empty()) return true;

    // A sink that fails (a log file that cannot be opened or written) must
    // never throw into the code that logs.
    core->set_exception_handler(logs::make_exception_suppressor());
    const auto console = addConsoleSink(*core);
    addGlobalAttributes(*core);

    try {
        const LogDirectory directory = logDirectory(programName);
        // With no folder, only the console logs and fileSink stays empty, so LogFileHold does
        // nothing.
        if (directory.path.empty()) return true;
        addFileSink(*core, directory, programName, console);
        // Where it logs instead of the shared folder is said beside the
        // warning that says why.
        (directory.instead ? std::cerr : std::cout) << "Will log to directory '" << directory.path << "'\n";
    } catch (const std::exception& e) {
        // The console sink stays either way; initLogging returns true on every path.
        std::cerr << "Warning: Caught exception '" << e.what()
                  << "' during file logging start. Will not log to file." << std::endl;
    }
    return true;
}

LogFileHold::LogFileHold() {
    if (const auto sink = theFileSink()) sink->locked_backend()->hold();
}

LogFileHold::~LogFileHold() {
    // A destructor must not throw, so a failure to write the held records is swallowed.
    try {
        if (const auto sink = theFileSink()) sink->locked_backend()->release();
    } catch (...) {
        // A file that cannot be written loses these records, as any other.
    }
}

}  // namespace logging
}  // namespace tarnix
