#include "core/LogFileBackend.h"

#include <utility>

namespace tarnix {
namespace logging {

const boost::log::attribute_name& headingAttribute() {
    // Named once: a name looked up per record would take the library's lock.
    static const boost::log::attribute_name name("Heading");
    return name;
}

HeadedFileBackend::HeadedFileBackend(std::unique_ptr<LogFiles> files) : files_(std::move(files)) {}

void HeadedFileBackend::consume(const boost::log::record_view& record, const string_type& line) {
    const bool heading = record.attribute_values().find(headingAttribute()) != record.attribute_values().end();
    if (holding_ && !heading) {
        held_.push_back(line);
        heldBytes_ += line.size();
        if (heldBytes_ > kHeldBytesLimit) release();
        return;
    }
    write(line, heading);
    // The records that waited for the heading follow it.
    if (holding_) release();
}

void HeadedFileBackend::write(const std::string& line, bool heading) {
    if (heading)
        files_->writeHead(line);
    else
        files_->writeLine(line);
}

// Every line is written through at once.
void HeadedFileBackend::flush() {}

void HeadedFileBackend::hold() { holding_ = true; }

void HeadedFileBackend::release() {
    holding_ = false;
    std::vector<std::string> held;
    held.swap(held_);
    heldBytes_ = 0;
    for (const std::string& line : held) write(line, false);
}

}  // namespace logging
}  // namespace tarnix
