#pragma once
#include "core/tree/SessionClient.h"
#include "platform/thread/Mutex.h"
#include "server/dispatcher/StreamFeed.h"
#include "server/session/StreamDropReport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnix {

// The streams one session sends: its read positions in the stream feeds it
// subscribed to, when it looks at them, which goes next, and what they lost.
//
// When: a session whose streams are quiet is woken by the dispatcher for a
// new block, once until it has sent all it had. While its streams bring data
// at a pace the feed holds for a beat, it looks for more on a beat of its own
// instead (every 10 ms while each look finds data, each empty look twice as
// late, up to 50 ms), so that the dispatcher pays nothing per block for it.
// What the streams drop is logged at most once a second (StreamDropReport).
// A stream of a protocol the session no longer speaks, or one the dispatcher
// ended, only finishes the message the client is in; what it passes over is
// no loss of the client's.
//
// Threads: attach() and wakeWanted() on the dispatcher's thread; everything
// else on the session thread. Locks: attach takes the attached-streams lock (a
// leaf, among the locks of one object); the caller holds none of the session's.
class SessionStreams {
public:
    using Clock = std::chrono::steady_clock;

    // `client` names the client in the loss report.
    explicit SessionStreams(std::string client) : drops_(std::move(client)) {}
    SessionStreams(const SessionStreams&) = delete;
    SessionStreams& operator=(const SessionStreams&) = delete;

    // --- The dispatcher's thread ---

    // A read position in a stream the session subscribed to.
    void attach(std::shared_ptr<StreamFeedReader> reader);
    // A block came: true when the session thread must be woken for it (no
    // wake-up is on its way, it has sent all it had and is not on its beat).
    bool wakeWanted() {
        return !wakePending_.load(std::memory_order_relaxed) && !wakePending_.exchange(true);
    }

    // --- The session thread; `speaking` is the session's protocol now ---

    // What a pass's plan needs of the streams.
    struct Outlook {
        // A stream has data to send (or a message half sent).
        bool dataToSend = false;
        // The session looks for stream data on its own beat (nextBeat).
        bool onBeat = false;
    };
    // Takes the streams attached, drops the ended ones, judges their pace,
    // asks for wake-ups only off the beat, and logs the losses once a period.
    Outlook look(InterfaceType speaking);
    // The wait of a pass spent on the beat: each one twice the last, up to the
    // longest, until the streams bring data again.
    int nextBeat();
    // Takes the streams attached and drops the ended ones; true when any has
    // data to send.
    bool update(InterfaceType speaking);

    // The stream whose message the client is in the middle of, if any.
    StreamFeedReader* unfinished() const;
    // The next stream in turn with data in `speaking`, if any.
    StreamFeedReader* next(InterfaceType speaking);
    // Stream bytes the socket took, for the streams' pace.
    void sent(uint32_t bytes) { bytesSent_ += bytes; }

    // The session leaves protocol `left`: what its streams lost until now is
    // still the client's loss, what they drop from now on is not.
    void leaveProtocol(InterfaceType left);
    // Logs what the streams dropped, once a report period, or at once at the
    // session's end (`last`).
    void reportLosses(bool last = false);

private:
    Mutex attachedMutex_;
    // Streams the dispatcher attached, not yet taken by the session thread.
    std::vector<std::shared_ptr<StreamFeedReader>> attached_ QV_GUARDED_BY(attachedMutex_);
    // The session thread's streams, sent from in turn.
    std::vector<std::shared_ptr<StreamFeedReader>> streams_;
    std::size_t nextStream_ = 0;

    // Set while a wake-up for stream data is on its way, while the session
    // has stream data it has not sent yet (it sends it when the socket takes
    // data), and while it looks for stream data on its own beat: new blocks
    // need not wake it then.
    std::atomic<bool> wakePending_{false};
    // When the session last found stream data to send, and its next look
    // for more.
    Clock::time_point dataAt_;
    int beatMs_ = 0;
    // Stream bytes sent since the window began that judges the streams'
    // pace, and whether the last window found them too fast for a beat.
    uint64_t bytesSent_ = 0;
    Clock::time_point windowStart_;
    bool fast_ = false;
    // When the session last looked for what its streams dropped, and what
    // it has not told yet.
    Clock::time_point lossLookedAt_;
    StreamDropReport drops_;
};

}  // namespace tarnix
