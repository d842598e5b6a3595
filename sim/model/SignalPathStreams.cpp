#include "model/SignalPathStreams.h"

#include "Heartbeat.h"
#include "platform/endian/ByteOrder.h"
#include "model/WatchedWord.h"

#include <algorithm>
#include <array>
#include <deque>
#include <condition_variable>
#include <mutex>

namespace tarnix {
namespace sim {

namespace {

constexpr uint32_t kPacketBytes = 40;
constexpr uint32_t kOscSelectOffset = 0x10;
constexpr uint32_t kHarmonicOffset = 0x14;
constexpr uint32_t kHarmonicOne = 0x80;
constexpr uint64_t kNanosecondsPer21Ticks = 100;  // 210 MHz

void putWord(SimInstrument& instrument, uint32_t address, uint32_t word) {
    uint8_t bytes[4];
    le::put32(bytes, word);
    instrument.writeRegisters(address, bytes, sizeof bytes);
}

uint32_t wordAt(RegisterSpace& registers, uint32_t address) {
    uint8_t bytes[4] = {};
    registers.read(address, bytes, sizeof bytes);
    return le::get32(bytes);
}

}  // namespace

// The samples of every demodulator: where each stream stands, what falls due
// when. Rate words arrive through the registers (with the instrument locked),
// the instrument asks for due samples when the host reads (locked as well),
// and the thread of SignalPathStreams waits here for the next due sample.
class SignalPathStreams::Samples : public StreamSource {
public:
    Samples(std::function<bool()> hostReady, std::chrono::steady_clock::time_point start,
            std::shared_ptr<StatusFlags> flags)
        : hostReady_(std::move(hostReady)), start_(start), flags_(std::move(flags)) {}

    void checkOverflow() {
        if (!hostReady_()) return;
        const uint64_t now = deviceTicks64Since(start_);
        std::lock_guard<std::mutex> lock(mutex_);
        for (Stream& stream : streams_) dropOverflow(stream, now);
    }

    void rateWritten(uint32_t demod, uint32_t word) {
        const uint32_t divider = word & kDividerMask;
        const uint64_t interval = divider == 0 || divider == kDividerMask ? 0 : kTicksPerStep * divider;
        std::lock_guard<std::mutex> lock(mutex_);
        Stream& segments = streams_[demod];
        Segment* current = segments.empty() || segments.back().last != kInForce ? nullptr : &segments.back();
        if (interval == (current ? current->interval : 0)) return;
        const uint64_t now = deviceTicks64Since(start_);
        if (current) {
            // What the old rate sampled so far stays in the FIFO for the host.
            current->last = now;
            if (current->next > now) segments.pop_back();
        }
        // The first sample at the next step of the new divider on the common clock.
        if (interval) segments.push_back(Segment{interval, (now / interval + 1) * interval, kInForce});
        changed_.notify_all();
    }

    bool due() override {
        if (!hostReady_()) return false;
        const auto clock = std::chrono::steady_clock::now();
        const uint64_t now = deviceTicks64Since(start_);
        std::lock_guard<std::mutex> lock(mutex_);
        if (clock < nextAnswer_) return false;
        return std::any_of(streams_.begin(), streams_.end(),
                           [now](Stream& s) { return firstDue(s, now) != nullptr; });
    }

    void produce(RegisterSpace& registers, const Send& send) override {
        if (!hostReady_()) return;
        const auto clock = std::chrono::steady_clock::now();
        const uint64_t now = deviceTicks64Since(start_);
        std::lock_guard<std::mutex> lock(mutex_);
        if (clock < nextAnswer_) return;
        std::array<std::array<uint8_t, kSampleStride + kPacketBytes>, kDemods> messages{};
        for (uint32_t d = 0; d < kDemods; ++d) {
            if (!firstDue(streams_[d], now)) continue;
            dropOverflow(streams_[d], now);
            packetTemplate(registers, d, messages[d].data());
            std::copy_n(messages[d].data(), kPacketBytes, messages[d].data() + kSampleStride);
        }
        bool sent = false;
        for (;;) {
            // Oldest first across the demodulators, as the instrument samples them.
            Segment* oldest = nullptr;
            uint32_t demod = 0;
            for (uint32_t d = 0; d < kDemods; ++d) {
                Segment* first = firstDue(streams_[d], now);
                if (first && (!oldest || first->next < oldest->next)) {
                    oldest = first;
                    demod = d;
                }
            }
            if (!oldest) {
                // Everything due went out: the next answer waits its period.
                // A read that filled up leaves the rest to the next one at once.
                if (sent) nextAnswer_ = clock + kAnswerPeriod;
                return;
            }
            uint8_t* message = messages[demod].data();
            const bool two = oldest->next + oldest->interval <= std::min(now, oldest->last);
            putTime(message, oldest->next);
            if (two) putTime(message + kSampleStride, oldest->next + oldest->interval);
            const uint32_t length = two ? kSampleStride + kPacketBytes : kPacketBytes;
            if (!send(kSamples + 2 * demod * kSampleStride, message, length)) return;
            sent = true;
            oldest->next += (two ? 2 : 1) * oldest->interval;
            if (oldest->next > oldest->last) streams_[demod].pop_front();
        }
    }

    // Waits until a sample has fallen due and may be answered, but not before
    // `earliest`; false once stopped. Without a stream that is on it waits for a
    // rate, not for time.
    bool waitForDue(std::chrono::steady_clock::time_point earliest) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stopping_) return false;
            uint64_t next = UINT64_MAX;
            for (const Stream& s : streams_)
                if (!s.empty()) next = std::min(next, s.front().next);
            if (next == UINT64_MAX) {
                changed_.wait(lock);
                continue;
            }
            const auto dueAt = start_ + std::chrono::nanoseconds((next * kNanosecondsPer21Ticks + 20) / 21);
            const auto wake = std::max({dueAt, earliest, nextAnswer_});
            if (std::chrono::steady_clock::now() >= wake) return true;
            changed_.wait_until(lock, wake);
        }
    }

    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }

private:
    // The samples of one rate, from `next` on: those up to `last`, or every
    // one while the rate is in force.
    struct Segment {
        uint64_t interval;  // ticks between samples
        uint64_t next;      // time of the next sample to send
        uint64_t last;
    };
    static constexpr uint64_t kInForce = UINT64_MAX;

    // A demodulator's samples not sent yet, oldest rate first; the last is the
    // rate in force, when it is on. Exhausted rates are dropped.
    using Stream = std::deque<Segment>;

    // The oldest rate of `stream` with a sample due by `now`; null if none.
    static Segment* firstDue(Stream& stream, uint64_t now) {
        if (stream.empty()) return nullptr;
        Segment& first = stream.front();
        return first.next <= std::min(now, first.last) ? &first : nullptr;
    }

    // A FIFO full of this demodulator's samples has lost the oldest.
    void dropOverflow(Stream& stream, uint64_t now) {
        const auto waitingIn = [now](const Segment& s) {
            const uint64_t until = std::min(now, s.last);
            return s.next > until ? uint64_t(0) : (until - s.next) / s.interval + 1;
        };
        uint64_t waiting = 0;
        for (const Segment& s : stream) waiting += waitingIn(s);
        if (waiting <= kFifoSamples) return;
        for (uint64_t lost = waiting - kFifoSamples; lost != 0;) {
            Segment& first = stream.front();
            const uint64_t inFirst = waitingIn(first);
            if (inFirst > lost || first.last == kInForce) {
                first.next += lost * first.interval;
                break;
            }
            lost -= inFirst;
            stream.pop_front();
        }
        if (flags_) flags_->raise(StatusFlags::kDemodSampleLoss);
    }

    static void putTime(uint8_t* packet, uint64_t ticks) {
        le::put32(packet, uint32_t(ticks));
        le::put16(packet + 4, uint16_t(ticks >> 32));
    }

    // Demodulator d's packet as its settings make it; the time goes in later.
    static void packetTemplate(RegisterSpace& registers, uint32_t d, uint8_t* packet) {
        const uint32_t block = kSettings + d * kSettingsStride;
        const uint32_t osc = wordAt(registers, block + kOscSelectOffset);
        uint8_t increment[8] = {};
        if (osc < kOscillatorCount) registers.read(kOscillators + osc * kOscillatorStride, increment, 8);
        le::put16(packet + 6, uint16_t(wordAt(registers, block + kHarmonicOffset)));
        le::put64(packet + 8, uint64_t(kSampleX));
        std::copy(increment, increment + 6, packet + 24);  // the low 48 bits
    }

    std::function<bool()> hostReady_;
    std::chrono::steady_clock::time_point start_;
    std::shared_ptr<StatusFlags> flags_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::array<Stream, kDemods> streams_{};
    // Until then no read gets samples (see kAnswerPeriod).
    std::chrono::steady_clock::time_point nextAnswer_{};
};

SignalPathStreams::SignalPathStreams(std::shared_ptr<SimInstrument> instrument, std::function<bool()> hostReady,
                                     std::chrono::steady_clock::time_point start,
                                     std::shared_ptr<StatusFlags> flags)
    : instrument_(std::move(instrument)),
      samples_(std::make_shared<Samples>(std::move(hostReady), start, std::move(flags))) {
    for (uint32_t d = 0; d < kDemods; ++d) {
        const uint32_t rate = kSettings + d * kSettingsStride + kRateOffset;
        instrument_->addRegion(rate, 4, std::make_shared<WatchedWord>(rate, [samples = samples_, d](uint32_t word) {
                                   samples->rateWritten(d, word);
                               }));
    }
    instrument_->addStreamSource(samples_);
    for (uint32_t d = 0; d < kDemods; ++d) {
        const uint32_t block = kSettings + d * kSettingsStride;
        putWord(*instrument_, block + kRateOffset, kDividerMask);
        putWord(*instrument_, block + kHarmonicOffset, kHarmonicOne);
    }
    thread_ = std::thread([this] { answerReads(); });
}

SignalPathStreams::~SignalPathStreams() {
    samples_->stop();
    thread_.join();
}

void SignalPathStreams::checkOverflow() { samples_->checkOverflow(); }

void SignalPathStreams::answerReads() {
    auto earliest = std::chrono::steady_clock::now();
    while (samples_->waitForDue(earliest)) {
        instrument_->dataDue();
        earliest = std::chrono::steady_clock::now() + kAnswerPeriod;
    }
}

}  // namespace sim
}  // namespace tarnix
