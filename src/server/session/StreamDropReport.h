#pragma once
#include "server/dispatcher/StreamFeed.h"

#include <string>
#include <utility>
#include <vector>

namespace tarnix {

// The stream data one session dropped because its client did not read it
// fast enough, per stream, until it is told: one line that names the client
// by its address and port and says the samples (and messages) dropped of
// each stream, so that a client can set them beside the gaps it saw.
class StreamDropReport {
public:
    explicit StreamDropReport(std::string client) : client_(std::move(client)) {}

    void add(const std::string& stream, const StreamFeedReader::Losses& losses);
    // The line for everything added since the last one; empty when nothing was.
    std::string take();

private:
    std::string client_;
    // In the order the streams first dropped something.
    std::vector<std::pair<std::string, StreamFeedReader::Losses>> streams_;
};

}  // namespace tarnix
