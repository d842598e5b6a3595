/*
 * Converts PLL register words to and from client values (frequencies in Hz, phases in degrees,
 * signed thresholds, power-of-two averaging counts, input indexes) and connects those conversions
 * to read, write and received-data handlers. A write encodes the client number into a limited
 * word, stores it, marks it for writing, then replies with the value decoded from the stored word,
 * so the client sees what was actually kept. A read replies only with the decoded stored word.
 * Received data from the instrument is pushed as its decoded value, and the error register pushes
 * on every arrival. The center-frequency write depends on the family's PLL feature version, and
 * input selection depends on the demodulator input count in device state.
 */
#include "groups/PLLsHandlers.h"

#include "engine/DeviceState.h"
#include "engine/RegisterHandlers.h"
#include "engine/SaturatingCast.h"
#include "groups/Demods.h"
#include "groups/common/PhaseIncrement.h"
#include "groups/common/RegisterImage.h"
#include "groups/common/ValueReplies.h"
#include "groups/common/WordRegister.h"
#include "groups/common/WordSetting.h"
#include "groups/data/GroupFamilyData.h"

#include <algorithm>
#include <cmath>

namespace tarnix {

namespace {

constexpr double kFrequencyMax = 1e8;
// Frequency words scale by this clock. The range register uses twice it (420e6 Hz per 2^48 counts)
// and the delta register uses it once.
constexpr double kClockBase = 210000000.0;
constexpr double kTwoPow48 = 281474976710656.0;
constexpr double kTwoPowMinus48 = 3.552713678800501e-15;
constexpr double kHalfClockPeriod = 2.380952380952381e-09;  // 1 / 420e6

// The error is an 18-bit two's-complement field, and kErrorSign is its top bit.
constexpr uint32_t kErrorMask = 0x3FFFF;
constexpr uint32_t kErrorSign = 0x20000;
constexpr double kErrorStep = 0.00274658203125;  // 180 / 65536

constexpr uint64_t kDeltaMask = 0xFFFFFFFFFFFFull;
constexpr uint64_t kDeltaSign = 0x800000000000ull;

constexpr uint32_t kThresholdMask = 0x1FFF;
constexpr uint32_t kThresholdSign = 0x1000;
constexpr int64_t kThresholdMin = -4096;
constexpr int64_t kThresholdMax = 4095;

// Averaging counts are powers of two from 2^0 to 2^7.
constexpr uint32_t kAuxAvgMaxExponent = 7;

constexpr double kSetpointLimit = 180.0;
constexpr double kSetpointFullScale = 65535.0;  // steps of 180 degrees
constexpr double kInverseFullScale = 1.5259021896696422e-05;  // 1 / 65535
constexpr double kInverseLimit = 0.005555555555555556;  // 1 / 180

// Takes mask as a contiguous low-bit field and sign as its top bit; a set sign bit subtracts 2^n.
// E.g. threshold 0x1000 gives 4096 - 8191 - 1 = -4096, and 0x1FFF gives -1.
int64_t signExtend(uint64_t value, uint64_t mask, uint64_t sign) {
    const uint64_t field = value & mask;
    return (field & sign) ? int64_t(field) - int64_t(mask) - 1 : int64_t(field);
}

// A frequency limited to 0 .. 1e8 Hz; NaN passes (the handlers keep the
// setting for a NaN before they get here).
double limitFrequency(double hertz) { return std::min(std::max(hertz, 0.0), kFrequencyMax); }

// Shared receive path for the 64-bit registers. It pushes the decoded value only when
// ReceiveWord64 reports a change; otherwise it returns success without a push.
QV_STATUS receiveDouble64(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length,
                          double (*shown)(uint64_t)) {
    uint64_t word = 0;
    bool changed = false;
    if (QV_STATUS s = ReceiveWord64(*ep, data, length, word, changed)) return s;
    return changed ? pushDouble(device, ep->epId, shown(word)) : QV_NO_ERROR;
}

// Read replies carry the reply-only flag with the value the caller decoded.
QV_STATUS readDouble(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session, double value) {
    return replyDouble(device, *ep, seq, session, VALUE_FLAG_REPLY_ONLY, value);
}

}  // namespace

// E.g. word 2^47 gives 2^47 x 420e6 / 2^48 = 210e6 Hz.
double PllFreqRangeOf(uint64_t word) { return double(word) * 2 * kClockBase * kTwoPowMinus48; }

// Inverse of PllFreqRangeOf: 1e8 Hz becomes 1e8 x 2^48 / 420e6, about 6.7e13, and negative inputs
// are first raised to 0.
uint64_t PllFreqRangeWord(double hertz) {
    return saturatingCast<uint64_t>(limitFrequency(hertz) * kTwoPow48 * kHalfClockPeriod);
}

// E.g. 0x3FFFF sign-extends to -1, about -0.0027 degrees, and 0x20000 gives -131072 steps, which
// is -360 degrees.
double PllErrorOf(uint32_t word) { return double(signExtend(word, kErrorMask, kErrorSign)) * kErrorStep; }

// A signed 48-bit field scaled by 210e6 / 2^48, half the range register's scale.
double PllFreqDeltaOf(uint64_t word) {
    return double(signExtend(word, kDeltaMask, kDeltaSign)) * kClockBase * kTwoPowMinus48;
}

int64_t PllThresholdOf(uint32_t word) { return signExtend(word, kThresholdMask, kThresholdSign); }

// Clamps to the 13-bit signed range, then keeps the low 13 bits: -1 becomes 0x1FFF and 5000
// becomes 4095 (0x0FFF).
uint32_t PllThresholdWord(int64_t threshold) {
    return uint32_t(std::clamp(threshold, kThresholdMin, kThresholdMax)) & kThresholdMask;
}

// Words above 7 read as 128.
int64_t PllAuxAvgOf(uint32_t word) { return int64_t(1) << std::min(word, kAuxAvgMaxExponent); }

// Stores the truncated log2 of the count: e.g. 100 gives 6, which reads back as 64. Zero or
// negative counts give 0 (read as 1), and counts from 128 up give 7.
uint32_t PllAuxAvgWord(int64_t count) {
    if (count <= 0) return 0;
    const double exponent = std::trunc(std::log(double(count)) / std::log(2.0));
    return exponent > kAuxAvgMaxExponent ? kAuxAvgMaxExponent : uint32_t(exponent);
}

// The whole 32-bit word is a signed count of 180/65535-degree steps.
double PllSetpointOf(uint32_t word) { return double(int32_t(word)) * kSetpointLimit * kInverseFullScale; }

// Clamps to ±180 degrees first, so 180 encodes as 65535 and -180 as -65535 (0xFFFF0001); both read
// back exactly.
uint32_t PllSetpointWord(double degrees) {
    const double limited = std::min(std::max(degrees, -kSetpointLimit), kSetpointLimit);
    return uint32_t(saturatingCast<int32_t>(limited * kSetpointFullScale * kInverseLimit));
}

// Limits a stored word to the last demodulator input for display, so a word from the instrument
// beyond the count reads as the last input.
int64_t PllShownInput(const DeviceState& state, uint32_t word) {
    return int64_t(uint32_t(std::min<int64_t>(word, DemodInputCount(state) - 1)));
}

// Clamps a requested input to 0 .. count - 1: with 4 inputs, 9 gives 3 and -2 gives 0.
uint32_t PllInputWord(const DeviceState& state, int64_t input) {
    const int64_t last = DemodInputCount(state) - 1;
    return uint32_t(std::min(std::max<int64_t>(input, 0), last));
}

QV_STATUS PLLADCSelectWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session, double,
                                  int64_t integer) {
    const DeviceState& state = stateOf(device);
    bool changed = false;
    if (QV_STATUS s = storeWordAndMark(device, *ep, PllInputWord(state, integer), changed)) return s;
    // Replies from the stored word rather than the request, so the client sees the clamped index.
    return replyInteger(device, *ep, seq, session, writeReplyFlags(changed), PllShownInput(state, storedWord(*ep)));
}

QV_STATUS PLLADCSelectReceivedData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length) {
    uint32_t word = 0;
    bool changed = false;
    if (QV_STATUS s = ReceiveWord(*ep, data, length, word, changed)) return s;
    // Unchanged words return success without a push.
    return changed ? pushInteger(device, ep->epId, PllShownInput(stateOf(device), word)) : QV_NO_ERROR;
}

QV_STATUS PLLFreqCenterWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                   double value, int64_t) {
    const uint16_t version = familyDataOf(stateOf(device)).controlLoop.pllFeatureVersion;
    // Only feature versions 2 and 3 accept a center frequency. Other versions leave the word
    // untouched and answer with the value already in force.
    if (version != 2 && version != 3)
        return replyValueInForce(device, *ep, seq, session, FromPhaseIncrement(storedWord64(*ep)));
    // A NaN passes limitFrequency and then takes the truncating branch, since NaN < 1e8 is false.
    const double hertz = limitFrequency(value);
    // At the upper limit the register is truncated so that it stays within 1e8 Hz.
    const PhaseRounding rounding = hertz < kFrequencyMax ? PhaseRounding::Nearest : PhaseRounding::Truncate;
    bool changed = false;
    if (QV_STATUS s = storeWord64AndMark(device, *ep, ToPhaseIncrement(hertz, rounding), changed)) return s;
    return replyDouble(device, *ep, seq, session, writeReplyFlags(changed), FromPhaseIncrement(storedWord64(*ep)));
}

QV_STATUS PLLFreqRangeReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    // Range and delta reads share readDouble, which replies without write flags.
    return readDouble(device, ep, seq, session, PllFreqRangeOf(storedWord64(*ep)));
}

QV_STATUS PLLFreqRangeWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                  double value, int64_t) {
    bool changed = false;
    if (QV_STATUS s = storeWord64AndMark(device, *ep, PllFreqRangeWord(value), changed)) return s;
    return replyDouble(device, *ep, seq, session, writeReplyFlags(changed), PllFreqRangeOf(storedWord64(*ep)));
}

QV_STATUS PLLFreqRangeReceivedData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length) {
    return receiveDouble64(device, ep, data, length, PllFreqRangeOf);
}

// Error and setpoint reads decode the stored 32-bit word through the shared helper, while the
// 64-bit registers go through readDouble.
QV_STATUS PLLErrorReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    return ReplyWordAsDouble(device, ep, seq, session, PllErrorOf);
}

QV_STATUS PLLErrorReceivedData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length) {
    uint32_t word = 0;
    bool changed = false;
    if (QV_STATUS s = ReceiveWord(*ep, data, length, word, changed)) return s;
    // The word is stored masked to 18 bits so later reads decode the same field. It is pushed on
    // every arrival, because changed is not consulted here.
    storeWord(*ep, word & kErrorMask);
    return pushDouble(device, ep->epId, PllErrorOf(word));
}

QV_STATUS PLLFreqDeltaReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    return readDouble(device, ep, seq, session, PllFreqDeltaOf(storedWord64(*ep)));
}

QV_STATUS PLLFreqDeltaReceivedData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length) {
    return receiveDouble64(device, ep, data, length, PllFreqDeltaOf);
}

QV_STATUS PLLADCThresholdReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    return ReplyWordAsInteger(device, ep, seq, session, PllThresholdOf);
}

QV_STATUS PLLADCThresholdWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                     double, int64_t integer) {
    // The generic store-and-reply path gets the clamped 13-bit word and the decoder it replies
    // with.
    return StoreWordReplyInteger(device, ep, seq, session, PllThresholdWord(integer), PllThresholdOf);
}

QV_STATUS PLLADCThresholdReceivedData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data,
                                      uint32_t length) {
    return PushNewWordAsInteger(device, ep, data, length, PllThresholdOf);
}

QV_STATUS PLLAuxAvgReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    return ReplyWordAsInteger(device, ep, seq, session, PllAuxAvgOf);
}

QV_STATUS PLLAuxAvgWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session, double,
                               int64_t integer) {
    // A count is stored as its exponent, so the reply shows the power of two actually kept, e.g.
    // 100 answers 64.
    return StoreWordReplyInteger(device, ep, seq, session, PllAuxAvgWord(integer), PllAuxAvgOf);
}

QV_STATUS PLLAuxAvgReceivedData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length) {
    return PushNewWordAsInteger(device, ep, data, length, PllAuxAvgOf);
}

QV_STATUS PLLSetpointReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    return ReplyWordAsDouble(device, ep, seq, session, PllSetpointOf);
}

QV_STATUS PLLSetpointWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                 double value, int64_t) {
    return StoreWordReplyDouble(device, ep, seq, session, PllSetpointWord(value), PllSetpointOf);
}

QV_STATUS PLLSetpointReceivedData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length) {
    // Setpoint arrivals go through the same shared received-word path as threshold and averaging,
    // decoded with PllSetpointOf.
    return PushNewWordAsDouble(device, ep, data, length, PllSetpointOf);
}

}  // namespace tarnix
