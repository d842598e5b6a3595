#pragma once
#include "platform/usb/DeviceHandle.h"
#include "platform/usb/WireProtocol.h"

#include <thread>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace tarnix {
namespace platform {
namespace usb {

// An instrument reached over a connected Unix stream socket (the framed
// protocol of WireProtocol.h). Operations are sent at once from the caller's
// thread; a receiver thread completes them as the answers arrive and enforces
// the driver's time-outs by cancelling overdue transfers. The pipe time-outs are
// kept here, like a driver keeps them: request 0x809 sets the read time-out and
// 0x80A the write time-out (units of 100 ns, 0 for none).
//
// An instrument that, with a cancel unanswered, sends nothing for
// kCancelGraceMs has stopped (a hung process): the connection then counts
// as broken and every operation ends with kErrorDeviceNotConnected, as when
// the cable is pulled. One whose bytes keep coming is not hung: a cancelled
// read it had answered already gets that answer behind the data it sent
// before, which a busy host takes in slowly.
// The same holds at once for bytes that are not the instrument's answers (a
// stranger on the socket). The receiver never waits for the rest of a frame:
// it takes what has arrived and goes on keeping the time-outs. It takes it in
// as few reads as the frames allow: one read takes whatever has arrived, up
// to a stage's worth, and whole small answers are cut from that; only the
// data of a large answer goes straight into its buffer.
//
// While every running operation was started by the thread that waits for it
// through waitFor, none names a completion routine and none did for
// kQuietAfter, that thread takes in the answers itself, and the receiver
// leaves the socket to it until an operation of another thread, one with a
// routine or a cancel starts: an idle instrument's periodic messages then
// wake one thread each, not two. The routines of completions always run on
// the receiver, and it alone judges the time-outs: the waiting thread watches
// the deadlines of its operations while it waits and hands the socket back at
// the first that passes, so that the receiver need not wake for them; it
// looks on its own every kWaiterLook, for a thread that does not wait.
class SocketDevice : public DeviceHandle {
public:
    // Takes ownership of the connected socket.
    explicit SocketDevice(int fd);
    ~SocketDevice() override;

    IoResult deviceIoControl(uint32_t code, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                             uint32_t outputLength, const std::shared_ptr<Overlapped>& overlapped) override;
    IoResult readFile(uint8_t* data, uint32_t length, const std::shared_ptr<Overlapped>& overlapped) override;
    IoResult writeFile(const uint8_t* data, uint32_t length,
                       const std::shared_ptr<Overlapped>& overlapped) override;
    uint32_t cancelIo() override;
    // The receiver thread takes it while it hands over what a write's
    // completion routine hands over (within kRoutineLinger of the last such
    // write); otherwise it runs at normal priority.
    void setCompletionPriority(ThreadPriority priority) override;
    Event::WaitResult waitFor(Event& event, uint32_t millis) override;

    // Time-out of control requests in the device.
    static constexpr uint32_t kControlTimeoutMs = 1000;
    // Time for the instrument to answer a cancel, or to send anything while
    // the answer is due.
    static constexpr uint32_t kCancelGraceMs = 500;
    // Most bytes one read of the receiver takes to cut answers from.
    static constexpr std::size_t kStageSize = 8192;
    // How long after completing a transfer that names a completion routine
    // the receiver keeps the priority asked for.
    static constexpr std::chrono::milliseconds kRoutineLinger{100};
    // How long after the last operation with a completion routine, or the
    // last cancel, the receiver keeps the socket (waitFor leaves it to it).
    static constexpr std::chrono::milliseconds kQuietAfter{100};
    // How often the receiver looks at the deadlines while a waiting thread
    // has the socket.
    static constexpr std::chrono::milliseconds kWaiterLook{1000};

private:
    using Clock = std::chrono::steady_clock;
    enum class Kind { control, in, out };
    struct Operation {
        Kind kind;
        std::shared_ptr<Overlapped> overlapped;
        uint8_t* destination;
        uint32_t capacity;
        bool hasDeadline;
        Clock::time_point deadline;
        bool cancelSent;
        bool timedOut;
        Clock::time_point cancelDeadline;  // while cancelSent: the answer is due by then
        bool routine;             // names a completion routine
        std::thread::id starter;  // the thread that started it
    };
    // A completion taken in by a waiting thread whose routine the receiver runs.
    struct HandedOver {
        std::shared_ptr<Overlapped> overlapped;
        uint32_t error;
        uint32_t transferred;
    };

    // The answer frame being received, as far as it has arrived: its header,
    // its leading words (the status, and for OUT answers the count accepted),
    // then its data, which goes to the operation's buffer. Under readMutex_.
    struct Incoming {
        uint8_t header[wire::kHeaderSize];
        std::size_t headerBytes = 0;
        uint32_t tag = 0;
        uint8_t type = 0;
        uint32_t length = 0;  // of the payload
        uint8_t lead[8];
        std::size_t leadLength = 0;
        std::size_t leadBytes = 0;
        std::size_t dataBytes = 0;  // of the payload after the leading words
        uint32_t transferred = 0;   // data bytes that went to the operation's buffer
    };

    IoResult start(Kind kind, uint32_t timeoutMs, uint8_t* destination, uint32_t capacity,
                   const std::shared_ptr<Overlapped>& overlapped, uint8_t frameType, const void* prefix,
                   std::size_t prefixLength, const void* body, std::size_t bodyLength);
    void receiveLoop();
    // Takes what the instrument has sent so far, completing every whole
    // answer (`onReceiver`: on the receiver thread); false once the
    // connection is broken (closed, failed, or bytes that are no answer of
    // the instrument). Needs readMutex_.
    bool receiveAvailable(bool onReceiver);
    // Cuts what the stage holds into the answer being received, completing
    // each one that is whole; false as receiveAvailable.
    bool takeStaged(bool onReceiver);
    // Whether the calling thread, in waitFor, may take in the answers at
    // `now`, and if so leaves the socket to it; `next` (nextDeadline) passed
    // gives the socket back to the receiver. `wakeReceiver`: the receiver
    // must be woken, to leave the socket or to take it back. Needs mutex_.
    bool leaveSocketToWaiter(Clock::time_point now, Clock::time_point next, bool& wakeReceiver);
    // Has the receiver watch the socket again; true when it must be woken
    // for it. Needs mutex_.
    bool watchSocketOnReceiver();
    // In waitFor, with the socket readable: takes in what has arrived; a
    // broken connection is left to the receiver to end.
    void receiveOnWaiter();
    bool receiveHeader();
    bool leadReceived();
    // Data bytes of the answer being received that are still due.
    std::size_t dataLeft() const;
    // Copies `length` staged data bytes of the answer being received to its
    // operation's buffer (passing over what does not fit or has no buffer).
    void storeData(const uint8_t* data, std::size_t length);
    // Reads data of the answer being received straight into its operation's
    // buffer, when there is one with room for a stage's worth or more:
    // `asked` is then what the read asked for and `got` what it took (-1: the
    // connection is broken). False when the data is not read that way.
    bool receiveDataDirectly(long& got, std::size_t& asked);
    void completeIncoming(bool onReceiver);
    // Completes what waiting threads handed over (`onReceiver`: taking the
    // priority its routines ask for).
    void runHandedOver(bool onReceiver);
    // Completes a transfer; on the receiver, one with a routine takes the
    // priority asked for first.
    void complete(Overlapped& overlapped, uint32_t result, uint32_t transferred, bool onReceiver);
    void sendCancels(const std::vector<uint32_t>& tags);
    // The shortest time-out an operation started now is given (control
    // requests always have one; a pipe's 0 means none).
    std::chrono::milliseconds shortestTimeout() const;
    // The earliest time-out or cancel's grace of the operations (max: none).
    // Needs mutex_.
    Clock::time_point nextDeadline() const;
    // When a cancelled operation's grace ends: kCancelGraceMs after the
    // cancel, or after the last bytes that arrived, whichever is later.
    Clock::time_point graceEnd(const Operation& operation) const;
    // Whether an operation's time-out or its cancel's grace has passed at
    // `now`. Needs mutex_.
    bool anyDue(Clock::time_point now) const { return nextDeadline() <= now; }
    // Marks the operation cancelled at `now`; true when the receiver must
    // wake earlier than planned to watch the answer's deadline. Needs mutex_.
    bool markCancelled(Operation& operation, Clock::time_point now);
    void completeAll(uint32_t error);
    void wake();
    // Receiver: runs at the priority asked for last while transfers with a
    // completion routine come (see kRoutineLinger), else at normal priority.
    void takePriority(Clock::time_point now);
    static uint32_t resultOf(uint32_t status, const Operation& operation);

    int fd_;
    int wakeFd_;
    // What the waiting thread that has the socket sleeps on: the socket and
    // its own eventfd, which the event it waits for adds to when set.
    int waiterPoll_;
    int waiterWakeFd_;
    // guards operations_, nextTag_, connected_, wakeAt_, waiterReads_,
    // waiter_, lastBusy_, broken_, handedOver_
    std::mutex mutex_;
    std::map<uint32_t, Operation> operations_;
    uint32_t nextTag_ = 1;
    bool connected_ = true;
    // The socket is left to waiter_ in waitFor; the receiver does not watch it.
    bool waiterReads_ = false;
    std::thread::id waiter_;
    // When the last operation with a routine or cancel started.
    Clock::time_point lastBusy_{};
    // A waiting thread found the connection broken; the receiver ends it.
    bool broken_ = false;
    std::vector<HandedOver> handedOver_;
    // Taken by whoever takes in answers (the receiver, or a thread in
    // waitFor); guards incoming_ and the stage. Before mutex_.
    std::mutex readMutex_;
    // When the receiver looks at the deadlines next: an operation whose
    // deadline comes before it wakes the receiver, unless a waiting thread
    // that watches it has the socket.
    Clock::time_point wakeAt_ = Clock::time_point::max();
    std::mutex sendMutex_;  // one frame on the wire at a time
    std::atomic<uint32_t> readTimeoutMs_{2000};
    std::atomic<uint32_t> writeTimeoutMs_{2000};
    // Asked by setCompletionPriority and taken by the receiver (kNoPriority:
    // none asked; it keeps what it inherited).
    static constexpr int kNoPriority = -100;
    std::atomic<int> wantedPriority_{kNoPriority};
    int priority_ = kNoPriority;  // receiver only
    // When the receiver last completed a transfer that names a completion
    // routine. Receiver only.
    Clock::time_point lastRoutine_{};
    // When bytes last arrived from the instrument (the count of a
    // Clock::time_point); read by whoever judges a cancel's grace.
    std::atomic<Clock::rep> heardAt_{0};
    Incoming incoming_;
    // What the last read took and has not cut into answers yet. Under
    // readMutex_.
    uint8_t stage_[kStageSize];
    std::size_t stageBegin_ = 0;
    std::size_t stageEnd_ = 0;
    std::thread receiver_;
};

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
