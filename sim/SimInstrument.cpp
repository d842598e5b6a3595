/*
 * Simulates the instrument side of a USB link: control requests, bulk OUT transfers that carry an
 * FPGA image while configuring and framed register reads and writes otherwise, and bulk IN reads.
 * Every host call, and every instrument call that may answer, holds the instrument through Locked.
 * Locked collects the links that were answered and calls their send() only after the mutex is
 * released. After each change of state, serveReads() fills pending reads in order; buildTransfer
 * packs queued messages, then stream-source output, then the test stream into one read that ends
 * with a zero word. GiveWay cuts a long build short when a host call is waiting. Inspection and
 * setup methods take the plain mutex and serve nothing.
 */
#include "SimInstrument.h"

#include "DesignImage.h"
#include "digest/Md5.h"
#include "platform/endian/ByteOrder.h"
#include "platform/usb/DriverCodes.h"
#include "platform/usb/UsbErrors.h"
#include "platform/usb/WireProtocol.h"

#include <algorithm>
#include <cstring>

namespace tarnix {
namespace sim {

namespace usb = platform::usb;

namespace {

// pic_ holds kPicDone | kPicInit while a design runs, kPicInit alone when the FPGA is
// unconfigured, and 0 after a configuration that ended in a CRC error.
constexpr uint8_t kPicDone = 0x80;
constexpr uint8_t kPicInit = 0x08;
// Reported in byte 7 of the configuration-status answer while an image is being taken.
constexpr uint8_t kConfigBusy = 0x02;
constexpr uint8_t kStatusFailed = 1;
// Header of a host frame: a sync word at bytes 0..3, the length word at 4 and the address at 8.
constexpr uint32_t kFrameHeader = 12;
// A payload up to this size goes out as one message; a longer one is split into a chain.
constexpr uint32_t kMaxMessagePayload = 4096;
constexpr uint32_t kChainPartPayload = 4092;  // keeps a continued part's length word within 4096
constexpr uint32_t kInvalidAddress = 0x14000000;
// GetStats counts the queued bytes in packets of this size.
constexpr uint32_t kUsbPacket = 512;

// Mirrors the bit order of a byte: 0x01 gives 0x80 and 0x03 gives 0xC0.
uint8_t reverseBits(uint8_t byte) {
    uint8_t out = 0;
    for (int i = 0; i < 8; ++i)
        if (byte & (1u << i)) out = uint8_t(out | (0x80u >> i));
    return out;
}

}  // namespace

// The instrument held for one call from the host or a stream: the answers the
// call gave go out once it is let go, so that no thread waits for the host to
// read while it holds the instrument.
class SimInstrument::Locked {
public:
    // Only host callers are counted in hostCallsWaiting_ while they wait for the mutex.
    enum class Caller { host, instrument };
    explicit Locked(SimInstrument& instrument, Caller caller = Caller::instrument)
        : instrument_(instrument), lock_(take(instrument, caller)) {}
    // answered_ is taken out while the lock is still held, so the next holder starts with an empty
    // list. Sending happens only after unlocking, because send() can block on the socket.
    ~Locked() {
        std::vector<std::shared_ptr<HostLink>> links;
        links.swap(instrument_.answered_);
        lock_.unlock();
        for (const std::shared_ptr<HostLink>& link : links) link->send();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    // A call from the host counts as waiting until it holds the instrument,
    // so that a long answer being built gives way to it.
    static std::unique_lock<std::mutex> take(SimInstrument& instrument, Caller caller) {
        if (caller == Caller::instrument) return std::unique_lock<std::mutex>(instrument.mutex_);
        // The count goes up before the wait and down once the lock is held, so a GiveWay running
        // in the holding thread sees every host call that is queued on the mutex.
        ++instrument.hostCallsWaiting_;
        std::unique_lock<std::mutex> lock(instrument.mutex_);
        --instrument.hostCallsWaiting_;
        return lock;
    }

    SimInstrument& instrument_;
    std::unique_lock<std::mutex> lock_;
};

// Whether the answers being built, from the moment the instrument was taken
// to serve the reads, must end where they stand for the host (see
// kGiveWayAfter). Looks at the clock every few messages only; once it has
// given way, it stays so.
class SimInstrument::GiveWay {
public:
    // from_ marks the start of one serveReads pass, against which kGiveWayAfter is measured.
    explicit GiveWay(const SimInstrument& instrument)
        : instrument_(instrument), from_(std::chrono::steady_clock::now()) {}
    // Asked before each message that the sources make for `link`'s read.
    bool now(const HostLink& link) {
        if (given_) return true;
        // Only every 64th message reads the clock: messages 1 to 63 return false without looking.
        if (++messages_ % kMessagesBetweenLooks != 0) return false;
        if (std::chrono::steady_clock::now() - from_ < kGiveWayAfter) return false;
        // Even past the time limit, it gives way only if a host call waits for the mutex or a
        // request waits on this link. Otherwise building goes on and the check is repeated 64
        // messages later.
        given_ = instrument_.hostCallsWaiting_ > 0 || link.requestWaiting();
        return given_;
    }
    bool given() const { return given_; }

private:
    static constexpr uint32_t kMessagesBetweenLooks = 64;
    const SimInstrument& instrument_;
    const std::chrono::steady_clock::time_point from_;
    uint32_t messages_ = 0;
    bool given_ = false;
};

// The frame is queued on the link at once. The link is recorded only once, so Locked's destructor
// calls its send() a single time however many answers it got.
void SimInstrument::answer(const std::shared_ptr<HostLink>& link, uint8_t type, uint32_t tag, uint32_t status,
                           const uint8_t* data, std::size_t length) {
    link->answer(type, tag, status, data, length);
    if (std::find(answered_.begin(), answered_.end(), link) == answered_.end()) answered_.push_back(link);
}

// The controller registers hold the six supplies as 16-bit values at 16..27, the serial at 32, the
// product at 36 and register40 at 40..43, so controllerRegisters_ must hold at least 44 bytes.
SimInstrument::SimInstrument(const InstrumentConfig& config)
    : config_(config),
      fpga_(config.fpgaRunning ? FpgaState::running : FpgaState::unconfigured),
      digest_(config.designDigest),
      pic_(config.fpgaRunning ? kPicDone | kPicInit : kPicInit) {
    for (int i = 0; i < 6; ++i) le::put16(&controllerRegisters_[16 + 2 * i], config.supplies[i]);
    le::put32(&controllerRegisters_[32], config.serial);
    le::put32(&controllerRegisters_[36], config.product);
    std::copy(config.register40.begin(), config.register40.end(), controllerRegisters_.begin() + 40);
}

// --- control requests -------------------------------------------------------

void SimInstrument::control(const std::shared_ptr<HostLink>& link, uint32_t tag, uint32_t code,
                            const uint8_t* input, uint32_t inputLength) {
    // An unknown code gets kErrorInvalidParameter with no data. Every known function gets success
    // at the transport level, and its own status goes in byte 1 of the 8-byte answer.
    const Locked locked(*this, Locked::Caller::host);
    if (!usb::isControlCode(code)) {
        answer(link, usb::wire::kControlDone, tag, usb::kErrorInvalidParameter, nullptr, 0);
        return;
    }
    const std::array<uint8_t, 8> done = controlAnswer(usb::controlFunction(code), input, inputLength);
    answer(link, usb::wire::kControlDone, tag, usb::kErrorSuccess, done.data(), done.size());
    serveReads();  // a reset may have changed what can be sent
}

// Byte 1 becomes kStatusFailed when the input length differs from what the function expects or
// when the function is unknown. Functions that fail the length check leave their data bytes zero.
std::array<uint8_t, 8> SimInstrument::controlAnswer(uint32_t function, const uint8_t* in, uint32_t length) {
    std::array<uint8_t, 8> answer{};
    const auto expect = [&](uint32_t wanted) {
        if (length == wanted) return true;
        answer[1] = kStatusFailed;
        return false;
    };
    switch (function) {
    case usb::kFnGetQVValue:
        if (expect(1)) {
            // The serial goes big-endian into bytes 2..5; for example, serial 1000 gives 00 00 03
            // E8.
            for (int i = 0; i < 4; ++i) answer[2 + i] = uint8_t(config_.serial >> (24 - 8 * i));
        }
        break;
    case usb::kFnGetVersions:
        answer[2] = config_.picMajor;
        answer[3] = config_.picMinor;
        answer[4] = config_.firmwareMajor;
        answer[5] = config_.firmwareMinor;
        answer[6] = uint8_t(config_.firmwareBuild >> 8);
        answer[7] = uint8_t(config_.firmwareBuild);
        break;
    case usb::kFnReset:
        if (expect(1)) {
            // A reset aborts an image in progress and leaves the FPGA unconfigured. A design that
            // is already running is left as it is.
            if (configuring_) {
                configuring_ = false;
                fpga_ = FpgaState::unconfigured;
                pic_ = kPicInit;
            }
            resetPipes();
        }
        break;
    case usb::kFnStartProgram:
        // The length is 24-bit little-endian from bytes 0..2 and the key is byte 3. For example,
        // 00 10 00 00 asks for 0x1000 bytes with key 0.
        if (expect(4)) startProgram(uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16), in[3]);
        break;
    case usb::kFnGetConfigStatus: {
        // Clipped to 16 bits, so 70000 bytes still wanted is reported as 0xFFFF.
        const uint32_t wanted = std::min<uint32_t>(bytesWanted(), 0xFFFF);
        answer[2] = picFlags();
        le::put16(&answer[3], uint16_t(wanted));
        answer[7] = configuring_ ? kConfigBusy : 0;
        break;
    }
    case usb::kFnGetStats:
        if (expect(1)) {
            // The queued count leaves out the part of the front message that a short read has
            // already taken.
            const std::size_t queued = inQueueBytes_ - partialOffset_;
            // The packet count is rounded up and capped at 7 in the high nibble, and bit 0 holds
            // the lock flag. For example, 1100 bytes gives 3 packets and a byte of 0x30, or 0x31
            // when locked.
            const std::size_t packets = std::min<std::size_t>(7, (queued + kUsbPacket - 1) / kUsbPacket);
            answer[2] = uint8_t((packets << 4) | (locked_ ? 1 : 0));
            // Bytes 3..4 hold the queued byte count big-endian, clipped to 0xFFFF.
            const uint16_t clipped = uint16_t(std::min<std::size_t>(queued, 0xFFFF));
            answer[3] = uint8_t(clipped >> 8);
            answer[4] = uint8_t(clipped);
        }
        break;
    case usb::kFnDummyRead:
        break;
    case usb::kFnLockIn:
        if (expect(1)) locked_ = in[0] != 0;
        break;
    case usb::kFnReadRegister:
        if (expect(2)) {
            const uint32_t count = in[0];
            const uint32_t first = in[1];
            // Between 1 and 4 registers are read, from `first` onward, and all of them must lie
            // inside controllerRegisters_. The values go to bytes 4..7.
            if (count < 1 || count > 4 || first + count > controllerRegisters_.size())
                answer[1] = kStatusFailed;
            else
                std::copy_n(controllerRegisters_.begin() + first, count, answer.begin() + 4);
        }
        break;
    case usb::kFnGetDriverVersion:
        // The driver information fills bytes 0..3, including the status byte 1.
        le::put32(&answer[0], config_.driverInformation);
        le::put16(&answer[4], config_.driverVersion);
        break;
    case usb::kFnVendorReset:
        // The pipes are reset only when the argument is nonzero.
        if (expect(1) && in[0] != 0) resetPipes();
        break;
    case usb::kFnClearPipe:
        if (expect(1)) {
            // Clearing the device-to-host pipe drops the queued messages. Any other pipe value
            // drops a partly received OUT frame. Pending reads stay queued either way.
            if (in[0] == usb::kPipeDeviceToHost) {
                inQueue_.clear();
                inQueueBytes_ = 0;
                partialOffset_ = 0;
            } else {
                frame_.clear();
            }
        }
        break;
    default:  // time-outs are the driver's business; anything else is unknown
        answer[1] = kStatusFailed;
        break;
    }
    return answer;
}

// Pending reads, stalled OUTs and the configuration state are kept. The message counter restarts
// at 1.
void SimInstrument::resetPipes() {
    inQueue_.clear();
    inQueueBytes_ = 0;
    partialOffset_ = 0;
    nextPacketCount_ = 1;
    frame_.clear();
}

// --- FPGA configuration -----------------------------------------------------

uint8_t SimInstrument::picFlags() const { return configuring_ && !blankOverDesign_ ? kPicInit : pic_; }

// Image bytes still missing plus padding still owed; 0 when no image is being taken.
uint32_t SimInstrument::bytesWanted() const {
    if (!configuring_) return 0;
    return uint32_t(imageExpected_ - image_.size()) + paddingLeft_;
}

// Key 0 is a design image and expects config_.paddingBytes of padding after it; any other key
// expects none. A length of 0 with no padding finishes at once.
void SimInstrument::startProgram(uint32_t length, uint8_t key) {
    configuring_ = true;
    key_ = key;
    imageExpected_ = length;
    image_.clear();
    image_.reserve(length);
    // A blank configuration never clears a running design.
    blankOverDesign_ = key == 1 && fpga_ == FpgaState::running;
    paddingLeft_ = key == 0 ? config_.paddingBytes : 0;
    // A blank image over a running design leaves fpga_ running for the whole transfer.
    if (!blankOverDesign_) fpga_ = FpgaState::configuring;
    if (imageExpected_ == 0 && paddingLeft_ == 0) finishConfiguration();
}

void SimInstrument::finishConfiguration() {
    configuring_ = false;
    if (blankOverDesign_) {
        blankOverDesign_ = false;
        return;
    }
    fpga_ = FpgaState::unconfigured;
    pic_ = kPicInit;
    // After a non-zero key the FPGA stays unconfigured with only INIT set.
    if (key_ != 0) return;  // a blank image starts no design
    std::vector<uint8_t> file;
    // The image is bit-reversed in place before parsing, so the digest covers the reversed bytes.
    for (uint8_t& byte : image_) byte = reverseBits(byte);
    // The crcFailures fault counts down: set to 2, the first two configurations fail and the third
    // can succeed.
    if (config_.faults.crcFailures > 0) {
        --config_.faults.crcFailures;
        pic_ = 0;
        return;
    }
    if (!design::parseImage(image_.data(), image_.size(), file)) {
        pic_ = 0;  // what arrived is no design: a CRC error
        return;
    }
    // With noDone the FPGA stays unconfigured with only INIT set, and the image is kept.
    if (config_.faults.noDone) return;
    // The digest covers what parseImage wrote into `file`, followed by the whole bit-reversed
    // image.
    file.insert(file.end(), image_.begin(), image_.end());
    const Md5::Digest digest = Md5::of(file.data(), file.size());
    std::copy(digest.begin(), digest.end(), digest_.begin());
    fpga_ = FpgaState::running;
    pic_ = kPicDone | kPicInit;
    image_.clear();
    image_.shrink_to_fit();
}

// --- host-to-device pipe ----------------------------------------------------

void SimInstrument::outTransfer(const std::shared_ptr<HostLink>& link, uint32_t tag, std::vector<uint8_t> data) {
    // Image bytes taken during configuration are neither counted nor stalled; the stall fault
    // applies only to framed transfers.
    const Locked locked(*this, Locked::Caller::host);
    if (!configuring_) {
        const int32_t limit = config_.faults.stallOutAfter;
        // For example, with stallOutAfter 2 the first two framed transfers are accepted. The third
        // and later ones wait in stalled_ with no answer until they are cancelled.
        if (limit >= 0 && framedOutTransfers_ >= uint32_t(limit)) {
            stalled_.push_back(StalledOut{link, link.get(), tag});
            if (config_.faultReport) config_.faultReport("OUT transfer stalled");
            return;
        }
        ++framedOutTransfers_;
    }
    consumeOut(data.data(), data.size());
    uint8_t accepted[4];
    le::put32(accepted, uint32_t(data.size()));
    // The answer reports the whole transfer as accepted, however the framing used its bytes.
    answer(link, usb::wire::kOutDone, tag, usb::kErrorSuccess, accepted, sizeof accepted);
    serveReads();
}

void SimInstrument::consumeOut(const uint8_t* data, std::size_t length) {
    std::size_t position = 0;
    // One transfer can complete an image and go on with framed bytes, because finishConfiguration
    // clears configuring_ partway through the loop.
    while (position < length) {
        if (configuring_) {
            const std::size_t available = length - position;
            std::size_t take;
            // The image bytes come first, then the padding; padding bytes are counted and dropped.
            if (image_.size() < imageExpected_) {
                take = std::min<std::size_t>(imageExpected_ - image_.size(), available);
                image_.insert(image_.end(), data + position, data + position + take);
            } else {
                take = std::min<std::size_t>(paddingLeft_, available);
                paddingLeft_ -= uint32_t(take);
            }
            position += take;
            if (image_.size() == imageExpected_ && paddingLeft_ == 0) finishConfiguration();
            continue;
        }
        // consumeFramed advances `position`. A partial frame stays in frame_ until the next
        // transfer.
        consumeFramed(data, length, position);
    }
}

void SimInstrument::consumeFramed(const uint8_t* data, std::size_t length, std::size_t& position) {
    // Header first, byte by byte while the sync word is checked.
    while (position < length && frame_.size() < kFrameHeader) {
        frame_.push_back(data[position++]);
        // The sync word is checked as each byte arrives: 0x47, then 0x5A, then two zero bytes.
        const bool syncBroken = (frame_.size() == 1 && frame_[0] != 0x47) ||
                                (frame_.size() == 2 && frame_[1] != 0x5A) ||
                                (frame_.size() == 4 && (frame_[2] != 0 || frame_[3] != 0));
        if (syncBroken) {
            ++framingErrors_;
            // Resynchronise on the next 0x47 0x5A.
            std::size_t keep = 1;
            while (keep < frame_.size() && frame_[keep] != 0x47) ++keep;
            // Everything before the next 0x47 after the first byte is dropped, or all of it if
            // there is none. For example, 47 47 drops one byte and keeps the second 0x47 as a new
            // start.
            frame_.erase(frame_.begin(), frame_.begin() + keep);
        }
    }
    if (frame_.size() < kFrameHeader) return;
    // Bit 0 of the length word marks a write carrying payload, and the length is the word with its
    // two low bits cleared. A read frame is its header alone.
    const uint32_t lengthWord = le::get32(&frame_[4]);
    const uint32_t payload = lengthWord & ~3u;
    if (lengthWord & 1u) {
        const std::size_t take = std::min<std::size_t>(payload - (frame_.size() - kFrameHeader), length - position);
        frame_.insert(frame_.end(), data + position, data + position + take);
        position += take;
        // An incomplete write waits in frame_ for more bytes.
        if (frame_.size() < kFrameHeader + payload) return;
    }
    handleFrame();
    frame_.clear();
}

void SimInstrument::handleFrame() {
    const uint32_t lengthWord = le::get32(&frame_[4]);
    // The address is aligned down to a multiple of 4.
    const uint32_t address = le::get32(&frame_[8]) & ~3u;
    const uint32_t length = lengthWord & ~3u;
    // Frames are still parsed but dropped while no design runs, so such reads get no answer.
    if (fpga_ != FpgaState::running) return;  // without a design nobody listens
    if (lengthWord & 1u)
        registers_.write(address, frame_.data() + kFrameHeader, length, *this);
    else
        answerRead(address, length);
}

void SimInstrument::answerRead(uint32_t address, uint32_t length) {
    if (config_.faults.silent) return;
    // The invalid-address message is sent once, ahead of the first read that gets an answer.
    if (config_.faults.invalidAddressMessage && !invalidAddressSent_) {
        invalidAddressSent_ = true;
        const uint8_t junk[4] = {0xDE, 0xAD, 0xBE, 0xEF};
        emitMessage(kInvalidAddress, junk, sizeof junk);
    }
    std::vector<uint8_t> payload(length);
    registers_.read(address, payload.data(), length);
    emitMessage(address, payload.data(), length);
    // Counted only when the read actually got an answer, that is, not silent and with the FPGA
    // running.
    ++readsAnswered_;
}

// --- device-to-host pipe ----------------------------------------------------

void SimInstrument::appendMessage(std::vector<uint8_t>& out, uint32_t lengthWord, uint32_t address,
                                  const uint8_t* payload, uint32_t length) {
    // Layout: sync halfword, a zero halfword, the length word, the address, the payload, a zero
    // halfword and the packet counter, so 16 bytes plus the payload.
    const std::size_t start = out.size();
    out.resize(start + 16 + length);
    uint8_t* p = out.data() + start;
    le::put16(p, 0x5A47);
    le::put16(p + 2, 0);
    le::put32(p + 4, lengthWord);
    le::put32(p + 8, address);
    if (length) std::memcpy(p + 12, payload, length);
    le::put16(p + 12 + length, 0);
    le::put16(p + 14 + length, nextPacketCount_++);
}

void SimInstrument::emitMessage(uint32_t address, const uint8_t* data, uint32_t length) {
    if (config_.faults.silent) return;
    // Longer payloads travel as a chain: each part but the last marked with bit 0.
    uint32_t offset = 0;
    // do/while ensures a zero-length payload still gives one 16-byte message. A 10000-byte payload
    // goes out as parts of 4092, 4092 and 1816 bytes.
    do {
        const uint32_t left = length - offset;
        const bool last = left <= kMaxMessagePayload;
        const uint32_t part = last ? left : kChainPartPayload;
        std::vector<uint8_t> message;
        // kChainPartPayload is a multiple of 4, so the flag bits of every part's length word stay
        // clear apart from bit 0.
        appendMessage(message, part | (last ? 0u : 1u), address, data + offset, part);
        inQueueBytes_ += message.size();
        inQueue_.push_back(std::move(message));
        offset += part;
    } while (offset < length);
}

// Adding a source serves nothing; its data waits for the next dataDue or host call.
void SimInstrument::addStreamSource(std::shared_ptr<StreamSource> source) {
    std::lock_guard<std::mutex> lock(mutex_);
    sources_.push_back(std::move(source));
}

void SimInstrument::dataDue() {
    const Locked locked(*this);
    serveReads();
}

void SimInstrument::sendMessage(uint32_t address, const uint8_t* payload, uint32_t length) {
    const Locked locked(*this);
    emitMessage(address, payload, length);
    serveReads();
}

// Refuses while no design runs or while the queue holds more than maxQueuedBytes. Equality is
// accepted, so a limit of 0 admits messages only to an empty queue.
bool SimInstrument::offerMessage(uint32_t address, const uint8_t* payload, uint32_t length,
                                 std::size_t maxQueuedBytes) {
    const Locked locked(*this);
    if (fpga_ != FpgaState::running || inQueueBytes_ > maxQueuedBytes) return false;
    emitMessage(address, payload, length);
    serveReads();
    return true;
}

// Queued messages count as data even while no design runs. Streams and sources count only while
// the FPGA is running.
bool SimInstrument::hasInData() const {
    if (config_.faults.silent) return false;
    if (!inQueue_.empty() || (streaming_ && fpga_ == FpgaState::running)) return true;
    if (fpga_ != FpgaState::running) return false;
    return std::any_of(sources_.begin(), sources_.end(), [](const auto& source) { return source->due(); });
}

// Reuses transfer_ for each read, so the returned reference holds only until the next build.
const std::vector<uint8_t>& SimInstrument::buildTransfer(uint32_t maxBytes, const HostLink& link, GiveWay& giveWay) {
    std::vector<uint8_t>& out = transfer_;
    out.clear();
    const auto dropFront = [this] {
        inQueueBytes_ -= inQueue_.front().size();
        partialOffset_ = 0;
        inQueue_.pop_front();
    };
    while (!inQueue_.empty()) {
        const std::vector<uint8_t>& message = inQueue_.front();
        const auto from = message.begin() + std::ptrdiff_t(partialOffset_);
        const std::size_t rest = message.size() - partialOffset_;
        // The +2 reserves room for the end word. For example, with maxBytes 100 a 98-byte message
        // still fits.
        if (out.size() + rest + 2 <= maxBytes) {
            out.insert(out.end(), from, message.end());
            dropFront();
            continue;
        }
        // A message that does not fit behind others waits for the next read.
        if (!out.empty()) break;
        // A read too small for the next message gets part of it, and no end word.
        const std::size_t take = std::min<std::size_t>(rest, maxBytes);
        out.insert(out.end(), from, from + std::ptrdiff_t(take));
        partialOffset_ += take;
        if (partialOffset_ == message.size()) dropFront();
        return out;
    }
    // Sources produce only once the queue is empty, so their messages follow the ones queued
    // earlier.
    if (fpga_ == FpgaState::running && inQueue_.empty()) {
        const StreamSource::Send send = [&](uint32_t address, const uint8_t* payload, uint32_t length) {
            // A message is refused when it plus the end word would overflow the read, or once
            // GiveWay has given way.
            if (out.size() + 16 + length + 2 > maxBytes || giveWay.now(link)) return false;
            appendMessage(out, length, address, payload, length);
            return true;
        };
        for (const auto& source : sources_) source->produce(registers_, send);
    }
    if (streaming_ && fpga_ == FpgaState::running && inQueue_.empty()) {
        const uint32_t payload = uint32_t(streamPayload_.size());
        // Each stream message starts with a running sequence number. The remaining count goes down
        // unless it is UINT64_MAX, which means unlimited.
        while (out.size() + 16 + payload + 2 <= maxBytes && streamLeft_ != 0 && !giveWay.now(link)) {
            le::put32(streamPayload_.data(), streamSequence_++);
            appendMessage(out, payload, streamAddress_, streamPayload_.data(), payload);
            if (streamLeft_ != UINT64_MAX) --streamLeft_;
        }
        if (streamLeft_ == 0) streaming_ = false;
    }
    if (!out.empty()) {
        out.push_back(0);  // the zero word after the last message ends it for the reader
        out.push_back(0);
    }
    return out;
}

// Reads are served in arrival order. A read whose link has expired is dropped without an answer.
void SimInstrument::serveReads() {
    GiveWay giveWay(*this);
    // Reads left waiting when it gives way get what is due from the next call
    // that serves them: the host's, or the stream's own.
    while (!reads_.empty() && !giveWay.given() && hasInData()) {
        PendingIn read = reads_.front();
        std::shared_ptr<HostLink> link = read.link.lock();
        if (!link) {
            reads_.pop_front();
            continue;
        }
        const std::vector<uint8_t>& transfer = buildTransfer(read.maxBytes, *link, giveWay);
        // A read whose build gave nothing stays first in the queue, for example when a due source
        // has not produced yet.
        if (transfer.empty()) break;
        reads_.pop_front();
        answer(link, usb::wire::kInDone, read.tag, usb::kErrorSuccess, transfer.data(), transfer.size());
    }
}

void SimInstrument::inRequest(const std::shared_ptr<HostLink>& link, uint32_t tag, uint32_t maxBytes) {
    const Locked locked(*this, Locked::Caller::host);
    // The raw pointer is kept as an identity, so cancel and disconnected can match the read
    // without owning the link.
    reads_.push_back(PendingIn{link, link.get(), tag, maxBytes});
    serveReads();
}

void SimInstrument::cancel(const HostLink* link, uint32_t tag) {
    const Locked locked(*this, Locked::Caller::host);
    endCancelled(link, tag);
    serveReads();  // the reads that an answer built before gave way to this one
}

// The first read matching the link and tag is aborted; failing that, the first matching stalled
// OUT is aborted and reports 0 bytes accepted. An unmatched tag changes nothing, and an expired
// owner gets no answer.
void SimInstrument::endCancelled(const HostLink* link, uint32_t tag) {
    for (auto read = reads_.begin(); read != reads_.end(); ++read) {
        if (read->identity != link || read->tag != tag) continue;
        const std::shared_ptr<HostLink> owner = read->link.lock();
        reads_.erase(read);
        if (owner) answer(owner, usb::wire::kInDone, tag, usb::kErrorOperationAborted, nullptr, 0);
        return;
    }
    for (auto out = stalled_.begin(); out != stalled_.end(); ++out) {
        if (out->identity != link || out->tag != tag) continue;
        const std::shared_ptr<HostLink> owner = out->link.lock();
        stalled_.erase(out);
        const uint8_t none[4] = {0, 0, 0, 0};
        if (owner) answer(owner, usb::wire::kOutDone, tag, usb::kErrorOperationAborted, none, sizeof none);
        return;
    }
}

// Drops that link's pending reads and stalled OUTs without answering them, so the plain lock is
// enough.
void SimInstrument::disconnected(const HostLink* link) {
    std::lock_guard<std::mutex> lock(mutex_);
    reads_.erase(std::remove_if(reads_.begin(), reads_.end(), [&](const PendingIn& r) { return r.identity == link; }),
                 reads_.end());
    stalled_.erase(std::remove_if(stalled_.begin(), stalled_.end(),
                                  [&](const StalledOut& s) { return s.identity == link; }),
                   stalled_.end());
}

// --- inspection -------------------------------------------------------------

SimInstrument::FpgaState SimInstrument::fpgaState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fpga_;
}

std::array<uint8_t, 16> SimInstrument::designDigest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return digest_;
}

// The framed-OUT count restarts, so stallOutAfter counts from the moment the new faults are set.
void SimInstrument::setFaults(const Faults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.faults = faults;
    framedOutTransfers_ = 0;
}

void SimInstrument::readRegisters(uint32_t address, uint8_t* out, uint32_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    registers_.read(address, out, length);
}

// Regions receive *this and may queue messages, so pending reads are served after the write.
void SimInstrument::writeRegisters(uint32_t address, const uint8_t* data, uint32_t length) {
    const Locked locked(*this);
    registers_.write(address, data, length, *this);
    serveReads();
}

void SimInstrument::addRegion(uint32_t base, uint32_t size, std::shared_ptr<RegisterRegion> region) {
    std::lock_guard<std::mutex> lock(mutex_);
    registers_.addRegion(base, size, std::move(region));
}

// The payload is clamped to a multiple of 4 between 4 and 4096: 10 gives 8, 0 gives 4 and 5000
// gives 4096. A count of 0 streams without end.
void SimInstrument::startStream(uint32_t address, uint32_t payloadBytes, uint64_t count) {
    const Locked locked(*this);
    streamAddress_ = address & ~3u;
    streamPayload_.assign(std::max<uint32_t>(4, std::min(payloadBytes, kMaxMessagePayload) & ~3u), 0);
    // Bytes after the sequence word hold the low byte of their own index.
    for (std::size_t i = 4; i < streamPayload_.size(); ++i) streamPayload_[i] = uint8_t(i);
    streamLeft_ = count == 0 ? UINT64_MAX : count;
    streaming_ = true;
    serveReads();
}

// Stopping serves nothing; reads still waiting stay queued.
void SimInstrument::stopStream() {
    std::lock_guard<std::mutex> lock(mutex_);
    streaming_ = false;
}

uint64_t SimInstrument::framingErrors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return framingErrors_;
}

uint64_t SimInstrument::readRequestsAnswered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readsAnswered_;
}

}  // namespace sim
}  // namespace tarnix
