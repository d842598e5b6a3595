#pragma once
#include "core/tree/RequestPosting.h"
#include "core/tree/SessionClient.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

// The seam between a client session and the protocol it currently speaks.
//
// A session owns one protocol object (text or binary) at a time. The protocol
// reaches its session only through SessionActionsInterface, and the session
// feeds the protocol through the protocol's input function.
namespace tarnix {

class ServerContext;
class StreamFeedReader;
struct Endpoint;

// InterfaceType (INTERFACE_NONE, INTERFACE_TEXT, INTERFACE_BINARY), the data
// classes of a write (WRITE_CLASS_REPLY ... WRITE_CLASS_STREAM) and the
// session record SessionClient come from core/tree/SessionClient.h.
constexpr uint32_t kInterfaceTypeCount = 3;

// Classes up to WRITE_CLASS_PUSH wait (up to 10 s) for room in the session's
// write FIFO; higher classes are dropped when the FIFO would be less than
// 30 % free afterwards.
inline bool isDroppableWriteClass(int32_t dataClass) { return dataClass >= WRITE_CLASS_DROPPABLE; }

// What a protocol object may ask of its session.
class SessionActionsInterface {
public:
    virtual ~SessionActionsInterface() = default;

    virtual InterfaceType getInterface() const = 0;
    // Takes effect at the session's next pass (never while input is handled).
    virtual void requestInterface(InterfaceType type) = 0;
    // Bytes received behind a protocol switch: the session hands them to the
    // protocol it switches to, as its first input. With `lineFeedDue` the
    // switching line ended with a carriage return at the end of its input: a
    // line feed that starts the next input still ends that line and is not
    // handed on.
    virtual void carryInput(const uint8_t* /*data*/, uint32_t /*length*/, bool /*lineFeedDue*/) {}
    // Stops the session; the connection is closed when the session goes away.
    virtual void close() = 0;
    // Queues a block for the client. Never throws; a stopped session discards it.
    virtual void write(const uint8_t* data, uint32_t length, int32_t dataClass) = 0;
    virtual SessionClient* getClient() = 0;
    // The state of the server the session belongs to (trees, protocols).
    virtual ServerContext& serverContext() = 0;
    // Called while a request of this session waits for room in a tree's
    // request queue (the session reads no more input meanwhile, so TCP holds
    // the client back): keeps the session's output going. False when the
    // session is stopping and the wait should be given up.
    virtual bool serviceWhileWaiting() { return true; }
    // Whether the session can sleep until woken while such a request waits
    // (for its share of the queue): then sleepUntilWoken sleeps until
    // wakeSleeper is called (from any thread) or the session stops, at most
    // `limit`.
    virtual bool sleepsUntilWoken() const { return false; }
    virtual void sleepUntilWoken(std::chrono::milliseconds /*limit*/) {}
    virtual void wakeSleeper() {}
    // Before each request it carries out, whichever protocol: the session may
    // give its CPU to other threads ready on it, once it has carried requests
    // out for a while without sleeping. Session thread, holding no lock.
    virtual void betweenRequests() {}
    // Answers of the session's requests, in the order of the requests. A
    // request whose `expected` answers other threads give (or that are read
    // at once) carries a ticket in its records in place of the id `replyId`
    // that its answers carry to the client (a session that does not order its
    // answers uses the id itself). The session may hold its output back for a
    // moment, so that the client gets a count and its values in one piece.
    // Session thread.
    virtual uint16_t answerTicket(uint16_t replyId, uint32_t /*expected*/) { return replyId; }
    // The ticket's last `remaining` answers, not yet asked for, go behind
    // every answer that another thread still owes it: the ticket they carry
    // (AnswerOrder::placeBehindOwed). Session thread.
    virtual uint16_t answerBehindOwed(uint16_t ticket, uint32_t /*remaining*/) { return ticket; }
    // Answers of earlier requests still due: while there are any, a read is
    // not answered at once but behind them, so that the session reads its
    // own writes. Session thread.
    virtual uint32_t answersDue() const { return 0; }
    // The answer to a request of this session, from any thread, never
    // waiting: a value record of `endpoint`, or a failure record
    // (DATATYPE_REQUEST_FAILED), with the request's ticket as its sequence
    // tag. The default writes it at once, the ticket as its id.
    virtual void answerRecord(const Endpoint& endpoint, const uint8_t* record, uint32_t length);
    // The answer that a request got no value, as answerRecord.
    virtual void answerFailure(uint16_t ticket, QV_STATUS failure);
    // The dispatcher hands the session its read position in a stream it
    // subscribed to; the session sends the stream's messages from there.
    // A session that does not take streams ignores it.
    virtual void attachStream(std::shared_ptr<StreamFeedReader> /*reader*/) {}
    // New stream data for the session (dispatcher thread).
    virtual void streamReady() {}
};

// Base of the protocol objects. Forwards to the owning session, which always
// outlives its protocol object.
class IFaceDataBase {
public:
    explicit IFaceDataBase(SessionActionsInterface& session) : session_(&session) {}
    virtual ~IFaceDataBase() = default;
    IFaceDataBase(const IFaceDataBase&) = delete;
    IFaceDataBase& operator=(const IFaceDataBase&) = delete;

    virtual InterfaceType getInterface() const { return session_->getInterface(); }
    virtual void requestInterface(InterfaceType type) { session_->requestInterface(type); }
    virtual void carryInput(const uint8_t* data, uint32_t length, bool lineFeedDue) {
        session_->carryInput(data, length, lineFeedDue);
    }
    virtual void close() { session_->close(); }
    virtual void write(const uint8_t* data, uint32_t length, int32_t dataClass) {
        session_->write(data, length, dataClass);
    }
    virtual SessionClient* getClient() { return session_->getClient(); }
    virtual bool serviceWhileWaiting() { return session_->serviceWhileWaiting(); }
    // What a post of this session does while it waits for room.
    PostWaitStep postWaitStep() {
        PostWaitStep step([this] { return serviceWhileWaiting(); });
        if (session_->sleepsUntilWoken()) {
            SessionActionsInterface* session = session_;
            step.sleep = [session](std::chrono::milliseconds limit) { session->sleepUntilWoken(limit); };
            step.wake = [session] { session->wakeSleeper(); };
        }
        return step;
    }
    void betweenRequests() { session_->betweenRequests(); }
    uint16_t answerTicket(uint16_t replyId, uint32_t expected) { return session_->answerTicket(replyId, expected); }
    uint16_t answerBehindOwed(uint16_t ticket, uint32_t remaining) {
        return session_->answerBehindOwed(ticket, remaining);
    }
    uint32_t answersDue() const { return session_->answersDue(); }
    void answerRecord(const Endpoint& endpoint, const uint8_t* record, uint32_t length) {
        session_->answerRecord(endpoint, record, length);
    }
    void answerFailure(uint16_t ticket, QV_STATUS failure) { session_->answerFailure(ticket, failure); }

    SessionActionsInterface& session() const { return *session_; }
    ServerContext& serverContext() const { return session_->serverContext(); }

private:
    SessionActionsInterface* session_;
};

// The input function of a protocol: called on the session thread with each
// chunk received from the client (at most 65,536 bytes). A call with length 0
// (and data null) tells that the client has shut down its sending side, so
// the protocol can finish a pending partial input. A non-zero result is
// logged by the session ("Session had an error in the read handler.") and the
// session goes on.
using IFaceInputFunc = std::function<int32_t(const uint8_t* data, uint32_t length, IFaceDataBase& protocol)>;

}  // namespace tarnix
