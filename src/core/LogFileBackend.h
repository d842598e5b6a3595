#pragma once
// The log file sink's back-end (core/LogSetup.cpp): the program's numbered
// log files (core/LogFiles.h), each of which begins with its heading.
#include "core/LogFiles.h"

#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tarnix {
namespace logging {

// The attribute that marks a heading record (logHeading).
const boost::log::attribute_name& headingAttribute();

// Several programs write into one log folder; a heading record says which
// program wrote a file. Every file opened after a heading begins with the
// last one, as it was written. While held (the program does not know its
// heading yet), records wait for the first heading, which then begins the
// first file; release writes them without one. Called by the sink frontend,
// under its lock.
class HeadedFileBackend
    : public boost::log::sinks::basic_formatted_sink_backend<
          char, boost::log::sinks::combine_requirements<boost::log::sinks::synchronized_feeding,
                                                        boost::log::sinks::flushing>::type> {
public:
    // Records held beyond this many bytes are written without a heading:
    // a heading that is late must not cost memory without bound.
    static constexpr std::size_t kHeldBytesLimit = 64 * 1024;

    explicit HeadedFileBackend(std::unique_ptr<LogFiles> files);

    void consume(const boost::log::record_view& record, const string_type& line);
    void flush();

    void hold();
    void release();

private:
    // Writes a line into the log files; a heading is the head of every file from now on.
    void write(const std::string& line, bool heading);

    std::unique_ptr<LogFiles> files_;
    bool holding_ = false;
    std::vector<std::string> held_;
    std::size_t heldBytes_ = 0;
};

}  // namespace logging
}  // namespace tarnix
