#include "server/session/SessionImpl.h"

#include "core/LogRateLimit.h"
#include "core/Logging.h"
#include "core/QVException.h"
#include "core/ValueRecord.h"
#include "core/fifo/RingFifo.h"
#include "server/session/AnswerEncoding.h"
#include "server/server/ServerContext.h"
#include "server/session/Session.h"

#include <boost/format.hpp>

namespace tarnix {
namespace impl {
namespace {

constexpr auto kTroublePause = std::chrono::milliseconds(5);
constexpr auto kIdlePause = std::chrono::milliseconds(1);
// Waits of a pass: with output that the socket does not take yet, the
// session looks again (for its write time limit, 10 s) at this pace; the
// socket taking data again wakes it at once. Idle, it waits for input, for
// output that another thread queues, or for its stop, each of which wakes it
// at once.
constexpr int kPollTimeoutMs = 250;
constexpr int kIdleWaitMs = 500;
// An answer that other threads owe for this long is given up: the client is
// told that no value came, and later answers need not wait for it.
constexpr auto kAnswerLimit = std::chrono::seconds(10);

}  // namespace

SessionImpl::SessionImpl(platform::Socket socket, exception::ExceptionCarrier& carrier, ServerContext& context)
    : QVBaseImpl("Session", carrier),
      context_(context),
      life_(context),
      socket_(std::move(socket)),
      socketHandle_(socket_.get()),
      writeFifo_(std::make_shared<RingFifo<kWriteFifoSize>>(context.sessionFifoMemory().take())),
      output_(writeFifo_, socketHandle_),
      wait_(socketHandle_, context.sessionsAwaitingAnswers()),
      streams_(platform::peerAddress(socketHandle_)),
      input_(socketHandle_, *this, context, life_.client(), answers_),
      send_(socketHandle_, output_, streams_) {
    // Without its wake descriptor or its epoll set a session would answer
    // only at the pace of its idle wait: it is refused instead.
    if (!wait_.valid()) {
        QV_THROW(QVException((boost::format("no descriptor for the session's wait (%s).") %
                              platform::socketErrorText(wait_.failure()))
                                 .str()));
    }
    life_.start(*this, socketHandle_);
}

SessionImpl::~SessionImpl() {
    try {
        leave();
    } catch (...) {
        QVLOG(logging::error) << "Severe error: ~Session did throw.";
    }
}

void SessionImpl::pre() {
    sessionThread_.store(std::this_thread::get_id());
    setPriority(Normal);
}

void SessionImpl::post() {
    // The descriptors go back as soon as the session ends, not when the
    // listener gets round to reaping it.
    try {
        leave();
    } catch (...) {
        QVLOG(logging::error) << "Severe error: the session could not be closed in order.";
    }
    wait_.close();
    // The FIFO's memory goes back now, on the ending session's own thread,
    // not when the listener gets round to reaping it.
    output_.close([this] {
        context_.sessionFifoMemory().give(writeFifo_->releaseStorage(), writeFifo_->touchedBytes());
    });
    // The thread goes on with another session: it is this one's no more.
    sessionThread_.store(std::thread::id());
}

WorkerPool* SessionImpl::workerPool() const { return &context_.sessionWorkers(); }

// One pass of the session thread, in this order:
// 1. A protocol switch asked for is made once every answer in the old
//    protocol is out.
// 2. Output waiting for the session thread moves on: blocks that other
//    threads parked, kept answers whose turn came, answers given up.
// 3. The pass is planned (PassPlan): the streams' schedule, whether the
//    session ends now, what the wait waits for and how long.
// 4. The wait: for input, for the socket's room, for a wake-up.
// 5. What ended the wait is served: the client's input (a request carried
//    out, its answer sent when it is ready), the socket's room (more output),
//    a socket failure, or a wake-up for output another thread queued.
void SessionImpl::run() {
    if (input_.switchWaits() && answers_.settled()) switchProtocol();
    if (!moveWaitingOutput()) {
        stop();
        return;
    }
    const PassPlan plan = planPass();
    if (plan.ends) {
        stop();
        return;
    }
    const platform::PollResult ready = wait_.wait(plan.takesInput, plan.sends, plan.waitMs);
    if (ready.count > 0) {
        if (ready.readable && plan.takesInput && isRunning()) {
            takeInput();
        } else if (ready.writable && plan.sends && isRunning()) {
            sendPending();
        }
        if (ready.failed && isRunning()) socketFailed();
    } else if (ready.count < 0) {
        QVLOG_LIMITED(logging::error) << "Error " << ready.count << " in select.";
        endAfterTrouble();
    } else if (ready.woken && answers_.dueInTurn() == 0 && isRunning()) {
        // Another thread queued output (the values a count waited for, say):
        // it goes out now rather than after one more wait.
        sendPending();
        noteAnswered();
    }
}

// The switch waits for the answers of the requests before it: they are
// answers in the old protocol.
void SessionImpl::switchProtocol() {
    dropProtocol();
    afterFeed(input_.speakRequested());
}

bool SessionImpl::moveWaitingOutput() {
    if (!output_.pump()) return false;
    moveAnswersInTurn();
    giveUpOverdueAnswers();
    return true;
}

SessionImpl::PassPlan SessionImpl::planPass() {
    PassPlan plan;
    const SessionStreams::Outlook streams = streams_.look(input_.current());
    plan.sends = output_.fifo().used() != 0 || streams.dataToSend;
    plan.waitMs = plan.sends ? kPollTimeoutMs : kIdleWaitMs;
    if (!plan.sends && streams.onBeat) plan.waitMs = streams_.nextBeat();
    if (plan.sends && answers_.dueInTurn() > 0) {
        // The count goes out together with its values: the last of them
        // wakes the session (see placeAnswer), else the hold's end.
        if (const int held = send_.holdLeftMs()) {
            plan.sends = false;
            plan.waitMs = held;
        }
    }
    plan.ends = life_.ending() && answeredAll();
    plan.takesInput = !life_.inputHasEnded() && !input_.switchWaits();
    return plan;
}

void SessionImpl::takeInput() {
    // Nothing owed to the client and the last answer just out: the client
    // asks in a loop, one request at a time.
    wait_.requestCame(answers_.due() == 0 && output_.fifo().used() == 0);
    const SessionInput::Receipt receipt = input_.receive();
    if (receipt.bytes < 0) {
        reportSocketFailure((boost::format("Session %d: READ ERROR %d") % socketHandle_ % receipt.bytes).str(),
                            receipt.error);
        endAfterTrouble();
    } else {
        afterFeed(receipt.fed);
        if (receipt.bytes == 0) life_.inputEnded();
    }
    // Answered on this thread (a value read at once, an error, a listing),
    // the answer owes nothing to another thread.
    const bool answerOwed = answers_.due() != 0;
    // What the input produced goes out at once unless it waits for its
    // values; a socket that takes nothing now just takes nothing.
    if (answers_.dueInTurn() == 0 && isRunning()) sendPending();
    // An answer that did not go out at once comes from another thread (an
    // instrument's), within microseconds for a value it holds.
    wait_.requestTaken(answerOwed && (answers_.dueInTurn() > 0 || output_.fifo().used() == 0));
    noteAnswered();
}

void SessionImpl::sendPending() {
    if (send_.sendPending(input_.current(), *this)) return;
    const SessionSend::Failure& failure = send_.failure();
    // Once the client has stopped sending, a reset only says it is gone
    // without waiting for the rest of the output.
    if (!life_.inputHasEnded())
        reportSocketFailure((boost::format("Session %d: WRITE ERROR %d") % socketHandle_ % failure.result).str(),
                            failure.error);
    endAfterTrouble();
}

bool SessionImpl::answeredAll() {
    const bool settled = answers_.settled();
    return life_.drained(settled, settled && send_.fifoSent() && !output_.hasBacklog());
}

void SessionImpl::noteAnswered() {
    if (answers_.due() == 0 && send_.fifoSent()) wait_.allAnswered();
}

void SessionImpl::dropProtocol() {
    streams_.leaveProtocol(input_.current());
    input_.dropProtocol();
}

void SessionImpl::afterFeed(SessionInput::Fed fed) {
    if (fed == SessionInput::Fed::Broken) {
        endAfterTrouble();
    } else if (fed == SessionInput::Fed::Troubled) {
        pauseAfterTrouble();
    }
}

void SessionImpl::socketFailed() {
    if (!life_.inputHasEnded()) {
        reportSocketFailure((boost::format("Session error %d") % socketHandle_).str(),
                            platform::pendingSocketError(socketHandle_));
    }
    endAfterTrouble();
}

void SessionImpl::reportSocketFailure(const std::string& failure, int error) const {
    if (error == 0 || platform::isPeerDisconnect(error)) {
        // A hang-up without an error is the client closing too.
        QVLOG_LIMITED(logging::info) << boost::format("Session %d: the client closed the connection (%s).") %
                                            socketHandle_ %
                                            (error == 0 ? std::string("hang-up") : platform::socketErrorText(error));
    } else {
        QVLOG_LIMITED(logging::error) << failure << " (" << platform::socketErrorText(error) << ").";
    }
}

void SessionImpl::endAfterTrouble() {
    stop();
    pauseAfterTrouble();
}

void SessionImpl::pauseAfterTrouble() { std::this_thread::sleep_for(kTroublePause); }

uint16_t SessionImpl::answerTicket(uint16_t replyId, uint32_t expected) {
    waitWhileAnswersPileUp();
    if (expected != 0) send_.holdForValues();
    return answers_.ticketFor(replyId, expected);
}

void SessionImpl::answerRecord(const Endpoint& endpoint, const uint8_t* record, uint32_t length) {
    if (length < kValueRecordHeaderSize) return;
    placeAnswer(getValueRecordHeader(record).sequenceTag,
                [&](const ProtocolHooks& protocol, uint16_t replyId, std::vector<uint8_t>& out) {
                    encodeRecordAnswer(protocol, endpoint, replyId, record, length, out);
                });
}

void SessionImpl::answerFailure(uint16_t ticket, QV_STATUS failure) {
    placeAnswer(ticket, [&](const ProtocolHooks& protocol, uint16_t replyId, std::vector<uint8_t>& out) {
        encodeFailureAnswer(protocol, replyId, failure, out);
    });
}

void SessionImpl::placeAnswer(uint16_t ticket, const AnswerOrder::Encoder& encode) {
    if (!isRunning()) return;
    const bool outputBefore = output_.fifo().used() != 0;
    switch (answers_.answer(ticket, encode)) {
        case AnswerOrder::Placed::Unknown:
            QVLOG_LIMITED(logging::debug) << boost::format(
                                                 "Session %d: an answer came that no request waits for any more; "
                                                 "dropped.") %
                                                 socketHandle_;
            return;
        case AnswerOrder::Placed::Kept:
            // It waits for the answers before it; the session thread need
            // not wake unless kept output is left for it to move.
            if (!answers_.moveDue()) return;
            break;
        case AnswerOrder::Placed::InTurn:
            // While more values of the request are due, the session holds its
            // output and looks again itself: only the last value, or output
            // that finds the FIFO empty (no look running), wakes it.
            if (answers_.dueInTurn() > 0 && outputBefore) return;
            break;
    }
    if (!onSessionThread()) wait_.wake();
}

void SessionImpl::moveAnswersInTurn() {
    if (!answers_.moveDue()) return;
    answers_.moveInTurn([this](const uint8_t* data, uint32_t length) {
        if (writeWaiting(data, length) == SessionOutput::Result::Discarded) stop();
    });
}

void SessionImpl::giveUpOverdueAnswers() {
    if (answers_.due() == 0) return;
    const uint32_t givenUp = answers_.giveUpOverdue(
        std::chrono::steady_clock::now(), kAnswerLimit,
        [](const ProtocolHooks& protocol, uint16_t replyId, std::vector<uint8_t>& out) {
            encodeFailureAnswer(protocol, replyId, QV_COMMAND_SERVER_FAILED, out);
        });
    if (givenUp != 0) {
        QVLOG_LIMITED(logging::warning) << boost::format(
                                               "Session %d: %u answers did not come within %d s; the client was "
                                               "told that no value came.") %
                                               socketHandle_ % givenUp %
                                               std::chrono::duration_cast<std::chrono::seconds>(kAnswerLimit).count();
    }
}

void SessionImpl::waitWhileAnswersPileUp() {
    while (answers_.full() && isRunning()) {
        serviceWhileWaiting();
        std::this_thread::sleep_for(kIdlePause);
    }
}

SessionOutput::Result SessionImpl::writeWaiting(const uint8_t* data, uint32_t length) {
    return output_.writeImportantWaiting(
        data, length, [this] { return isRunning(); }, [this] { sendPending(); });
}

bool SessionImpl::serviceWhileWaiting() {
    if (!isRunning()) return false;
    if (!moveWaitingOutput()) {
        stop();
        return false;
    }
    streams_.update(input_.current());
    sendPending();
    return isRunning();
}

void SessionImpl::stop() {
    QVBaseImpl::stop();
    // Ends the session thread's idle wait, so that it leaves its loop now.
    wait_.wake();
    wait_.wakeShareSleep();
    life_.stopped();
}

void SessionImpl::close() {
    // Asked by the protocol, on this thread: what was asked before is still
    // answered (see run).
    if (onSessionThread())
        life_.exitAsked();
    else
        stop();
}

void SessionImpl::write(const uint8_t* data, uint32_t length, int32_t dataClass) {
    if (!isRunning() || length == 0 || data == nullptr) return;
    SessionOutput::Result result;
    if (isDroppableWriteClass(dataClass)) {
        result = output_.writeDroppable(data, length);
    } else if (onSessionThread()) {
        // The session's own output goes behind every answer still due.
        waitWhileAnswersPileUp();
        if (!answers_.placeOwn(data, length)) return;
        result = writeWaiting(data, length);
    } else {
        result = output_.writeImportantDeferred(data, length);
    }
    if (result == SessionOutput::Result::Discarded && !isDroppableWriteClass(dataClass)) stop();
    if (onSessionThread() || result == SessionOutput::Result::Dropped) return;
    wait_.wake();
}

void SessionImpl::leave() {
    // Leave the dispatcher before anything else: it may be writing to this
    // session while it holds the subscription mutex.
    life_.leave();
    if (socket_.valid()) socket_.close();
    dropProtocol();
    streams_.reportLosses(true);
    stop();
}

void SessionImpl::logClassData() const {
    const double capacity = output_.fifo().capacity();
    const uint32_t used = output_.fifo().used();
    const uint32_t freeSize = uint32_t(capacity) - used;
    QVLOG(logging::status) << "-- Class Log Data Start -----------------------------";
    QVLOG(logging::status) << "Class name:    " << name();
    QVLOG(logging::status) << "Children:      " << childCount();
    QVLOG(logging::status) << "Flags: illgal: " << isIllegal();
    QVLOG(logging::status) << "      stopped: " << isFinished();
    QVLOG(logging::status) << "      running: " << isRunning();
    QVLOG(logging::status) << "WR fifo used:  " << used;
    QVLOG(logging::status) << "        size:  " << uint32_t(capacity);
    QVLOG(logging::status) << "   free part:  " << freeSize / capacity;
    QVLOG(logging::status) << "   free size:  " << freeSize;
    QVLOG(logging::status) << "RD fifo size:  " << SessionInput::kReceiveBufferSize;
    QVLOG(logging::status) << "Overflow cnt:  " << output_.dropCount();
    QVLOG(logging::status) << "-- Class Log Data End   -----------------------------";
}

}  // namespace impl

Session::Session(platform::Socket socket, exception::ExceptionCarrier& carrier, ServerContext& context)
    : QVBase(std::make_shared<impl::SessionImpl>(std::move(socket), carrier, context)) {}

impl::SessionImpl& Session::impl() const { return implAs<impl::SessionImpl>(); }

}  // namespace tarnix
