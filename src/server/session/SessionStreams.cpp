#include "server/session/SessionStreams.h"

#include "core/Logging.h"

#include <algorithm>

namespace tarnix {
namespace {

// A session whose streams brought data in the last kBeatSpan looks for more
// on a beat of its own instead of being woken for each block, so that the
// dispatcher pays nothing per block for it: every kBeatMs while each look
// finds data, each look that finds none waiting twice as long, up to
// kLongestBeatMs. A stream quiet for longer wakes it at its next block.
constexpr int kBeatMs = 10;
constexpr int kLongestBeatMs = 50;
constexpr auto kBeatSpan = std::chrono::seconds(1);
// Streams fast enough to bring this much in one beat (at the pace the
// session sent lately) go by the dispatcher's wake-ups: a beat could let
// their feed run past the client.
constexpr uint64_t kBeatBytes = 256 * 1024;
// What the client's streams dropped is logged at most once in this time.
constexpr auto kLossReportPeriod = std::chrono::seconds(1);

// Whether the stream carries the protocol the session speaks: one of the
// protocol it spoke before it switched only finishes the message it is in;
// the dispatcher ends it soon.
bool speaks(const StreamFeedReader& stream, InterfaceType speaking) { return stream.protocol() == speaking; }

// Whether what the stream loses is the client's loss: the session speaks its
// protocol and the dispatcher has not ended it.
bool counts(const StreamFeedReader& stream, InterfaceType speaking) {
    return speaks(stream, speaking) && !stream.detached();
}

}  // namespace

void SessionStreams::attach(std::shared_ptr<StreamFeedReader> reader) {
    LockGuard<Mutex> lock(attachedMutex_);
    attached_.push_back(std::move(reader));
}

SessionStreams::Outlook SessionStreams::look(InterfaceType speaking) {
    Outlook outlook;
    outlook.dataToSend = update(speaking);
    const auto now = Clock::now();
    if (outlook.dataToSend) {
        dataAt_ = now;
        beatMs_ = kBeatMs;
    }
    // The pace of the streams, judged over at least a beat.
    const auto window = now - windowStart_;
    if (window >= std::chrono::milliseconds(kBeatMs)) {
        fast_ = double(bytesSent_) * double(kBeatMs) / std::chrono::duration<double, std::milli>(window).count() >=
                double(kBeatBytes);
        bytesSent_ = 0;
        windowStart_ = now;
    }
    outlook.onBeat = !streams_.empty() && now - dataAt_ < kBeatSpan && !fast_;
    if (!outlook.dataToSend && !outlook.onBeat) {
        // Everything the streams held went out and they are quiet: the next
        // block wakes the session. While the client has not taken what it
        // was sent, no block wakes it: the socket taking data again does.
        wakePending_.store(false);
        // A block that came before the flag went down did not wake it.
        outlook.dataToSend = update(speaking);
    } else {
        wakePending_.store(true);
    }
    reportLosses();
    return outlook;
}

int SessionStreams::nextBeat() {
    const int beat = beatMs_;
    beatMs_ = std::min(2 * beatMs_, kLongestBeatMs);
    return beat;
}

bool SessionStreams::update(InterfaceType speaking) {
    {
        LockGuard<Mutex> lock(attachedMutex_);
        for (auto& stream : attached_) streams_.push_back(std::move(stream));
        attached_.clear();
    }
    bool data = false;
    for (auto it = streams_.begin(); it != streams_.end();) {
        // A stream the session left (another protocol, or ended by the
        // dispatcher) is no client's to lose: it only finishes the message
        // it is in.
        if (!counts(**it, speaking)) (*it)->skipToNewest();
        if ((*it)->detached() && !(*it)->midEntry()) {
            // What it dropped before it ended is still the client's loss.
            drops_.add((*it)->feed().stream(), (*it)->takeLosses());
            it = streams_.erase(it);
            continue;
        }
        data = data || (*it)->midEntry() || (speaks(**it, speaking) && (*it)->hasData());
        ++it;
    }
    return data;
}

StreamFeedReader* SessionStreams::unfinished() const {
    StreamFeedReader* unfinished = nullptr;
    for (const auto& stream : streams_)
        if (stream->midEntry()) unfinished = stream.get();
    return unfinished;
}

StreamFeedReader* SessionStreams::next(InterfaceType speaking) {
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        StreamFeedReader& candidate = *streams_[(nextStream_ + i) % streams_.size()];
        if (speaks(candidate, speaking) && candidate.hasData()) {
            nextStream_ = (nextStream_ + i + 1) % streams_.size();
            return &candidate;
        }
    }
    return nullptr;
}

void SessionStreams::leaveProtocol(InterfaceType left) {
    for (const auto& stream : streams_)
        if (speaks(*stream, left)) stream->stopCounting();
}

void SessionStreams::reportLosses(bool last) {
    const auto now = Clock::now();
    if (!last && now - lossLookedAt_ < kLossReportPeriod) return;
    // One look a period: a look pins each stream for a moment.
    lossLookedAt_ = now;
    for (const auto& stream : streams_) drops_.add(stream->feed().stream(), stream->takeLosses());
    const std::string line = drops_.take();
    if (!line.empty()) QVLOG(logging::warning) << line;
}

}  // namespace tarnix
