// Host-to-device messages: 12-byte little-endian headers (sync word 0x5A47,
// 0, length word, address) batched into 16-KiB transfers.
#include "platform/endian/ByteOrder.h"
#include "link/IOExceptions.h"
#include "link/IOLQ3_USBImpl.h"

#include <algorithm>

namespace tarnix {
namespace impl {

namespace {

// Header layout, little-endian: sync word, a zero half-word, the length word, then the address.
constexpr uint32_t kHeaderSize = 12;
constexpr uint16_t kSyncWord = 0x5A47;
// The two low bits of the length word and of the address carry marks: bit 0 set makes a write,
// clear makes a data request.
constexpr uint32_t kWriteBit = 1;
constexpr uint32_t kMarkBits = 3;

// The address's two mark bits are cleared, so an address of 0x1003 goes out as 0x1000.
void buildHeader(uint8_t (&header)[kHeaderSize], uint32_t lengthWord, uint32_t address) {
    le::put16(header, kSyncWord);
    le::put16(header + 2, 0);
    le::put32(header + 4, lengthWord);
    le::put32(header + 8, address & ~kMarkBits);
}

}  // namespace

void IOLQ3_USBImpl::queueWriteBegin(uint32_t address, uint32_t length) {
    if (writeState_ != kWriteIdle)
        QV_THROW(QVIOInternalException("Wrong state of WR state engine during write begin."));
    uint8_t header[kHeaderSize];
    // Bit 1 is cleared and bit 0 set: a length of 10 (0b1010) gives the length word 9 (0b1001).
    buildHeader(header, (length & ~2u) | kWriteBit, address);
    // The message stays open until queueWriteData has supplied exactly `announced_` bytes; a new
    // begin or request meanwhile throws.
    announced_ = length;
    queued_ = 0;
    appendWrite(header, kHeaderSize);
    writeState_ = kWriteOpen;
}

void IOLQ3_USBImpl::queueWriteData(const uint8_t* data, uint32_t length) {
    if (!data) QV_THROW(QVIOInternalException("Detected a NULL pointer during WR."));
    if (writeState_ != kWriteOpen)
        QV_THROW(QVIOInternalException("Wrong state of WR state engine during queing write data."));
    // Bytes beyond the announced payload are dropped: with 8 announced and 6 queued, a call with 5
    // bytes queues only 2.
    const uint32_t taken = std::min(length, announced_ - queued_);
    try {
        appendWrite(data, taken);
    } catch (const QVIOTimeoutException&) {
        // Part of the message may be on the wire: the instrument is out of step
        // with the queue, so the queue starts afresh and the failure goes up.
        resetWriteQueue();
        // Rethrown after the reset, so the caller still sees the time-out while the next message
        // starts from an idle state.
        throw;
    }
    queued_ += taken;
    if (queued_ == announced_) writeState_ = kWriteIdle;
}

void IOLQ3_USBImpl::queueRequestData(uint32_t address, uint32_t length) {
    if (writeState_ != kWriteIdle)
        QV_THROW(QVIOInternalException("Wrong state of WR state engine during queing data request."));
    uint8_t header[kHeaderSize];
    // Both mark bits are cleared, so the instrument reads this header as a request for `length`
    // bytes from `address`.
    buildHeader(header, length & ~kMarkBits, address);
    // A request is a header alone and leaves the state idle, so no queueWriteData call follows it.
    announced_ = 0;
    queued_ = 0;
    appendWrite(header, kHeaderSize);
}

void IOLQ3_USBImpl::resetWriteQueue() {
    writeState_ = kWriteIdle;
    announced_ = 0;
    queued_ = 0;
    // Only the buffer being filled is cleared; a transfer already in flight from the other buffer
    // goes on.
    interface_.currentWrite().clear();
}

void IOLQ3_USBImpl::appendWrite(const uint8_t* bytes, uint32_t length) {
    constexpr uint32_t chunk = detail::WriteBuffer_USB_Win::kChunkSize;
    uint32_t taken = 0;
    // An empty buffer takes a block of a whole chunk or more not at all, so it can go out straight
    // from the caller's memory.
    detail::WriteBuffer_USB_Win* current = &interface_.currentWrite();
    if (!current->empty()) {
        taken = std::min(current->room(), length);
        current->append(bytes, taken);
    } else if (length < chunk) {
        taken = length;
        current->append(bytes, taken);
    }
    if (current->size() >= chunk) {
        // Swapping reuses the other buffer, so its transfer in flight must end first.
        interface_.otherWrite().waitAsync();
        interface_.swapWriteBuffers();
        writeOtherBuffer();
    }
    // Only whole chunks go out directly. With 16384-byte chunks and an empty buffer, 40000 bytes
    // send 32768 at once and leave 7232 queued; exactly 16384 stay queued in full until the next
    // append or send.
    while (length - taken > chunk) {
        const uint32_t block = (length - taken) / chunk * chunk;
        interface_.otherWrite().waitAsync();
        interface_.swapWriteBuffers();
        interface_.otherWrite().writeAndWait(bytes + taken, block);
        countSent(block);
        taken += block;
    }
    if (taken < length) interface_.currentWrite().append(bytes + taken, length - taken);
}

void IOLQ3_USBImpl::sendWriteQueue() {
    if (interface_.currentWrite().empty()) return;
    interface_.otherWrite().waitAsync();
    interface_.swapWriteBuffers();
    writeOtherBuffer();
}

bool IOLQ3_USBImpl::startWriteQueue(std::function<void(bool taken)> ended) {
    if (interface_.currentWrite().empty()) return false;
    interface_.otherWrite().waitAsync();
    interface_.swapWriteBuffers();
    const uint32_t size = interface_.otherWrite().size();
    // The size is captured before the call because the count happens later, on the completing
    // thread.
    interface_.otherWrite().writeAsync([this, size, ended](uint32_t error, uint32_t) {
        const bool taken = error == platform::usb::kErrorSuccess;
        if (taken) countSent(size);
        ended(taken);
    });
    return true;
}

void IOLQ3_USBImpl::finishEndedWrite() {
    detail::WriteBuffer_USB_Win& other = interface_.otherWrite();
    // Waits only on a transfer that has already completed, so a failure surfaces here without
    // blocking.
    if (other.pending() && other.completedNow()) other.waitAsync();
}

void IOLQ3_USBImpl::writeOtherBuffer() {
    const uint32_t size = interface_.otherWrite().size();
    interface_.otherWrite().writeAndWait();
    countSent(size);
}

void IOLQ3_USBImpl::countSent(uint64_t bytes) {
    // Also counted by the thread that completes a transfer started without waiting.
    bytesSent_.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace impl
}  // namespace tarnix
