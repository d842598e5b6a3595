/*
 * Converts RATE between a rate in Hz and a 24-bit divider, and only powers of two are ever chosen.
 * It packs the eight TRIGGER bits above that divider into one register word. RATE and TRIGGER find
 * each other through links kept at fixed positions of their byte buffers. A TRIGGER write marks
 * RATE for write, DemodRateWriteData builds the combined word from both stored values, and
 * DemodRateUpdateData splits a reported word back into both nodes. TIMECONSTANT only passes its
 * word through FromTC.
 */
#include "groups/DemodsRate.h"

#include "platform/endian/ByteOrder.h"
#include "engine/DeviceState.h"
#include "engine/RegisterHandlers.h"
#include "groups/DemodSample.h"
#include "groups/common/EndpointLinks.h"
#include "groups/common/TimeConstant.h"
#include "groups/common/ValueReplies.h"
#include "groups/common/WordSetting.h"

#include <algorithm>
#include <cmath>

namespace tarnix {

namespace {

constexpr double kClockBase = 210000000.0;
constexpr double kClocksPerSample = 114.0;
constexpr double kStoppedDividerRate = 16777214.0;  // what a divider of 0 reads as
constexpr double kDividerMax = 16777215.0;
constexpr uint32_t kLargestDivider = 1u << 23;
constexpr uint32_t kDividerMask = 0xFFFFFF;
constexpr int kTriggerShift = 24;
constexpr int64_t kTriggerMax = 255;

// Positions in the byte buffers of RATE and TRIGGER.
constexpr std::size_t kRateLink = 0;
constexpr std::size_t kTriggerLink = 1;

// q = 0 and q = 1 both give 1, and q = 1842 gives 1024. Testing against q / 2 keeps p from
// overflowing.
uint32_t largestPowerOfTwoNotAbove(uint32_t q) {
    uint32_t p = 1;
    while (p <= q / 2) p <<= 1;
    return p;
}

}  // namespace

// All 24 low bits set means off and reads as 0 Hz. Divider 1 gives 210000000 / 114, about 1842105
// Hz, and divider 1024 gives about 1798.9 Hz.
double DemodRateOfDivider(uint32_t divider) {
    if ((divider & kDividerMask) == kDividerMask) return 0.0;
    if (divider == 0) return kStoppedDividerRate;
    return kClockBase / (double(divider) * kClocksPerSample);
}

// For 1000 Hz, q = 1842 and p = 1024. Divider 1024 yields about 1798.9 Hz and 2048 about 899.5 Hz,
// and 1000 is nearer to 899.5, so 2048 is returned.
uint32_t DemodDividerOfRate(double rate) {
    if (!(rate > 0.0)) return kDemodRateOff;  // also NaN
    // Limited in double first: a tiny rate gives an infinite quotient.
    double q = std::floor(kClockBase / (rate * kClocksPerSample));
    q = std::min(std::max(q, 1.0), kDividerMax);
    const uint32_t p = largestPowerOfTwoNotAbove(uint32_t(q));
    // Doubling would leave the 24-bit field, so the largest power of two is kept as it is.
    if (p >= kLargestDivider) return p;
    // The nearer of the two rates around `rate`; a tie keeps the higher rate.
    return rate - DemodRateOfDivider(2 * p) < DemodRateOfDivider(p) - rate ? 2 * p : p;
}

QV_STATUS DemodTimeConstantReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    return ReplyWordAsDouble(device, ep, seq, session, FromTC);
}

QV_STATUS DemodTimeConstantUpdateData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data,
                                      uint32_t length) {
    return PushNewWordAsDouble(device, ep, data, length, FromTC);
}

QV_STATUS DemodRateReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    return ReplyWordAsDouble(device, ep, seq, session, DemodRateOfDivider);
}

QV_STATUS DemodRateWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                               double value, int64_t) {
    // Replies with the rate of the snapped divider, not the rate requested.
    return StoreWordReplyDouble(device, ep, seq, session, DemodDividerOfRate(value), DemodRateOfDivider);
}

// Edge triggers force the off divider into the register but leave RATE's stored divider alone, so
// the client's rate returns once they clear. An address of 0 queues nothing and still returns
// success.
QV_STATUS DemodRateWriteData(DeviceAccess& device, const EPNodePtr& ep, uint32_t address) {
    const EPNodePtr trigger = LinkedEndpoint(device, *ep, kTriggerLink);
    if (!trigger) return QV_VALUE_NOT_FOUND;
    const uint32_t triggerBits = storedWord(*trigger);
    uint32_t divider = storedWord(*ep);
    if (triggerBits & kDemodEdgeTriggers) divider = kDemodRateOff;
    if (address == 0) return QV_NO_ERROR;
    queueRegisterWord(device, address, (triggerBits << kTriggerShift) | (divider & kDividerMask));
    if (ep->instance >= 0) DemodSampleRateWritten(device, std::size_t(ep->instance), divider & kDividerMask);
    return QV_NO_ERROR;
}

QV_STATUS DemodRateUpdateData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length) {
    if (!data || length < 4) return QV_BUFFER_TOO_SMALL;
    const EPNodePtr rate = LinkedEndpoint(device, *ep, kRateLink);
    const EPNodePtr trigger = LinkedEndpoint(device, *ep, kTriggerLink);
    if (!rate || !trigger) return QV_VALUE_NOT_FOUND;
    const uint32_t word = le::get32(data);
    const uint32_t divider = word & kDividerMask;
    const uint32_t triggerBits = word >> kTriggerShift;
    // The check below uses these earlier bits, so the word that clears an edge trigger is still
    // skipped for RATE.
    const uint32_t before = storedWord(*trigger);
    if (triggerBits != before) {
        storeWord(*trigger, triggerBits);
        if (QV_STATUS s = pushInteger(device, trigger->epId, triggerBits)) return s;
    }
    // While an edge trigger was set the instrument reports the off divider;
    // RATE keeps the client's rate then.
    if ((before & kDemodEdgeTriggers) || divider == storedWord(*rate)) return QV_NO_ERROR;
    storeWord(*rate, divider);
    return pushDouble(device, rate->epId, DemodRateOfDivider(divider));
}

QV_STATUS DemodTriggerReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    // Stored bits above 255 are shown as 255.
    return replyInteger(device, *ep, seq, session, VALUE_FLAG_REPLY_ONLY,
                        std::min<int64_t>(storedWord(*ep), kTriggerMax));
}

QV_STATUS DemodTriggerWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session, double,
                                  int64_t integer) {
    if (ep->value.size() < 4) return QV_BUFFER_TOO_SMALL;
    const uint32_t bits = uint32_t(std::clamp<int64_t>(integer, 0, kTriggerMax));
    const bool changed = bits != storedWord(*ep);
    if (changed) storeWord(*ep, bits);
    // The trigger bits travel in the RATE word.
    if (QV_STATUS s = DeviceStateEPNodesMarkWrite(stateOf(device).epNodes, LinkedEndpointId(*ep, kRateLink)))
        return s;
    return replyInteger(device, *ep, seq, session, writeReplyFlags(changed), bits);
}

}  // namespace tarnix
