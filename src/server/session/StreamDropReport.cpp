/*
 * Accumulates, per stream name, the messages and samples a session's streams dropped, and turns
 * the tally into one log line that empties it. Streams keep the order in which they first lost
 * something.
 */
#include "server/session/StreamDropReport.h"

#include <algorithm>
#include <sstream>

namespace tarnix {

void StreamDropReport::add(const std::string& stream, const StreamFeedReader::Losses& losses) {
    // Zero losses add no entry, so take() stays empty and nothing is logged when no stream dropped
    // anything.
    if (losses.messages == 0 && losses.samples == 0) return;
    auto known = std::find_if(streams_.begin(), streams_.end(), [&](const auto& s) { return s.first == stream; });
    if (known == streams_.end()) known = streams_.insert(streams_.end(), {stream, StreamFeedReader::Losses()});
    known->second.messages += losses.messages;
    known->second.samples += losses.samples;
}

std::string StreamDropReport::take() {
    if (streams_.empty()) return std::string();
    std::ostringstream line;
    line << "Client " << client_ << " does not read its streams fast enough; dropped since the last report:";
    const char* separator = " ";
    for (const auto& s : streams_) {
        line << separator << s.second.samples << " samples (" << s.second.messages << " messages) of " << s.first;
        separator = ", ";
    }
    line << ".";
    streams_.clear();
    return line.str();
}

}  // namespace tarnix
