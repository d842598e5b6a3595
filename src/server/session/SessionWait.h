#pragma once
#include "platform/net/Socket.h"
#include "platform/net/SocketWaiter.h"
#include "platform/net/WakeEvent.h"
#include "platform/thread/BoundedSpin.h"
#include "platform/thread/CpuTurn.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarnix {

namespace impl {
class QVBaseImpl;
}

// Where a session thread sleeps, and how it avoids sleeping when work is due
// within microseconds.
//
// Owns the pass's wait: one epoll set of the socket and the wake event, which
// any thread that queues output for the session (or stops it) notifies. Before
// that wait sleeps it may look for work a little without sleeping, only while
// the client asks in a loop, one request at a time, and only in a crowd: for
// the answer that another thread owes the request just read (looking at the
// wake event's flag, which that thread then sets without a system call), or,
// after the answer went out and unless the session runs on the CPU the client
// sends from, for the client's next request. It also owns the sleep of a
// request that waits for its share of a tree's request queue, and the
// session thread's turn on its CPU (platform::CpuTurn): a session that
// carries out requests without waiting (its client pipelines them) gives way
// between two of them once it has worked a turn since it last waited.
//
// A crowd: at least kCrowd sessions of the server wait for answers that other
// threads owe them. The thread that hands an instrument's answers over then
// wakes one session after another, a system call each that brings a CPU back,
// the last tens of microseconds after the first; a session that looks spares
// it that. A lone client's answer comes after the instrument's round trip,
// which a look would mostly spend spinning.
//
// Threads: wake() and wakeShareSleep() from any thread; everything else on the
// session thread. Locks: none of the caller's; the share sleep has a lock of
// its own (a leaf).
class SessionWait {
public:
    using Clock = std::chrono::steady_clock;

    // Sessions waiting for an answer that another thread owes; the server's.
    static constexpr int kCrowd = 4;

    // `awaiting`: the server's count of sessions waiting for an answer that
    // another thread owes them, which this one joins while it does.
    SessionWait(platform::SocketHandle socket, std::atomic<int>& awaiting);
    SessionWait(const SessionWait&) = delete;
    SessionWait& operator=(const SessionWait&) = delete;

    // Whether the wake descriptor and the epoll set could be made; otherwise
    // the errno of the call that failed.
    bool valid() const { return wake_.valid() && waiter_.valid(); }
    int failure() const { return wake_.valid() ? waiter_.failure() : wake_.failure(); }

    // Ends the pass's wait (now or the next one): output was queued, or the
    // session stops. Any thread.
    void wake() { wake_.notify(); }

    // The pass's wait, up to `waitMs`: for the socket's input when `input`,
    // for its room when `output`, and for a wake-up (drained when it came).
    platform::PollResult wait(bool input, bool output, int waitMs);

    // What the client's rhythm says of the next wait, told by the pass:
    // - a request came; `nothingOwed`: no answer was due and no output waited,
    //   so the client asks in a loop if it came soon after the last answer,
    void requestCame(bool nothingOwed);
    // - the request was carried out; `answerAwaited`: another thread owes its
    //   answer, which the next wait looks for if the client asks in a loop,
    void requestTaken(bool answerAwaited) { answerLookDue_ = askingInLoop_ && answerAwaited; }
    // - everything the client is owed went out.
    void allAnswered();

    // Between two requests the session carries out: gives the CPU to other
    // threads ready on it once the session's turn is over (see above).
    void betweenRequests() { turn_.between(); }

    // The sleep of a request waiting for its share: until wakeShareSleep or
    // the session's stop, at most `limit`.
    void sleepForShare(std::chrono::milliseconds limit, const impl::QVBaseImpl& session);
    void wakeShareSleep();

    // Gives the descriptors back (session thread, once it waits no more).
    void close();

private:
    // The wait itself: the look, if one is due, then the sleep.
    platform::PollResult lookOrSleep(bool input, bool output, int waitMs);
    // Whether the session thread runs on the CPU the client's input came from.
    bool runsBesideClient(Clock::time_point now);

    const platform::SocketHandle socket_;
    std::atomic<int>& awaiting_;
    platform::WakeEvent wake_;
    platform::SocketWaiter waiter_;
    platform::BoundedSpin spin_;
    platform::CpuTurn turn_;

    // What steers the look before the next wait. The client asks in a loop:
    // its last request came within a moment of the answer before, with nothing
    // owed to it. That request's answer is owed by another thread and the next
    // wait first looks for it (answerLookDue_); or until when the next wait
    // first looks for the client's next request (requestLookUntil_).
    bool askingInLoop_ = false;
    bool answerLookDue_ = false;
    Clock::time_point requestLookUntil_;
    // When everything owed to the client last went out.
    Clock::time_point answeredAt_;
    // Whether the session thread runs beside its client, as last asked of the
    // socket: on which CPU and when.
    bool besideClient_ = false;
    int besideCpu_ = -1;
    Clock::time_point besideAskedAt_;

    std::mutex shareMutex_;
    std::condition_variable shareWake_;
    bool shareWoken_ = false;
};

}  // namespace tarnix
