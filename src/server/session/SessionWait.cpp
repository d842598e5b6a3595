#include "server/session/SessionWait.h"

#include "core/component/QVBaseImpl.h"

#include <sched.h>
#include <sys/socket.h>

namespace tarnix {
namespace {

// A request that comes within kAskingGap of the last answer says the client
// asks in a loop; its next request is looked for kSpinAfterAnswer, the answer
// that another thread owes it kAnswerSpin.
constexpr auto kAskingGap = std::chrono::microseconds(200);
constexpr auto kSpinAfterAnswer = std::chrono::microseconds(50);
constexpr auto kAnswerSpin = std::chrono::microseconds(100);

// How long the session trusts what the socket said of its client's CPU while
// the session thread stays on one CPU: asking costs a system call, and a
// client that asks in a loop stays where it is for far longer.
constexpr auto kBesideClientAskEvery = std::chrono::milliseconds(1);

// Whether `cpu` is the CPU that last delivered the socket's input: for a
// loopback client, the CPU the client sent from.
bool deliveredOn(int socket, int cpu) {
    int incoming = -1;
    socklen_t length = sizeof incoming;
    return ::getsockopt(socket, SOL_SOCKET, SO_INCOMING_CPU, &incoming, &length) == 0 && incoming == cpu;
}

}  // namespace

SessionWait::SessionWait(platform::SocketHandle socket) : socket_(socket), waiter_(socket, wake_.fd()) {}

platform::PollResult SessionWait::wait(bool input, bool output, int waitMs) {
    // Looking for an answer due a little while saves its thread waking this
    // one; looking for the next request of a client that asks in a loop saves
    // the client waking this thread.
    const auto limit = answerLookDue_
                           ? std::chrono::microseconds(kAnswerSpin)
                           : std::chrono::duration_cast<std::chrono::microseconds>(requestLookUntil_ - Clock::now());
    answerLookDue_ = false;
    requestLookUntil_ = Clock::time_point();
    platform::PollResult ready;
    bool found = false;
    if (spin_.start(limit)) {
        do {
            ready = waiter_.wait(input, output, 0);
            found = ready.count != 0 || ready.woken;
        } while (!found && spin_.next());
    }
    if (!found) ready = waiter_.wait(input, output, waitMs);
    if (ready.woken) wake_.drain();
    return ready;
}

void SessionWait::requestCame(bool nothingOwed) {
    askingInLoop_ = nothingOwed && Clock::now() - answeredAt_ < kAskingGap;
}

void SessionWait::allAnswered() {
    answeredAt_ = Clock::now();
    // The client's next request is likely as close behind this answer. Beside
    // the client a look would only hold the CPU it needs to ask.
    if (askingInLoop_ && spin_.on() && !runsBesideClient(answeredAt_)) requestLookUntil_ = answeredAt_ + kSpinAfterAnswer;
    askingInLoop_ = false;
}

bool SessionWait::runsBesideClient(Clock::time_point now) {
    const int cpu = ::sched_getcpu();
    if (cpu != besideCpu_ || now - besideAskedAt_ >= kBesideClientAskEvery) {
        besideClient_ = deliveredOn(socket_, cpu);
        besideCpu_ = cpu;
        besideAskedAt_ = now;
    }
    return besideClient_;
}

void SessionWait::sleepForShare(std::chrono::milliseconds limit, const impl::QVBaseImpl& session) {
    std::unique_lock<std::mutex> lock(shareMutex_);
    shareWake_.wait_for(lock, limit, [&] { return shareWoken_ || !session.isRunning(); });
    shareWoken_ = false;
}

void SessionWait::wakeShareSleep() {
    {
        std::lock_guard<std::mutex> lock(shareMutex_);
        shareWoken_ = true;
    }
    shareWake_.notify_one();
}

void SessionWait::close() {
    waiter_.close();
    wake_.close();
}

}  // namespace tarnix
