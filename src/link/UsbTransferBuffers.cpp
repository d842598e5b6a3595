/*
 * Runs asynchronous USB bulk reads and writes on a HandleUSB, one transfer per buffer at a time.
 * Each buffer owns an EventHandlerUSB whose Overlapped and Event are reset before every start.
 * readFile or writeFile then completes at once (the call returns true), stays pending (it returns
 * false, and waitAsync must collect the result) or fails, which throws. Waiting goes through
 * waitWhilePending, which cancels a transfer still running after 2 s. cancel() and the destructors
 * end a transfer in flight by cancelling it and waiting for it to stop.
 */
#include "link/UsbTransferBuffers.h"

#include "core/LogRateLimit.h"
#include "core/LogSubject.h"
#include "core/Logging.h"
#include "link/IOExceptions.h"

#include <boost/format.hpp>

#include <chrono>

namespace tarnix {
namespace detail {

namespace usb = platform::usb;

namespace {

// A completion routine runs on the USB receiver's thread: the lines it logs
// name the instrument as those of the thread that started the transfer do.
usb::Overlapped::Routine aboutThisInstrument(usb::Overlapped::Routine routine) {
    const std::string& subject = logging::currentLogSubject();
    // The subject is copied into the wrapper because the routine runs later on another thread.
    // With no routine or no subject, the routine is returned as it is.
    if (!routine || subject.empty()) return routine;
    return [subject, routine = std::move(routine)](uint32_t error, uint32_t transferred) {
        const logging::LogSubject about(subject);
        routine(error, transferred);
    };
}

// At 10 ms × 200 steps, a transfer is overdue after 2 s and is then asked to cancel every 10 ms
// until it ends.
constexpr uint32_t kWaitStepMs = 10;
constexpr uint32_t kWaitStepsBeforeCancel = 200;
constexpr uint32_t kCancelWaitMs = 100;
constexpr uint32_t kCancelWaitSteps = 10;

std::string numbered(const char* pattern, uint32_t code) {
    // The code is cast to int to match the %d the patterns use.
    return (boost::format(pattern) % static_cast<int>(code)).str();
}

void requestCancel(HandleUSB* handle) {
    if (!handle) return;
    const uint32_t error = handle->cancelIo();
    // A failed cancel is logged, not thrown, so the waiting that follows still runs.
    if (error != usb::kErrorSuccess) {
        QVLOG_LIMITED(logging::error) << numbered("Error %d during read cancel.", error);
    }
}

// Waits for a buffer's event through its handle, which may take in the
// instrument's answers on this thread meanwhile.
void waitForEvent(EventHandlerUSB& events, HandleUSB* handle, uint32_t ms) {
    if (handle)
        handle->waitFor(*events.event, ms);
    else
        events.event->wait(ms);
}

// After a cancel: waits while the transfer stays pending, 100 ms at a time, and
// gives up after about 1.1 s.
void awaitCancelled(EventHandlerUSB& events) {
    for (uint32_t steps = 0; events.overlapped->pending(); ++steps) {
        // After ten waits, one more is made and the function returns even if the transfer is still
        // pending.
        if (steps == kCancelWaitSteps) {
            events.event->wait(kCancelWaitMs);
            QVLOG(logging::error) << "Could not canel all transfers. "
                                  << "This should never happen as it will create resource leakage.";
            return;
        }
        events.event->wait(kCancelWaitMs);
    }
}

// Ends a buffer's transfer in flight, if any, by cancelling it.
void cancelPending(bool& pending, EventHandlerUSB& events, HandleUSB* handle) {
    if (pending) {
        requestCancel(handle);
        awaitCancelled(events);
    }
    // The flag is cleared whether or not a transfer was in flight, so the buffer can start a new
    // transfer.
    pending = false;
}

// Waits for a buffer's transfer in flight and returns its result.
usb::IoResult finishPending(bool& pending, EventHandlerUSB& events, HandleUSB* handle, const char* activity) {
    // The flag is cleared first, so the buffer counts as idle once this returns, whatever result
    // the transfer had.
    pending = false;
    waitWhilePending(events, handle, activity);
    return HandleUSB::getOverlappedResult(*events.overlapped, true);
}

template <class Buffer>
void cancelInDestructor(Buffer& buffer) {
    // A destructor must not throw, so a QVIOException from cancelling is logged and swallowed.
    try {
        buffer.cancel();
    } catch (const QVIOException& e) {
        QVLOG(logging::error) << "Caught an exception during cancelling all pending transfers. "
                              << "This may result in resource leakage. " << e.what();
    }
}

}  // namespace

EventHandlerUSB::EventHandlerUSB()
    : overlapped(std::make_shared<usb::Overlapped>()), event(std::make_shared<usb::Event>()) {}

void EventHandlerUSB::prepare() {
    // The event is reset before it is bound, so a signal left over from the previous transfer does
    // not end the next wait at once.
    event->reset();
    overlapped->reset(event);
}

void waitWhilePending(EventHandlerUSB& events, HandleUSB* handle, const char* activity) {
    // Asleep on the transfer's event until it ends or is overdue: a transfer
    // that the instrument does not answer costs no wake-up while it runs.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point overdue = start + std::chrono::milliseconds(kWaitStepMs * kWaitStepsBeforeCancel);
    while (events.overlapped->pending()) {
        const Clock::time_point now = Clock::now();
        if (now < overdue) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(overdue - now).count();
            // duration_cast rounds down, so 1 ms is added: with 0.4 ms left the wait is 1 ms
            // rather than 0, which would return at once and spin until overdue.
            waitForEvent(events, handle, uint32_t(left) + 1);
            continue;
        }
        // Overdue: the cancel is asked again at every step until it takes.
        const auto steps = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count() / kWaitStepMs;
        QVLOG_LIMITED(logging::error) << "Serious fail. Too long timeout (" << steps << "0ms) during " << activity
                                      << ".";
        requestCancel(handle);
        waitForEvent(events, handle, kWaitStepMs);
    }
}

// ---------------------------------------------------------------------------

ReadBuffer_USB_Win::ReadBuffer_USB_Win()
    : storage_(allocateZeroed<uint8_t>(kCapacity)), events_(std::make_shared<EventHandlerUSB>()) {}

ReadBuffer_USB_Win::~ReadBuffer_USB_Win() { cancelInDestructor(*this); }

void ReadBuffer_USB_Win::setSize(uint32_t count) {
    valid_ = count;
    // storage_ is allocated at kCapacity up front, so storageSize_ only records the largest size
    // asked for. A size above kCapacity throws.
    if (storageSize_ < count) {
        if (count > kCapacity) QV_THROW(QVIOException("Requested a too large data package."));
        QVLOG(logging::status) << "RD: Memory resize from " << storageSize_ << " to " << count;
        storageSize_ = count;
    }
    cursor_ = 0;
}

bool ReadBuffer_USB_Win::readAsync(uint32_t size) {
    if (pending_) QV_THROW(QVIOException("Transfer is still pending!"));
    if (size > kCapacity) QV_THROW(QVIOException("Requested a too large data package."));
    if (!handle_) QV_THROW(QVIOInternalException("Invalid handle detected. Was the device disconnected?"));
    events_->prepare();
    setSize(size);
    const usb::IoResult result = handle_->readFile(storage_.get(), size, events_->overlapped);
    switch (result.error) {
    case usb::kErrorSuccess:
        // An immediate completion sets valid_ to the bytes actually read, which may be fewer than
        // asked for.
        valid_ = result.bytes;
        cursor_ = 0;
        return true;
    case usb::kErrorIoPending:
        pending_ = true;
        return false;
    case usb::kErrorSemaphoreTimeout:
        QVLOG_LIMITED(logging::status) << "readAsync: Resize in timeout from " << storageSize_ << " to " << size;
        // On a timeout, the bytes received so far stay readable through valid_ before the
        // exception is thrown.
        setSize(result.bytes);
        QV_THROW(QVIOTimeoutException("Read timeout during readAsync()."));
    default:
        consumeAll();
        QV_THROW(QVIOInternalException(numbered("Read error %d during readAsync().", result.error)));
    }
}

void ReadBuffer_USB_Win::waitAsync() {
    // Nothing pending means readAsync completed at once, so its data is kept and read from the
    // start.
    if (!pending_) {
        cursor_ = 0;
        return;
    }
    const usb::IoResult result = finishPending(pending_, *events_, handle_.get(), "bulk read");
    if (result.error == usb::kErrorSemaphoreTimeout) {
        setSize(result.bytes);
        QV_THROW(QVIOTimeoutException("Read timeout during waitAsync()."));
    }
    if (result.error != usb::kErrorSuccess) {
        consumeAll();
        QV_THROW(QVIOInternalException(numbered("Read error %d during waitAsync().", result.error)));
    }
    setSize(result.bytes);
}

bool ReadBuffer_USB_Win::waitForCompletion(uint32_t ms) {
    // Only waits and reports: pending_ stays set, so waitAsync must still be called to collect the
    // result.
    if (!pending_ || !events_->overlapped->pending()) return true;
    waitForEvent(*events_, handle_.get(), ms);
    return !events_->overlapped->pending();
}

void ReadBuffer_USB_Win::cancel() {
    cancelPending(pending_, *events_, handle_.get());
    consumeAll();
}

// ---------------------------------------------------------------------------

WriteBuffer_USB_Win::WriteBuffer_USB_Win() : events_(std::make_shared<EventHandlerUSB>()) {
    // Room for one chunk is reserved, so filling storage_ up to kChunkSize does not reallocate.
    storage_.reserve(kChunkSize);
}

WriteBuffer_USB_Win::~WriteBuffer_USB_Win() { cancelInDestructor(*this); }

bool WriteBuffer_USB_Win::writeAsync() { return start(storage_.data(), size(), true); }

// Sends the caller's bytes instead of storage_; nothing here copies them.
bool WriteBuffer_USB_Win::writeAsync(const uint8_t* data, uint32_t length) { return start(data, length, false); }

bool WriteBuffer_USB_Win::writeAsync(usb::Overlapped::Routine routine) {
    return start(storage_.data(), size(), true, std::move(routine));
}

bool WriteBuffer_USB_Win::start(const uint8_t* data, uint32_t length, bool ownBytes,
                                usb::Overlapped::Routine routine) {
    if (pending_) QV_THROW(QVIOException("Transfer is still pending!"));
    if (!handle_) QV_THROW(QVIOInternalException("Invalid handle detected. Was the device disconnected?"));
    inFlight_ = length;
    events_->prepare();
    usb::Overlapped& overlapped = *events_->overlapped;
    overlapped.routine = aboutThisInstrument(std::move(routine));
    const usb::IoResult result = handle_->writeFile(data, length, events_->overlapped);
    // A start that failed will not complete later, so its routine is dropped and never runs.
    if (result.error != usb::kErrorSuccess && result.error != usb::kErrorIoPending) overlapped.routine = nullptr;
    switch (result.error) {
    case usb::kErrorSuccess:
        storage_.clear();
        // Completed at once without the record: the routine hears it here.
        if (overlapped.routine) {
            usb::Overlapped::Routine run;
            // The routine is swapped out before it is called, so it runs once and the Overlapped
            // no longer holds it.
            run.swap(overlapped.routine);
            run(usb::kErrorSuccess, result.bytes);
        }
        return true;
    case usb::kErrorIoPending:
        // storage_ is left intact while the write is pending, since its bytes may still be being
        // sent; waitAsync or cancel clears it.
        pending_ = true;
        return false;
    case usb::kErrorSemaphoreTimeout:
        storage_.clear();
        QV_THROW(QVIOTimeoutException(ownBytes ? "Write timeout during writeAsync()."
                                               : "Write timeout during waitAsync()"));
    default:
        storage_.clear();
        QV_THROW(QVIOInternalException(numbered(ownBytes ? "Write error %d during writeAsync()."
                                                         : "Write error %d during waitAsync().",
                                                result.error)));
    }
}

void WriteBuffer_USB_Win::waitAsync() {
    if (!pending_) return;
    const usb::IoResult result = finishPending(pending_, *events_, handle_.get(), "bulk write");
    // The transfer has ended either way, so storage_ is emptied before any error is thrown.
    storage_.clear();
    if (result.error == usb::kErrorSemaphoreTimeout)
        QV_THROW(QVIOTimeoutException("Write timeout during waitAsync()."));
    if (result.error != usb::kErrorSuccess)
        QV_THROW(QVIOInternalException(numbered("Write error %d during waitAsync().", result.error)));
}

void WriteBuffer_USB_Win::writeAndWait() {
    // writeAsync returns true on immediate completion, so only a pending write is waited for.
    if (!writeAsync()) waitAsync();
}

void WriteBuffer_USB_Win::writeAndWait(const uint8_t* data, uint32_t length) {
    if (!writeAsync(data, length)) waitAsync();
}

void WriteBuffer_USB_Win::cancel() {
    cancelPending(pending_, *events_, handle_.get());
    // storage_ is cleared only after the cancel and its wait.
    storage_.clear();
}

}  // namespace detail
}  // namespace tarnix
