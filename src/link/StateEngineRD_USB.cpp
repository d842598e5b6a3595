/*
 * Decodes messages from a USB bulk-read byte stream. Each message is a 0x47 0x5A sync pair, a zero
 * reserved word, a length dword and an address dword, then a payload of the length rounded down to
 * a multiple of 4, a zero word and a 16-bit packet count, and is accepted when the word after it
 * is a sync word or 0. The state, the word counter count_, the header fields and one carried odd
 * byte stay in the engine between calls, so a message may be split across any number of buffers.
 * process() returns true after each whole message and false when input runs out; a broken message
 * is counted and decoding resumes by searching for the next sync pair.
 */
#include "link/StateEngineRD_USB.h"

#include "core/LogRateLimit.h"
#include "core/Logging.h"
#include "link/IOExceptions.h"
#include "link/UsbTransferBuffers.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace tarnix {
namespace {

// kSyncWord is kSyncLow then kSyncHigh read as one little-endian word, the form in which kNextWord
// sees the next message's sync.
constexpr uint8_t kSyncLow = 0x47;
constexpr uint8_t kSyncHigh = 0x5A;
constexpr uint16_t kSyncWord = 0x5A47;

}  // namespace

// A carried byte stands before data[cursor], so it is the first of the n bytes advanced: with a
// carry, advance(2) clears it and moves the cursor by only 1.
void StateEngineRD_USB::Input::advance(uint32_t n) {
    if (carried && n) {
        carried = 0;
        --n;
    }
    cursor += n;
}

// A single last byte is moved into the carry and the cursor is put past it, so that a word split
// over two buffers can be completed from the next one.
void StateEngineRD_USB::Input::keepRest() {
    if (carried == 0 && valid - cursor == 1) {
        carry = data[cursor];
        carried = 1;
        ++cursor;
    }
}

// Takes the next two bytes, carry included, or keeps a lone last byte and returns false so the
// caller can stop without changing state.
bool StateEngineRD_USB::takeWord(Input& in, uint16_t& word) {
    if (in.available() < 2) {
        in.keepRest();
        return false;
    }
    word = in.word();
    in.advance(2);
    return true;
}

// A buffer read to its end is emptied with consumeAll; otherwise the cursor where decoding stopped
// is written back for the next call.
void StateEngineRD_USB::process(detail::ReadBuffer_USB_Win& buffer, uint8_t* destination, uint32_t destinationSize,
                                uint32_t destinationOffset) {
    uint32_t cursor = buffer.cursor();
    process(buffer.data(), buffer.valid(), cursor, destination, destinationSize, destinationOffset);
    if (cursor >= buffer.valid())
        buffer.consumeAll();
    else
        buffer.setCursor(cursor);
}

bool StateEngineRD_USB::process(const uint8_t* data, uint32_t valid, uint32_t& cursor, uint8_t* destination,
                                uint32_t destinationSize, uint32_t destinationOffset) {
    // Input bundles the data with the caller's cursor and the engine's carried byte; the cursor
    // the caller gets back marks where decoding stopped.
    Input in{data, valid, cursor, carry_, carried_};
    for (;;) {
        switch (state()) {
        case kSyncSearch: {
            for (;;) {
                // memchr jumps straight to the next 0x47. It is skipped while a byte is carried,
                // because the carry comes before data[cursor] and must be looked at first.
                if (in.carried == 0 && in.cursor < in.valid) {
                    const void* found = std::memchr(in.data + in.cursor, kSyncLow, in.valid - in.cursor);
                    in.cursor = found ? static_cast<uint32_t>(static_cast<const uint8_t*>(found) - in.data)
                                      : in.valid;  // nothing that could start a message
                }
                if (in.available() < 2) {
                    // A lone last byte other than 0x47 cannot begin a sync pair and is dropped; a
                    // lone 0x47 is carried, so a 0x5A at the start of the next buffer still
                    // completes the pair.
                    if (in.available() == 1 && in.at(0) != kSyncLow) in.advance(1);
                    in.keepRest();
                    return false;
                }
                if (in.at(0) == kSyncLow && in.at(1) == kSyncHigh) break;
                in.advance(1);  // a lone 0x47: search on from the next byte
            }
            in.advance(2);
            consumed(2);
            setState(kReserved);
            break;
        }
        case kReserved: {
            uint16_t word;
            if (!takeWord(in, word)) return false;
            // A non-zero reserved word means the sync pair was found inside other data, so the
            // message is skipped.
            if (word != 0) {
                reportReservedWord(in);
                skipMessage("Wrong reserved word");
                break;
            }
            consumed(2);
            setState(kHeader);
            break;
        }
        case kHeader: {
            const uint32_t count = count_.load(std::memory_order_relaxed);
            // When the whole 8-byte header is at hand it is read as two dwords. Otherwise it is
            // built one word at a time, with count_ counting the four words, so a header split
            // over buffers resumes where it stopped.
            if (count == 0 && in.available() >= 8) {
                lengthWord_.store(in.dword(0), std::memory_order_relaxed);
                address_.store(in.dword(4), std::memory_order_relaxed);
                in.advance(8);
                consumed(8);
                checkLength();
                setState(kPayload);
                break;
            }
            uint16_t word;
            if (!takeWord(in, word)) return false;
            consumed(2);
            switch (count) {
            case 0:
                lengthWord_.store(word, std::memory_order_relaxed);
                break;
            case 1:
                lengthWord_.store(lengthWord() | (uint32_t(word) << 16), std::memory_order_relaxed);
                // The length is checked as soon as both halves are in, before the address words
                // are read.
                checkLength();
                break;
            case 2:
                address_.store(word, std::memory_order_relaxed);
                break;
            default:
                address_.store(address() | (uint32_t(word) << 16), std::memory_order_relaxed);
                break;
            }
            if (count + 1 == 4)
                setState(kPayload);
            else
                count_.store(count + 1, std::memory_order_relaxed);
            break;
        }
        case kPayload: {
            // Only the length rounded down to a multiple of 4 is payload: a length word of 14
            // gives 12 bytes. count_ now counts payload bytes.
            const uint32_t payload = lengthWord() & ~3u;
            if (count_.load(std::memory_order_relaxed) < payload) {
                copyPayload(in, destination, destinationSize, destinationOffset);
                if (count_.load(std::memory_order_relaxed) < payload) return false;
            }
            setState(kPacketCount);
            break;
        }
        case kPacketCount: {
            uint16_t word;
            // count_ 0 means the zero word before the packet count is still to come. Once it is
            // taken, count_ is 1, so a buffer that ends between the two words resumes at the count
            // itself.
            if (count_.load(std::memory_order_relaxed) == 0) {
                if (!takeWord(in, word)) return false;
                consumed(2);
                count_.store(1, std::memory_order_relaxed);
                if (word != 0) {
                    // -1 makes the next expected packet count 0.
                    packetCounter_.store(-1, std::memory_order_relaxed);
                    skipMessage("Incorrect space before packetcount");
                    break;
                }
            }
            if (!takeWord(in, word)) return false;
            consumed(2);
            checkPacketCount(word, in);
            setState(kNextWord);
            break;
        }
        case kNextWord: {
            if (in.available() < 2) {
                in.keepRest();
                return false;
            }
            // The word is only looked at, not taken, so a sync word stays in place for kSyncSearch
            // as the next message's start.
            const uint16_t word = in.word();
            if (word != kSyncWord && word != 0) {
                skipMessage("validate wrong nextRD");
                break;
            }
            messagesCompleted_.store(messagesCompleted() + 1, std::memory_order_relaxed);
            setState(kSyncSearch);
            return true;
        }
        default:
            QV_THROW(QVIOInternalException("Illegal state of RD engine."));
        }
    }
}

void StateEngineRD_USB::checkLength() {
    if (lengthWord() > kMaxLengthWord) QV_THROW(QVIOInternalException("Too long package length detected (>4096)."));
}

void StateEngineRD_USB::copyPayload(Input& in, uint8_t* destination, uint32_t destinationSize,
                                    uint32_t destinationOffset) {
    // Bytes are stored at destinationOffset + count; those past destinationSize, or all of them
    // when destination is null, are dropped but still counted. For example, with payload 12,
    // offset 8, size 16 and count 0, 8 bytes are stored and 12 are counted.
    const uint32_t payload = lengthWord() & ~3u;
    uint32_t count = count_.load(std::memory_order_relaxed);
    const auto store = [&](const uint8_t* bytes, uint32_t n) {
        const uint64_t at = uint64_t(destinationOffset) + count;
        if (n > 0 && destination && at < destinationSize)
            std::memcpy(destination + at, bytes, std::min<uint64_t>(n, destinationSize - at));
        count += n;
        consumed(n);
    };
    // A carried byte is the next payload byte, so it goes first.
    if (in.carried && count < payload) {
        const uint8_t byte = in.carry;
        in.advance(1);
        store(&byte, 1);
    }
    const uint32_t take = std::min(payload - count, in.valid - in.cursor);
    store(in.data + in.cursor, take);
    in.cursor += take;
    count_.store(count, std::memory_order_relaxed);
}

void StateEngineRD_USB::checkPacketCount(uint16_t received, const Input& in) {
    // After resyncPacketCount, the received count is taken as the new base without comparing it.
    if (resynchronise_) {
        resynchronise_ = false;
        packetCounter_.store(received, std::memory_order_relaxed);
        return;
    }
    // The counter wraps at 16 bits, so after 0xFFFF the next expected count is 0. A mismatch is
    // only reported, and the received count becomes the base either way.
    int32_t expected = packetCounter() + 1;
    if (expected > 0xFFFF) expected = 0;
    if (expected != received && QV_PRINT_ADMITTED()) {
        std::printf("Incorrect packet count (%d, %d).\n", int(received), int(expected));
        std::printf("Bufferpos: %u, Bytes: %llu, MsgSkipped: %llu, Count: %u, Address: %u\n", in.cursor,
                    static_cast<unsigned long long>(bytesConsumed()),
                    static_cast<unsigned long long>(messagesSkipped()), count_.load(std::memory_order_relaxed),
                    address());
        const uint32_t from = in.cursor > 50 ? in.cursor - 50 : 0;
        const uint32_t to = std::min(in.valid, in.cursor + 5);
        for (uint32_t i = from; i < to; ++i) std::printf("0x%04x ", in.data[i]);
        std::printf("\n");
    }
    packetCounter_.store(received, std::memory_order_relaxed);
}

std::string StateEngineRD_USB::reservedWordDump(const Input& in) {
    std::ostringstream dump;
    dump << "Buffer: ";
    const int64_t cursor = in.cursor;
    // Shows the 50 bytes before the cursor and the 10 from it, in rows of 10, with the cursor's
    // row marked "Fail ->". Positions outside the buffer are padded so the columns stay aligned.
    for (int64_t i = cursor - 50; i < cursor + 10; ++i) {
        if (i == cursor)
            dump << "\nFail -> ";
        else if ((i - cursor) % 10 == 0)
            dump << "\n        ";
        if (i >= 0 && i < int64_t(in.valid))
            dump << boost::format("0x%02x ") % unsigned(in.data[i]);
        else
            dump << "       ";
    }
    return dump.str();
}

void StateEngineRD_USB::reportReservedWord(const Input& in) const {
    QVLOG_LIMITED(logging::error) << "Bufferpos: " << in.cursor << ", Bytes: " << bytesConsumed()
                          << ", MsgSkipped: " << messagesSkipped()
                          << ", Count: " << count_.load(std::memory_order_relaxed) << ", Address: " << address();
    QVLOG_LIMITED(logging::error) << reservedWordDump(in);
}

void StateEngineRD_USB::countSkipped(const char* reason) {
    messagesSkipped_.store(messagesSkipped() + 1, std::memory_order_relaxed);
    QVLOG_LIMITED(logging::error) << boost::format("Message skipped! (%s) - %llu total.") % reason %
                                 static_cast<unsigned long long>(messagesSkipped());
}

void StateEngineRD_USB::skipMessage(const char* reason) {
    countSkipped(reason);
    setState(kSyncSearch);
}

void StateEngineRD_USB::resyncPacketCount() {
    QVLOG_LIMITED(logging::debug) << "Synchronized package count again.";
    resynchronise_ = true;
}

void StateEngineRD_USB::logState() const {
    QVLOG(logging::status) << "RD eng count:  " << count_.load(std::memory_order_relaxed);
    QVLOG(logging::status) << "RD eng length: " << lengthWord();
    QVLOG(logging::status) << "RD eng address:" << address();
    QVLOG(logging::status) << "RD eng packet: " << messagesCompleted() << " / " << packetCounter();
    QVLOG(logging::status) << "RD eng bytes:  " << bytesConsumed();
    QVLOG(logging::status) << "RD msg skipped:" << messagesSkipped();
}

}  // namespace tarnix
