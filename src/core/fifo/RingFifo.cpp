/*
 * A byte FIFO with one writer side and one reader side, each of which publishes a running 32-bit
 * total of the bytes it has moved. The fill level is the writer's total minus the reader's, and a
 * position in the ring is a total masked by the ring size. A write is reserved with beginWrite,
 * then published by commitBlock or endWrite, or dropped by abortWrite. A read is opened with
 * beginRead, then retired by consumeBlock or endRead, or dropped by abortRead. Accesses that would
 * cross the ring's end use that side's scratch buffer, which is copied into the ring on commit or
 * filled from it on read.
 */
#include "core/fifo/RingFifo.h"

#include <algorithm>
#include <cstring>

namespace tarnix {

// Grows only when asked for more than it holds; earlier contents are dropped, and both callers
// write or fill the whole returned length.
uint8_t* RingFifoBase::SideBuffer::reserve(uint32_t length) {
    if (capacity_ < length) {
        data_.reset(new uint8_t[length]);
        capacity_ = length;
    }
    return data_.get();
}

RingFifoBase::RingFifoBase(uint32_t bytes, PageMapping storage)
    : bytes_(bytes), mask_(bytes - 1), ring_(std::move(storage)) {
    // Only a power of two has no bits in common with its predecessor, so mask_ turns any total
    // into an offset: with 8 bytes, total 13 gives offset 5.
    if (bytes == 0 || (bytes & (bytes - 1)) != 0 || bytes > (1u << 31))
        QV_THROW(QVException("RingFifo size must be a power of two."));
    if (!ring_.data()) {
        ring_ = PageMapping(bytes);
    } else if (ring_.size() != bytes) {
        QV_THROW(QVException("RingFifo memory of another size than the ring."));
    }
}

PageMapping RingFifoBase::releaseStorage() { return std::move(ring_); }

void RingFifoBase::reset() {
    writer_.total.store(0, std::memory_order_release);
    reader_.total.store(0, std::memory_order_release);
    writer_.pending = 0;
    writer_.open = false;
    writer_.viaSide = false;
    writer_.seenReadTotal = 0;
    reader_.pending = 0;
    reader_.open = false;
    reader_.seenWriteTotal = 0;
}

unsigned RingFifoBase::used() const {
    uint32_t read = reader_.total.load(std::memory_order_acquire);
    return writer_.total.load(std::memory_order_acquire) - read;
}

bool RingFifoBase::beginWrite(uint8_t*& data, uint32_t length) {
    if (writer_.open || !ring()) return false;
    const uint32_t writeTotal = writer_.total.load(std::memory_order_relaxed);
    // Unsigned totals wrap, but their difference still counts the bytes in flight because it never
    // exceeds bytes_. The stale reader total is tried first and reloaded only when it would
    // refuse: with 16 bytes, writeTotal 20 and seenReadTotal 8, 4 bytes are free, so asking for 6
    // reloads.
    if (bytes_ - (writeTotal - writer_.seenReadTotal) < length) {
        writer_.seenReadTotal = reader_.total.load(std::memory_order_acquire);
        if (bytes_ - (writeTotal - writer_.seenReadTotal) < length) return false;
    }
    const uint32_t offset = writeTotal & mask_;
    // The 64-bit sum cannot wrap. With 16 bytes and offset 12, a length of 4 lands in the ring and
    // a length of 6 goes to the side buffer.
    if (offset + uint64_t(length) <= bytes_) {
        data = ring() + offset;
        writer_.touched = std::max(writer_.touched, offset + length);
    } else {
        data = writer_.side.reserve(length);
        writer_.viaSide = true;
        writer_.touched = bytes_;
    }
    writer_.pending = length;
    writer_.open = true;
    return true;
}

void RingFifoBase::commitBlock() {
    if (!writer_.open) return;
    const uint32_t writeTotal = writer_.total.load(std::memory_order_relaxed);
    if (writer_.viaSide) {
        const uint32_t offset = writeTotal & mask_;
        // Splits at the ring's end: with 16 bytes, offset 12 and 6 pending, 4 bytes go to offset
        // 12 and 2 to offset 0. If endWrite shrank the block so that it fits before the end, the
        // second copy is empty.
        const uint32_t first = std::min(writer_.pending, bytes_ - offset);
        const uint8_t* side = writer_.side.data();
        std::memcpy(ring() + offset, side, first);
        std::memcpy(ring(), side + first, writer_.pending - first);
        writer_.viaSide = false;
    }
    // The release store makes the copied bytes visible before the reader can see the new total.
    writer_.total.store(writeTotal + writer_.pending, std::memory_order_release);
    writer_.pending = 0;
    writer_.open = false;
}

void RingFifoBase::endWrite(uint32_t length) {
    // A reservation can only be shortened, never grown.
    if (length > writer_.pending) QV_THROW(QVOverflowException());
    writer_.pending = length;
    commitBlock();
}

void RingFifoBase::abortWrite() {
    writer_.viaSide = false;
    writer_.pending = 0;
    writer_.open = false;
}

bool RingFifoBase::beginRead(uint8_t*& data, uint32_t& length) {
    if (reader_.open || !ring()) return false;
    const uint32_t readTotal = reader_.total.load(std::memory_order_relaxed);
    // A length of 0 asks for everything available, up to the whole ring.
    const uint32_t wanted = length == 0 ? bytes_ : length;
    // "All that can be had" always looks at the writer's latest total.
    if (length == 0 || reader_.seenWriteTotal - readTotal < wanted)
        reader_.seenWriteTotal = writer_.total.load(std::memory_order_acquire);
    const uint32_t taken = std::min(wanted, reader_.seenWriteTotal - readTotal);
    if (taken == 0) return false;
    const uint32_t offset = readTotal & mask_;
    if (offset + uint64_t(taken) <= bytes_) {
        data = ring() + offset;
    } else {
        // Both parts are copied into the side buffer so that the caller gets one contiguous block.
        uint8_t* side = reader_.side.reserve(taken);
        const uint32_t first = bytes_ - offset;
        std::memcpy(side, ring() + offset, first);
        std::memcpy(side + first, ring(), taken - first);
        data = side;
    }
    reader_.pending = taken;
    reader_.open = true;
    length = taken;
    return true;
}

void RingFifoBase::consumeBlock() {
    if (!reader_.open) return;
    // The release store tells the writer that this region may be overwritten.
    reader_.total.store(reader_.total.load(std::memory_order_relaxed) + reader_.pending,
                        std::memory_order_release);
    reader_.pending = 0;
    reader_.open = false;
}

void RingFifoBase::endRead(uint32_t length) {
    // A read can only be shortened; the bytes it leaves stay for the next read.
    if (length > reader_.pending) QV_THROW(QVUnderrunException());
    reader_.pending = length;
    consumeBlock();
}

void RingFifoBase::abortRead() {
    reader_.pending = 0;
    reader_.open = false;
}

}  // namespace tarnix
