#pragma once
#include "core/tree/SessionClient.h"
#include "platform/net/Socket.h"

#include <atomic>
#include <chrono>
#include <functional>

namespace tarnix {

class ServerContext;

// A session's life in the server, from its start to its leaving.
//
// Start: the session takes a session id, puts its record (SessionClient, by
// which the dispatcher and the subscriber lists know it) into the session
// list, and sets its socket's options. Its end comes by a stop (a socket
// failure, the write path's limit, the listener or server stopping), or in
// order: after the client's `exit` or the end of its input, once every answer
// of the requests before is sent, or once the client has not taken them for
// a while. Leaving: the record leaves the dispatcher's lists; the listener,
// told of the stop, reaps the session.
//
// Threads: start on the listener's thread (the session's construction);
// inputEnded(), exitAsked() and drained() on the session thread; stopped()
// on any thread that stops the session; leave() on the thread that closes it
// (the session thread as it ends, or the one that destroys it). Locks: start
// takes the session-list mutex, leave goes through DispatcherRemoveClient; the
// caller holds no lock of the tree registry.
class SessionLife {
public:
    using Clock = std::chrono::steady_clock;

    explicit SessionLife(ServerContext& context) : context_(context) {}
    // Gives the session id back.
    ~SessionLife();
    SessionLife(const SessionLife&) = delete;
    SessionLife& operator=(const SessionLife&) = delete;

    // Joins the server as `session`, whose socket is `socket`. Throws
    // QVException when no session id is free.
    void start(SessionActionsInterface& session, platform::SocketHandle socket);
    // Leaves the dispatcher's lists (once; later calls do nothing).
    void leave();

    SessionClient& client() { return client_; }
    uint16_t sessionId() const { return client_.sessionId; }

    // The client shut down its sending side: it takes no more input.
    void inputEnded() { inputEnded_ = true; }
    bool inputHasEnded() const { return inputEnded_; }
    // The client asked to end the session (`exit`).
    void exitAsked() { exitAsked_ = true; }
    // The session ends in order once drained().
    bool ending() const { return inputEnded_ || exitAsked_; }
    // While ending: whether the session may end now, given that every answer
    // is in the output (`settled`) and, of those, all went out (`sent`).
    // Pushes and streams that follow are no answers: they need not go out.
    bool drained(bool settled, bool sent);

    // Called once when the session stops (set before it starts): lets the
    // listener reap it at once.
    void setStopNotice(std::function<void()> notice) { stopNotice_ = std::move(notice); }
    // The session stopped; the first call tells the listener.
    void stopped() {
        if (stopNotice_ && !stopNoticed_.exchange(true)) stopNotice_();
    }

private:
    ServerContext& context_;
    SessionClient client_;
    bool idTaken_ = false;
    bool listed_ = false;

    // The end in order: asked by the client's end of input or its `exit`; the
    // answers of its requests still go out, then the session ends.
    bool inputEnded_ = false;
    bool exitAsked_ = false;
    // When every answer was in the output, after which what the client does
    // not read is given up.
    Clock::time_point settledAt_;

    std::function<void()> stopNotice_;
    std::atomic<bool> stopNoticed_{false};
};

}  // namespace tarnix
