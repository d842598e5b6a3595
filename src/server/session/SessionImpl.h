#pragma once
#include "core/component/QVBaseImpl.h"
#include "core/fifo/RingFifo.h"
#include "platform/net/Socket.h"
#include "server/session/AnswerOrder.h"
#include "server/session/IFaceData.h"
#include "server/session/SessionInput.h"
#include "server/session/SessionLife.h"
#include "server/session/SessionOutput.h"
#include "server/session/SessionSend.h"
#include "server/session/SessionStreams.h"
#include "server/session/SessionWait.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tarnix {

class ServerContext;

namespace impl {

// One client session: the passes of its thread, and what its protocol and
// the other threads ask of it (SessionActionsInterface). Each job is a part
// of its own, which the session joins:
//   SessionLife     its start, `exit`, the end of input, its leaving
//   SessionWait     where the thread sleeps, and the looks before it does
//   SessionInput    reading the socket, the protocol and its switch
//   AnswerOrder     the answers in the order of the requests
//   SessionOutput   the write FIFO and its overflow policy
//   SessionSend     the socket's writes, and a count held for its values
//   SessionStreams  the streams: when to look at them, losses
// Every session starts in the text protocol.
class SessionImpl : public QVBaseImpl, public SessionActionsInterface {
public:
    static constexpr uint32_t kWriteFifoSize = SessionOutput::kFifoBytes;

    SessionImpl(platform::Socket socket, exception::ExceptionCarrier& carrier, ServerContext& context);
    ~SessionImpl() override;

    void pre() override;
    // One pass of the session thread (see SessionImpl.cpp).
    void run() override;
    // Leaves the dispatcher and gives back the socket, the epoll set and the
    // wake descriptor.
    void post() override;
    void stop() override;
    WorkerPool* workerPool() const override;
    void logClassData() const override;

    // SessionActionsInterface
    InterfaceType getInterface() const override { return input_.current(); }
    void requestInterface(InterfaceType type) override { input_.request(type); }
    void carryInput(const uint8_t* data, uint32_t length, bool lineFeedDue) override {
        input_.carry(data, length, lineFeedDue);
    }
    // Ends the session once the answers of every request before are out.
    void close() override;
    void write(const uint8_t* data, uint32_t length, int32_t dataClass) override;
    uint16_t answerTicket(uint16_t replyId, uint32_t expected) override;
    uint16_t answerBehindOwed(uint16_t ticket, uint32_t remaining) override {
        return answers_.placeBehindOwed(ticket, remaining);
    }
    uint32_t answersDue() const override { return answers_.due(); }
    void answerRecord(const Endpoint& endpoint, const uint8_t* record, uint32_t length) override;
    void answerFailure(uint16_t ticket, QV_STATUS failure) override;
    SessionClient* getClient() override { return &life_.client(); }
    ServerContext& serverContext() override { return context_; }
    bool serviceWhileWaiting() override;
    bool sleepsUntilWoken() const override { return true; }
    void sleepUntilWoken(std::chrono::milliseconds limit) override { wait_.sleepForShare(limit, *this); }
    void wakeSleeper() override { wait_.wakeShareSleep(); }
    void betweenRequests() override { wait_.betweenRequests(); }
    void attachStream(std::shared_ptr<StreamFeedReader> reader) override { streams_.attach(std::move(reader)); }
    void streamReady() override {
        if (streams_.wakeWanted()) wait_.wake();
    }

    // Called once when the session stops (set before it starts): lets the
    // listener reap it at once.
    void setStopNotice(std::function<void()> notice) { life_.setStopNotice(std::move(notice)); }

    uint16_t sessionId() const { return life_.sessionId(); }
    int socketHandle() const { return socketHandle_; }
    SessionOutput& output() { return output_; }

private:
    // What steers one pass, made at its start from the parts' state
    // (planPass). The steps read it; none changes it for another.
    struct PassPlan {
        // The session ends in order now: after `exit` or the end of input,
        // every answer is out (or the client took none for too long).
        bool ends = false;
        // The client's input is read in this pass: not after its end, nor
        // while a protocol switch waits (what the client sends then belongs
        // to the next protocol and stays in the socket).
        bool takesInput = false;
        // Output waits for the socket (write FIFO or streams): the wait ends
        // when the socket takes data. Not while the count of the request in
        // turn waits for its values.
        bool sends = false;
        // The longest the wait sleeps: a look now and then while output waits
        // (for the write path's limit), the hold of a count, the streams'
        // beat, or the idle wait. Whatever else comes ends it at once.
        int waitMs = 0;
    };

    // The steps of a pass, in their order.
    void switchProtocol();
    bool moveWaitingOutput();
    PassPlan planPass();
    void takeInput();
    void sendPending();

    // After `exit` or the end of input: whether every answer is out.
    bool answeredAll();
    // After output went out: everything owed to the client is out.
    void noteAnswered();
    void dropProtocol();
    // What the protocol made of input: a pause after trouble, the end of the
    // session when it broke.
    void afterFeed(SessionInput::Fed fed);
    void socketFailed();
    // Logs why the socket failed (errno or the socket's error, 0 for a
    // hang-up): a client that closed or reset its connection below error
    // level, anything else as the error record `failure` with the reason.
    void reportSocketFailure(const std::string& failure, int error) const;
    void endAfterTrouble();
    void pauseAfterTrouble();

    // Places an answer among the session's answers and wakes the session
    // thread when it has something to send.
    void placeAnswer(uint16_t ticket, const AnswerOrder::Encoder& encode);
    // Moves answers whose turn came into the write FIFO (session thread).
    void moveAnswersInTurn();
    // Answers that did not come in time: the client is told that none came.
    void giveUpOverdueAnswers();
    // Carries out no more requests while answers pile up behind one that
    // does not come.
    void waitWhileAnswersPileUp();
    // Writes output of the session thread, waiting for room.
    SessionOutput::Result writeWaiting(const uint8_t* data, uint32_t length);
    bool onSessionThread() const { return sessionThread_.load() == std::this_thread::get_id(); }
    // Leaves the dispatcher, closes the socket and drops the protocol; run
    // when the thread ends and by the destructor.
    void leave();

    ServerContext& context_;
    SessionLife life_;
    platform::Socket socket_;
    const int socketHandle_;
    // The write FIFO; its memory goes back to the server's cache once the
    // session has ended.
    const std::shared_ptr<RingFifo<kWriteFifoSize>> writeFifo_;
    SessionOutput output_;
    AnswerOrder answers_{output_};
    SessionWait wait_;
    SessionStreams streams_;
    SessionInput input_;
    SessionSend send_;
    std::atomic<std::thread::id> sessionThread_{};
};

}  // namespace impl
}  // namespace tarnix
