#include "core/LogFileBackend.h"

#include <ostream>

namespace tarnix {
namespace logging {

const boost::log::attribute_name& headingAttribute() {
    // Named once: a name looked up per record would take the library's lock.
    static const boost::log::attribute_name name("Heading");
    return name;
}

HeadedFileBackend::HeadedFileBackend(boost::shared_ptr<boost::log::sinks::text_file_backend> file)
    : file_(std::move(file)) {
    file_->set_open_handler([this](std::ostream& opened) { beginFile(opened); });
}

void HeadedFileBackend::consume(const boost::log::record_view& record, const string_type& line) {
    const bool heading = record.attribute_values().find(headingAttribute()) != record.attribute_values().end();
    if (holding_ && !heading) {
        held_.emplace_back(record, line);
        heldBytes_ += line.size();
        if (heldBytes_ > kHeldBytesLimit) release();
        return;
    }
    if (heading) heading_ = line;
    writingHeading_ = heading;
    file_->consume(record, line);
    writingHeading_ = false;
    // The records that waited for the heading follow it.
    if (holding_) release();
}

void HeadedFileBackend::beginFile(std::ostream& file) {
    if (!writingHeading_ && !heading_.empty()) file << heading_ << '\n';
}

void HeadedFileBackend::flush() { file_->flush(); }

void HeadedFileBackend::hold() { holding_ = true; }

void HeadedFileBackend::release() {
    holding_ = false;
    std::vector<std::pair<boost::log::record_view, std::string>> held;
    held.swap(held_);
    heldBytes_ = 0;
    for (const auto& [record, line] : held) file_->consume(record, line);
}

}  // namespace logging
}  // namespace tarnix
