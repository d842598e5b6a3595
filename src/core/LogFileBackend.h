#pragma once
// The log file sink's back-end (core/LogSetup.cpp): the rotating text file of
// the logging library, each file of which begins with the program's heading.
#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <cstddef>
#include <string>
#include <utility>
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

    explicit HeadedFileBackend(boost::shared_ptr<boost::log::sinks::text_file_backend> file);

    void consume(const boost::log::record_view& record, const string_type& line);
    void flush();

    void hold();
    void release();

private:
    void beginFile(std::ostream& file);

    boost::shared_ptr<boost::log::sinks::text_file_backend> file_;
    std::string heading_;
    // The record being written is the heading: a file it opens begins with it.
    bool writingHeading_ = false;
    bool holding_ = false;
    std::vector<std::pair<boost::log::record_view, std::string>> held_;
    std::size_t heldBytes_ = 0;
};

}  // namespace logging
}  // namespace tarnix
