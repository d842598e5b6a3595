#include "platform/usb/SocketDevice.h"

#include "platform/endian/ByteOrder.h"
#include "platform/thread/ThreadName.h"
#include "platform/usb/DriverCodes.h"
#include "platform/usb/WireProtocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnix {
namespace platform {
namespace usb {
namespace {

// A time-out given in units of 100 ns, as milliseconds.
uint32_t timeoutMillis(const uint8_t* input, uint32_t inputLength) {
    if (inputLength < 4) return 0;
    return le::get32(input) / 10000u;
}

// Receives what has arrived, at most `length` bytes, without waiting: the
// count, 0 when nothing is there yet, -1 at the end of the stream or on an error.
long receiveNow(int fd, void* data, std::size_t length) {
    for (;;) {
        const ssize_t got = ::recv(fd, data, length, MSG_DONTWAIT);
        if (got > 0) return long(got);
        if (got == 0) return -1;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

}  // namespace

SocketDevice::SocketDevice(int fd)
    : fd_(fd),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      waiterPoll_(::epoll_create1(EPOLL_CLOEXEC)),
      waiterWakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Registered once: a wait costs one system call, not one per descriptor.
    // Without them (-1) waiting threads leave the socket to the receiver.
    for (const int watched : {fd_, waiterWakeFd_}) {
        epoll_event interest{};
        interest.events = EPOLLIN;
        interest.data.fd = watched;
        if (waiterPoll_ >= 0 && (watched < 0 || ::epoll_ctl(waiterPoll_, EPOLL_CTL_ADD, watched, &interest) != 0)) {
            ::close(waiterPoll_);
            waiterPoll_ = -1;
        }
    }
    // A peer that stops reading must not block a sender for ever: the
    // connection then counts as broken. Receiving never waits (see
    // receiveAvailable).
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    receiver_ = std::thread([this] { receiveLoop(); });
}

SocketDevice::~SocketDevice() {
    ::shutdown(fd_, SHUT_RDWR);
    {
        // The receiver sees the end of the socket itself.
        std::lock_guard<std::mutex> lock(mutex_);
        watchSocketOnReceiver();
    }
    wake();
    receiver_.join();
    runHandedOver(false);
    completeAll(kErrorOperationAborted);
    ::close(fd_);
    for (const int own : {wakeFd_, waiterPoll_, waiterWakeFd_})
        if (own >= 0) ::close(own);
}

void SocketDevice::wake() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
}

void SocketDevice::setCompletionPriority(ThreadPriority priority) {
    wantedPriority_.store(int(priority));
    wake();
}

void SocketDevice::takePriority(Clock::time_point now) {
    int wanted = wantedPriority_.load();
    // Raised, each of its wake-ups costs it about twice the CPU (measured on
    // an idle server: the device thread it wakes for an answer no longer
    // follows it on its CPU): while the instrument only sends its periodic
    // messages it runs at normal priority.
    if (wanted != kNoPriority && now - lastRoutine_ > kRoutineLinger) wanted = int(ThreadPriority::Normal);
    if (wanted == priority_) return;
    priority_ = wanted;
    // Refused (time-critical without the right to it): the receiver keeps
    // running no worse than normal, as the device thread does.
    setCurrentThreadPriority(ThreadPriority(wanted));
}

uint32_t SocketDevice::resultOf(uint32_t status, const Operation& operation) {
    if (status == kErrorOperationAborted && operation.timedOut) return kErrorSemaphoreTimeout;
    return status;
}

IoResult SocketDevice::start(Kind kind, uint32_t timeoutMs, uint8_t* destination, uint32_t capacity,
                             const std::shared_ptr<Overlapped>& overlapped, uint8_t frameType, const void* prefix,
                             std::size_t prefixLength, const void* body, std::size_t bodyLength) {
    const std::size_t payloadLength = prefixLength + bodyLength;
    if (payloadLength > wire::kMaxPayload) return IoResult{kErrorInvalidParameter, 0};
    uint32_t tag;
    bool mustWake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connected_) return IoResult{kErrorDeviceNotConnected, 0};
        tag = nextTag_++;
        if (nextTag_ == 0) nextTag_ = 1;
        // The starter named the routine before starting it.
        const bool routine = bool(overlapped->routine);
        const std::thread::id starter = std::this_thread::get_id();
        Operation operation{kind,  overlapped, destination,         capacity, timeoutMs != 0, Clock::time_point(),
                            false, false,      Clock::time_point(), routine,  starter};
        const Clock::time_point now = Clock::now();
        if (routine) lastBusy_ = now;
        // Its answer must be taken in whether the waiting thread waits or not.
        if (routine || starter != waiter_) mustWake = watchSocketOnReceiver();
        if (operation.hasDeadline) {
            operation.deadline = now + std::chrono::milliseconds(timeoutMs);
            // The waiting thread that keeps the socket watches its own.
            if (operation.deadline < wakeAt_ && !waiterReads_) {
                wakeAt_ = operation.deadline;
                mustWake = true;
            }
        }
        operations_.emplace(tag, operation);
    }
    if (mustWake) wake();

    uint8_t header[wire::kHeaderSize];
    wire::encodeHeader(header, wire::FrameHeader{frameType, tag, static_cast<uint32_t>(payloadLength)});
    bool sent;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        sent = wire::sendAll(fd_, header, sizeof header, prefix, prefixLength, body, bodyLength);
    }
    if (!sent) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Unless the receiver has completed it already, the operation never started.
        if (operations_.erase(tag) != 0) return IoResult{kErrorDeviceNotConnected, 0};
    }
    return IoResult{kErrorIoPending, 0};
}

IoResult SocketDevice::deviceIoControl(uint32_t code, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                                       uint32_t outputLength, const std::shared_ptr<Overlapped>& overlapped) {
    if (!isControlCode(code)) return IoResult{kErrorInvalidParameter, 0};
    const uint32_t function = controlFunction(code);
    if (function == kFnSetReadTimeout || function == kFnSetWriteTimeout) {
        // Pipe time-outs are the driver's own settings; they never reach the device.
        (function == kFnSetReadTimeout ? readTimeoutMs_ : writeTimeoutMs_)
            .store(timeoutMillis(input, inputLength));
        const uint32_t answered = std::min(outputLength, kControlAnswerSize);
        if (output) std::memset(output, 0, answered);
        return IoResult{kErrorSuccess, answered};
    }
    uint8_t codeBytes[4];
    le::put32(codeBytes, code);
    return start(Kind::control, kControlTimeoutMs, output, output ? outputLength : 0, overlapped, wire::kControl,
                 codeBytes, sizeof codeBytes, input, input ? inputLength : 0);
}

IoResult SocketDevice::readFile(uint8_t* data, uint32_t length, const std::shared_ptr<Overlapped>& overlapped) {
    uint8_t wanted[4];
    le::put32(wanted, length);
    return start(Kind::in, readTimeoutMs_.load(), data, length, overlapped, wire::kIn, wanted, sizeof wanted,
                 nullptr, 0);
}

IoResult SocketDevice::writeFile(const uint8_t* data, uint32_t length,
                                 const std::shared_ptr<Overlapped>& overlapped) {
    return start(Kind::out, writeTimeoutMs_.load(), nullptr, 0, overlapped, wire::kOut, data, length, nullptr, 0);
}

bool SocketDevice::markCancelled(Operation& operation, Clock::time_point now) {
    operation.cancelSent = true;
    operation.cancelDeadline = now + std::chrono::milliseconds(kCancelGraceMs);
    if (operation.cancelDeadline >= wakeAt_) return false;
    wakeAt_ = operation.cancelDeadline;
    return true;
}

uint32_t SocketDevice::cancelIo() {
    std::vector<uint32_t> tags;
    bool mustWake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connected_) return kErrorSuccess;
        const Clock::time_point now = Clock::now();
        // The answers to the cancels come as soon as the instrument has them,
        // whether anybody waits or not.
        lastBusy_ = now;
        mustWake = watchSocketOnReceiver();
        for (auto& entry : operations_) {
            Operation& operation = entry.second;
            if (operation.cancelSent) continue;
            // An operation already past its time-out ends as timed out, whoever
            // noticed first.
            operation.timedOut = operation.hasDeadline && operation.deadline <= now;
            mustWake = markCancelled(operation, now) || mustWake;
            tags.push_back(entry.first);
        }
    }
    if (mustWake) wake();
    sendCancels(tags);
    return kErrorSuccess;
}

void SocketDevice::sendCancels(const std::vector<uint32_t>& tags) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    for (uint32_t tag : tags) {
        uint8_t header[wire::kHeaderSize];
        wire::encodeHeader(header, wire::FrameHeader{wire::kCancel, tag, 0});
        if (!wire::sendAll(fd_, header, sizeof header)) return;
    }
}

void SocketDevice::completeAll(uint32_t error) {
    std::map<uint32_t, Operation> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = false;
        ended.swap(operations_);
    }
    for (auto& entry : ended) entry.second.overlapped->complete(resultOf(error, entry.second), 0);
}

std::chrono::milliseconds SocketDevice::shortestTimeout() const {
    uint32_t shortest = kControlTimeoutMs;
    for (const uint32_t pipe : {readTimeoutMs_.load(), writeTimeoutMs_.load()})
        if (pipe != 0) shortest = std::min(shortest, pipe);
    return std::chrono::milliseconds(shortest);
}

SocketDevice::Clock::time_point SocketDevice::graceEnd(const Operation& operation) const {
    const Clock::time_point heard{Clock::duration(heardAt_.load(std::memory_order_relaxed))};
    return std::max(operation.cancelDeadline, heard + std::chrono::milliseconds(kCancelGraceMs));
}

SocketDevice::Clock::time_point SocketDevice::nextDeadline() const {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& entry : operations_) {
        const Operation& operation = entry.second;
        if (operation.cancelSent)
            next = std::min(next, graceEnd(operation));
        else if (operation.hasDeadline)
            next = std::min(next, operation.deadline);
    }
    return next;
}

bool SocketDevice::leaveSocketToWaiter(Clock::time_point now, Clock::time_point next, bool& wakeReceiver) {
    wakeReceiver = false;
    if (!connected_ || broken_) return false;
    // The receiver judges it, taking first what has arrived.
    if (next <= now) {
        wakeReceiver = watchSocketOnReceiver();
        return false;
    }
    const std::thread::id self = std::this_thread::get_id();
    if (waiterReads_) return waiter_ == self;
    if (now - lastBusy_ < kQuietAfter) return false;
    for (const auto& entry : operations_) {
        const Operation& operation = entry.second;
        if (operation.routine || operation.cancelSent || operation.starter != self) return false;
    }
    // The receiver is woken to leave it: asleep in a poll that watches the
    // socket, it would be woken for every answer that this thread takes in
    // first, only to find nothing and sleep again inside that poll.
    waiterReads_ = true;
    waiter_ = self;
    wakeReceiver = true;
    return true;
}

bool SocketDevice::watchSocketOnReceiver() {
    if (!waiterReads_) return false;
    waiterReads_ = false;
    return true;
}

Event::WaitResult SocketDevice::waitFor(Event& event, uint32_t millis) {
    if (event.wait(0) == Event::WaitResult::signalled) return Event::WaitResult::signalled;
    if (millis == 0) return Event::WaitResult::timeout;
    if (waiterPoll_ < 0) return event.wait(millis);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(millis);
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return Event::WaitResult::timeout;
        const auto left = uint32_t(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        bool mine;
        bool wakeReceiver;
        uint32_t pollMillis = left;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const Clock::time_point next = nextDeadline();
            mine = leaveSocketToWaiter(now, next, wakeReceiver);
            // Back once the first deadline of an operation has passed.
            if (mine && next < deadline)
                pollMillis = uint32_t(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
        }
        if (wakeReceiver) wake();
        if (!mine) return event.wait(left);
        event.beginPoll(waiterWakeFd_);
        if (event.wait(0) == Event::WaitResult::signalled) {
            event.endPoll(false);
            return Event::WaitResult::signalled;
        }
        epoll_event ready[2];
        const int count = ::epoll_wait(waiterPoll_, ready, 2, int(pollMillis));
        bool woken = false;
        bool readable = false;
        for (int i = 0; i < count; ++i) (ready[i].data.fd == waiterWakeFd_ ? woken : readable) = true;
        event.endPoll(woken);
        if (count < 0 && errno != EINTR) return event.wait(left);
        if (readable) receiveOnWaiter();
        if (event.wait(0) == Event::WaitResult::signalled) return Event::WaitResult::signalled;
    }
}

void SocketDevice::receiveOnWaiter() {
    // The receiver may be taking answers in (a routine it runs never waits
    // for the thread that started the transfer).
    std::lock_guard<std::mutex> reading(readMutex_);
    if (receiveAvailable(false)) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        broken_ = true;
        waiterReads_ = false;
    }
    wake();
}

void SocketDevice::runHandedOver(bool onReceiver) {
    std::vector<HandedOver> handed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handed.swap(handedOver_);
    }
    for (HandedOver& completion : handed)
        complete(*completion.overlapped, completion.error, completion.transferred, onReceiver);
}

void SocketDevice::complete(Overlapped& overlapped, uint32_t result, uint32_t transferred, bool onReceiver) {
    // Its starter named the routine before starting it (under mutex_).
    if (onReceiver && overlapped.routine) {
        lastRoutine_ = Clock::now();
        takePriority(lastRoutine_);
    }
    overlapped.complete(result, transferred);
}

void SocketDevice::receiveLoop() {
    // Told apart from the thread that opened the instrument, whose name it
    // would carry otherwise.
    setCurrentThreadName("UsbReceiver");
    bool drained = false;
    for (;;) {
        runHandedOver(true);
        const Clock::time_point now = Clock::now();
        takePriority(now);
        std::vector<uint32_t> overdue;
        int waitMillis = -1;
        bool stopped = false;
        bool drain = false;
        bool watchSocket = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (broken_) break;
            // Answers that arrived are taken before a time-out or a cancel's
            // grace is judged: a host process that was stopped or not
            // scheduled past them still finds what the instrument answered
            // meanwhile, as a USB controller completes transfers while the
            // program does not run.
            drain = !drained && anyDue(now);
            if (!drain) {
                Clock::time_point nearest = Clock::time_point::max();
                for (auto& entry : operations_) {
                    Operation& operation = entry.second;
                    if (operation.cancelSent) {
                        const Clock::time_point grace = graceEnd(operation);
                        stopped = stopped || grace <= now;
                        nearest = std::min(nearest, grace);
                        continue;
                    }
                    if (!operation.hasDeadline) continue;
                    if (operation.deadline <= now) {
                        operation.timedOut = true;
                        markCancelled(operation, now);
                        nearest = std::min(nearest, operation.cancelDeadline);
                        overdue.push_back(entry.first);
                    } else {
                        nearest = std::min(nearest, operation.deadline);
                    }
                }
                // The answers to the cancels are taken in at once.
                if (!overdue.empty()) watchSocketOnReceiver();
                watchSocket = !waiterReads_;
                // Looking again within the shortest time-out an operation can
                // be given, the receiver need not be woken for the deadline of
                // one started while it sleeps: the device thread's next read,
                // started after each answer, costs it no wake-up of its own.
                // A waiting thread with the socket watches its deadlines.
                nearest = watchSocket ? std::min(nearest, now + shortestTimeout()) : now + kWaiterLook;
                wakeAt_ = nearest;
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - now).count();
                waitMillis = static_cast<int>(std::min<long long>(left + 1, 60000));
            }
        }
        drained = drain;
        if (drain) {
            std::lock_guard<std::mutex> reading(readMutex_);
            if (!receiveAvailable(true)) break;
            continue;
        }
        if (stopped) {
            // Nothing more is taken from or sent to a hung instrument.
            ::shutdown(fd_, SHUT_RDWR);
            break;
        }
        if (!overdue.empty()) sendCancels(overdue);

        // Left to a waiting thread, the socket is not watched (its fd -1).
        pollfd watched[2] = {{watchSocket ? fd_ : -1, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int ready = ::poll(watched, wakeFd_ >= 0 ? 2 : 1, waitMillis);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (watched[1].revents & POLLIN) {
            uint64_t count;
            ssize_t ignored = ::read(wakeFd_, &count, sizeof count);
            (void)ignored;
        }
        if (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            std::lock_guard<std::mutex> reading(readMutex_);
            if (!receiveAvailable(true)) break;
        }
    }
    runHandedOver(true);
    completeAll(kErrorDeviceNotConnected);
}

bool SocketDevice::receiveAvailable(bool onReceiver) {
    for (;;) {
        long got = 0;
        std::size_t asked = 0;
        if (stageBegin_ == stageEnd_ && !receiveDataDirectly(got, asked)) {
            asked = kStageSize;
            got = receiveNow(fd_, stage_, kStageSize);
            stageBegin_ = 0;
            stageEnd_ = got > 0 ? std::size_t(got) : 0;
        }
        if (got < 0) return false;
        if (got > 0) heardAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        if (!takeStaged(onReceiver)) return false;
        // A read that took less than it asked for found the socket empty: the
        // receiver waits for it rather than asking once more for nothing.
        if (std::size_t(got) < asked) return true;
    }
}

bool SocketDevice::takeStaged(bool onReceiver) {
    for (;;) {
        Incoming& in = incoming_;
        const std::size_t staged = stageEnd_ - stageBegin_;
        const uint8_t* from = stage_ + stageBegin_;
        if (in.headerBytes < wire::kHeaderSize) {
            if (staged == 0) return true;
            const std::size_t taken = std::min(staged, wire::kHeaderSize - in.headerBytes);
            std::memcpy(in.header + in.headerBytes, from, taken);
            stageBegin_ += taken;
            in.headerBytes += taken;
            if (in.headerBytes == wire::kHeaderSize && !receiveHeader()) return false;
        } else if (in.leadBytes < in.leadLength) {
            if (staged == 0) return true;
            const std::size_t taken = std::min(staged, in.leadLength - in.leadBytes);
            std::memcpy(in.lead + in.leadBytes, from, taken);
            stageBegin_ += taken;
            in.leadBytes += taken;
            if (in.leadBytes == in.leadLength && !leadReceived()) return false;
        } else if (const std::size_t left = dataLeft()) {
            if (staged == 0) return true;
            const std::size_t taken = std::min(staged, left);
            storeData(from, taken);
            stageBegin_ += taken;
        } else {
            completeIncoming(onReceiver);
        }
    }
}

bool SocketDevice::receiveHeader() {
    Incoming& in = incoming_;
    const wire::FrameHeader frame = wire::decodeHeader(in.header);
    if (!wire::isAnswerHeader(in.header, frame)) return false;
    in.type = frame.type;
    in.tag = frame.tag;
    in.length = frame.length;
    in.leadLength = frame.type == wire::kOutDone ? frame.length : 4;
    return true;
}

bool SocketDevice::leadReceived() {
    const Incoming& in = incoming_;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = operations_.find(in.tag);
    // An answer to nothing asked is passed over.
    if (found == operations_.end()) return true;
    const Operation& operation = found->second;
    const uint8_t expected = operation.kind == Kind::control ? wire::kControlDone
                             : operation.kind == Kind::in    ? wire::kInDone
                                                             : wire::kOutDone;
    if (in.type != expected) return false;
    // The device overran the read.
    const std::size_t room = operation.destination ? operation.capacity : 0;
    return in.type != wire::kInDone || in.length - in.leadLength <= room;
}

std::size_t SocketDevice::dataLeft() const {
    const Incoming& in = incoming_;
    if (in.headerBytes < wire::kHeaderSize || in.leadBytes < in.leadLength) return 0;
    return in.length - in.leadLength - in.dataBytes;
}

void SocketDevice::storeData(const uint8_t* data, std::size_t length) {
    Incoming& in = incoming_;
    {
        // The lock is held while the answer lands in the caller's memory, so
        // that the operation cannot be given up meanwhile.
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = operations_.find(in.tag);
        if (found != operations_.end() && found->second.destination && in.dataBytes < found->second.capacity) {
            const Operation& operation = found->second;
            // Beyond the caller's buffer: passed over.
            const std::size_t stored = std::min<std::size_t>(length, operation.capacity - in.dataBytes);
            std::memcpy(operation.destination + in.dataBytes, data, stored);
            in.transferred += uint32_t(stored);
        }
    }
    in.dataBytes += length;
}

bool SocketDevice::receiveDataDirectly(long& got, std::size_t& asked) {
    Incoming& in = incoming_;
    const std::size_t left = dataLeft();
    if (left < kStageSize) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = operations_.find(in.tag);
    if (found == operations_.end() || !found->second.destination ||
        in.dataBytes + kStageSize > found->second.capacity)
        return false;
    const Operation& operation = found->second;
    asked = std::min<std::size_t>(left, operation.capacity - in.dataBytes);
    got = receiveNow(fd_, operation.destination + in.dataBytes, asked);
    if (got > 0) {
        in.transferred += uint32_t(got);
        in.dataBytes += std::size_t(got);
    }
    return true;
}

void SocketDevice::completeIncoming(bool onReceiver) {
    const Incoming in = incoming_;
    incoming_ = Incoming();
    Operation operation{};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = operations_.find(in.tag);
        if (found == operations_.end()) return;
        operation = found->second;
        operations_.erase(found);
    }
    const uint32_t status = le::get32(in.lead);
    uint32_t transferred = in.transferred;
    if (in.type == wire::kOutDone) transferred = in.leadLength >= 8 ? le::get32(in.lead + 4) : 0;
    const uint32_t result = resultOf(status, operation);
    if (operation.routine && !onReceiver) {
        // A waiting thread must not run it: it may wait for that thread.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handedOver_.push_back(HandedOver{operation.overlapped, result, transferred});
        }
        wake();
        return;
    }
    complete(*operation.overlapped, result, transferred, onReceiver);
}

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
