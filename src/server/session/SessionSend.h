#pragma once
#include "core/tree/SessionClient.h"
#include "platform/net/Socket.h"
#include "server/session/SessionOutput.h"

#include <chrono>
#include <cstdint>
#include <sys/types.h>

namespace tarnix {

namespace impl {
class QVBaseImpl;
}
class SessionStreams;
class StreamFeedReader;

// The socket's writes of one session: what goes out next, how much, and when
// a count waits for its values.
//
// A message half sent goes on first (the client must get it whole), then the
// write FIFO (answers, text, pushes) before stream data, then the streams in
// turn. Each send offers what lies back to back and takes what the socket
// takes without blocking; a pass sends a bounded number of times, so that a
// client that reads as fast as the streams come does not hold up its input.
// A request that expects values from other threads holds its count back for
// a moment, so that the client gets the count and its values in one piece.
//
// Threads: the session thread only. Locks: none (the write FIFO's reading
// side and a stream's pin belong to the session thread).
class SessionSend {
public:
    using Clock = std::chrono::steady_clock;

    // A send that failed: what it returned and why (errno).
    struct Failure {
        ssize_t result = 0;
        int error = 0;
    };

    SessionSend(platform::SocketHandle socket, SessionOutput& output, SessionStreams& streams)
        : socket_(socket), output_(output), streams_(streams) {}
    SessionSend(const SessionSend&) = delete;
    SessionSend& operator=(const SessionSend&) = delete;

    // Sends as much of the output as the socket takes now, while `session`
    // runs, streams of `speaking` only. False when a send failed (failure()).
    bool sendPending(InterfaceType speaking, const impl::QVBaseImpl& session);
    const Failure& failure() const { return failure_; }
    // The write FIFO is empty and no message of it is half sent.
    bool fifoSent() const { return output_.fifo().used() == 0 && fifoUnfinished_ == 0; }

    // The request in turn expects values from other threads: its count waits
    // for them from now on, for a moment.
    void holdForValues() { holdUntil_ = Clock::now() + kAnswerHold; }
    // How much longer the count still waits, in milliseconds (rounded up);
    // 0 when it waits no more.
    int holdLeftMs() const;

private:
    // How long the output waits for the values that follow a count reply: the
    // client takes count and values in one piece, and a value that is late is
    // not held up by more than this.
    static constexpr auto kAnswerHold = std::chrono::milliseconds(2);

    enum class Sent { All, Part, Failed };
    Sent sendFromFifo();
    Sent sendFromStream(StreamFeedReader& stream);
    Sent failed(ssize_t result);

    const platform::SocketHandle socket_;
    SessionOutput& output_;
    SessionStreams& streams_;
    // Bytes of the write FIFO that must go out before anything else: the
    // client is in the middle of one of its messages.
    uint32_t fifoUnfinished_ = 0;
    // Until when the output may wait for the values of the request in turn
    // that follow its count.
    Clock::time_point holdUntil_;
    Failure failure_;
};

}  // namespace tarnix
