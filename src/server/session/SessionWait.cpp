#include "server/session/SessionWait.h"

#include "core/component/QVBaseImpl.h"

#include <optional>
#include <sched.h>
#include <sys/socket.h>

namespace tarnix {
namespace {

// A request that comes within kAskingGap of the last answer says the client
// asks in a loop; its next request is looked for kSpinAfterAnswer, the answer
// that another thread owes it kAnswerSpin (in a crowd that answer comes after
// the instrument's round trip and behind the answers handed over before it).
constexpr auto kAskingGap = std::chrono::microseconds(200);
constexpr auto kSpinAfterAnswer = std::chrono::microseconds(50);
constexpr auto kAnswerSpin = std::chrono::microseconds(200);
// The look for the next request asks the socket this often.
constexpr auto kRequestLookRound = std::chrono::microseconds(5);

// A wait that lasted this long slept or looked, or lost its CPU to others
// meanwhile; one that finds its socket ready returns within a microsecond or
// two.
constexpr auto kWaitedAtLeast = std::chrono::microseconds(10);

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

// Counts a session in the server's sessions awaiting answers while it lives.
class AwaitingAnswer {
public:
    explicit AwaitingAnswer(std::atomic<int>& count) : count_(count), seen_(count.fetch_add(1) + 1) {}
    ~AwaitingAnswer() { count_.fetch_sub(1); }
    AwaitingAnswer(const AwaitingAnswer&) = delete;
    AwaitingAnswer& operator=(const AwaitingAnswer&) = delete;
    // With this one.
    int seen() const { return seen_; }

private:
    std::atomic<int>& count_;
    const int seen_;
};

}  // namespace

SessionWait::SessionWait(platform::SocketHandle socket, std::atomic<int>& awaiting)
    : socket_(socket), awaiting_(awaiting), waiter_(socket, wake_.fd()) {}

platform::PollResult SessionWait::wait(bool input, bool output, int waitMs) {
    const Clock::time_point began = Clock::now();
    const platform::PollResult ready = lookOrSleep(input, output, waitMs);
    // A wait that took this long slept, or looked (a look yields its CPU
    // every few microseconds): others had the CPU, and the work it wakes for
    // starts a new turn.
    const Clock::time_point ended = Clock::now();
    if (ended - began >= kWaitedAtLeast) turn_.rested(ended);
    return ready;
}

platform::PollResult SessionWait::lookOrSleep(bool input, bool output, int waitMs) {
    // Looking for an answer due a little while saves its thread waking this
    // one; looking for the next request of a client that asks in a loop saves
    // the client waking this thread.
    const bool answerLookDue = answerLookDue_;
    const auto limit = answerLookDue
                           ? std::chrono::microseconds(kAnswerSpin)
                           : std::chrono::duration_cast<std::chrono::microseconds>(requestLookUntil_ - Clock::now());
    answerLookDue_ = false;
    requestLookUntil_ = Clock::time_point();
    platform::PollResult ready;
    // Counted while it waits for the answer, asleep or looking.
    std::optional<AwaitingAnswer> awaiting;
    if (answerLookDue) {
        awaiting.emplace(awaiting_);
        // The answer comes with a notification of the wake event: its flag
        // is looked at, a word in memory, and its thread writes nothing.
        if (awaiting->seen() >= kCrowd && spin_.start(limit)) {
            wake_.beginLook();
            while (!wake_.pending() && spin_.next()) {
            }
            if (wake_.endLook()) {
                wake_.drainLooked();
                ready.woken = true;
                return ready;
            }
        }
    } else if (spin_.start(limit, kRequestLookRound)) {
        // The socket is asked, a system call a round: a few rounds only.
        do {
            ready = waiter_.wait(input, output, 0);
            if (ready.count != 0 || ready.woken) {
                if (ready.woken) wake_.drain();
                return ready;
            }
        } while (spin_.next());
    }
    ready = waiter_.wait(input, output, waitMs);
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
    if (askingInLoop_ && awaiting_.load(std::memory_order_relaxed) + 1 >= kCrowd && spin_.on() &&
        !runsBesideClient(answeredAt_))
        requestLookUntil_ = answeredAt_ + kSpinAfterAnswer;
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
    turn_.rested(Clock::now());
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
