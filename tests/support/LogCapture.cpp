/*
 * While a LogCapture lives, every log record reaches an in-memory sink that keeps its severity and
 * message text. The constructor saves the current level, sets the level to 0, restarts every rate
 * limit and adds the sink. The destructor removes the sink and restores the saved level. Tests
 * read the records as copies through records, messages, contains or waitFor.
 */
#include "core/LogCapture.h"
#include "core/LogRateLimit.h"
#include "support/Wait.h"

#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/smart_ptr/make_shared.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

namespace tarnix {
namespace test {

namespace {

class CaptureBackend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    void consume(const boost::log::record_view& record) {
        // A record without a Severity or Message attribute of these types keeps -1 or an empty
        // message.
        CapturedRecord captured{-1, std::string()};
        if (auto severity = record["Severity"].extract<logging::severity_level>()) captured.severity = *severity;
        if (auto message = record["Message"].extract<std::string>()) captured.message = *message;
        // The lock keeps a concurrent records() from reading the vector while it grows.
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(captured);
    }
    std::vector<CapturedRecord> records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

typedef boost::log::sinks::synchronous_sink<CaptureBackend> Sink;

}  // namespace

struct LogCapture::State {
    boost::shared_ptr<CaptureBackend> backend = boost::make_shared<CaptureBackend>();
    boost::shared_ptr<Sink> sink = boost::make_shared<Sink>(backend);
    // This is taken when State is built, before the constructor sets 0, so the destructor restores
    // the level from before the capture.
    int savedLevel = logging::logLevel();
};

LogCapture::LogCapture() : state_(new State) {
    logging::RateLimit::restartAll();
    logging::setLogLevel(0);
    boost::log::core::get()->add_sink(state_->sink);
}

LogCapture::~LogCapture() {
    boost::log::core::get()->remove_sink(state_->sink);
    logging::setLogLevel(state_->savedLevel);
}

std::vector<CapturedRecord> LogCapture::records() const { return state_->backend->records(); }

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.message);
    return out;
}

// Only a whole message that is equal counts, not a part of one.
bool LogCapture::contains(const std::string& message) const {
    const auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
}

bool LogCapture::waitFor(const std::string& message, std::chrono::milliseconds timeout) const {
    // Checks the messages again through waitUntil until one matches or the timeout passes.
    return waitUntil([&] { return contains(message); }, timeout);
}

}  // namespace test
}  // namespace tarnix
