/*
 * Picks what goes to the session's socket next and hands it over in single sends. A stream entry
 * already half sent goes first, then the write FIFO, including a message of it half sent, then the
 * next stream of the protocol spoken, which SessionStreams picks in turn. A send the socket takes
 * only in part ends the pass. A failed send stores its result and errno in failure_ for the
 * caller.
 */
#include "server/session/SessionSend.h"

#include "core/component/QVBaseImpl.h"
#include "core/fifo/QVFifo.h"
#include "server/session/SessionStreams.h"

namespace tarnix {
namespace {

constexpr int kSendRoundsPerPass = 16;
// Most stream bytes handed to one send.
constexpr uint32_t kStreamSendLimit = 1u << 20;

}  // namespace

bool SessionSend::sendPending(InterfaceType speaking, const impl::QVBaseImpl& session) {
    // At most 16 sends a pass, and none once the session stops running.
    for (int round = 0; round < kSendRoundsPerPass && session.isRunning(); ++round) {
        Sent sent = Sent::All;
        if (StreamFeedReader* unfinished = streams_.unfinished()) {
            sent = sendFromStream(*unfinished);
        } else if (fifoUnfinished_ != 0 || output_.fifo().used() != 0) {
            sent = sendFromFifo();
        } else if (StreamFeedReader* next = streams_.next(speaking)) {
            sent = sendFromStream(*next);
        } else {
            break;
        }
        if (sent == Sent::Failed) return false;
        // A partial send means the socket takes no more now: further tries this pass would gain
        // nothing.
        if (sent == Sent::Part) break;
    }
    return true;
}

int SessionSend::holdLeftMs() const {
    const auto now = Clock::now();
    if (now >= holdUntil_) return 0;
    // Rounded up, so 0.3 ms left gives 1 and a caller that waits that long does not wake before
    // the hold ends.
    return int(std::chrono::ceil<std::chrono::milliseconds>(holdUntil_ - now).count());
}

SessionSend::Sent SessionSend::sendFromFifo() {
    FifoReader reader(output_.fifo(), 0);
    // Nothing to read: no FIFO message can be half sent.
    if (!reader.isValid()) {
        fifoUnfinished_ = 0;
        return Sent::All;
    }
    const uint32_t offered = reader.length();
    const ssize_t sent = platform::sendSome(socket_, reader.data(), offered);
    if (sent < 0) {
        const Sent result = failed(sent);
        // Committing 0 takes no bytes, so the same data is offered again on the next pass.
        reader.commit(0u);
        return result;
    }
    reader.commit(uint32_t(sent));
    // What was offered ends with a whole message; until it is out, the
    // client is in the middle of one.
    fifoUnfinished_ = offered - uint32_t(sent);
    return uint32_t(sent) == offered ? Sent::All : Sent::Part;
}

SessionSend::Sent SessionSend::sendFromStream(StreamFeedReader& stream) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    // At most 1 MiB is taken from the stream for one send.
    if (!stream.acquire(data, length, kStreamSendLimit)) return Sent::All;
    const ssize_t sent = platform::sendSome(socket_, data, length);
    if (sent < 0) {
        const Sent result = failed(sent);
        stream.release(0u);
        return result;
    }
    stream.release(uint32_t(sent));
    if (sent > 0) streams_.sent(uint32_t(sent));
    return uint32_t(sent) == length ? Sent::All : Sent::Part;
}

SessionSend::Sent SessionSend::failed(ssize_t result) {
    failure_.result = result;
    failure_.error = platform::lastSocketError();
    return Sent::Failed;
}

}  // namespace tarnix
