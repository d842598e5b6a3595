/*
 * Handles the demodulator settings other than rate, trigger and time constant, converting between
 * register words and the values clients see. Write handlers limit the client's value, store and
 * mark the word, and reply with what was kept. Update handlers take a word reported by the
 * instrument and push it only when it changed. The oscillator and sinc choices are also mirrored
 * into shared tables indexed by demodulator, and applySinc reads them. Each mirror must therefore
 * be set before applySinc runs, or the sinc rule would act on the old oscillator or state.
 */
#include "groups/Demods.h"

#include "engine/DeviceState.h"
#include "engine/RegisterHandlers.h"
#include "engine/SaturatingCast.h"
#include "groups/AuxOutsScale.h"
#include "groups/Oscs.h"
#include "groups/common/RegisterImage.h"
#include "groups/common/ValueReplies.h"
#include "groups/common/WordRegister.h"
#include "groups/common/WordSetting.h"
#include "groups/data/GroupFamilyData.h"

#include <algorithm>
#include <cmath>

namespace tarnix {

namespace {

constexpr int64_t kOrderMax = 8;
constexpr uint32_t kHarmonicUnit = 0x80;
constexpr int kHarmonicShift = 7;
constexpr uint32_t kHarmonicWordMax = 0x1FFFF;
constexpr int64_t kHarmonicMax = int64_t(kHarmonicWordMax >> kHarmonicShift);  // 1023
constexpr int64_t kNarrowHarmonicMax = 2;
constexpr double kPhaseStepsPerDegree = 46603.375;  // 16777215 / 360
constexpr double kFullTurn = 360.0;
constexpr double kHalfTurn = 180.0;

// The demodulator's index: the instance of its settings block.
uint32_t demodOf(const DeviceStateEPNode& ep) { return ep.instance < 0 ? 0 : uint32_t(ep.instance); }

// The input or oscillator that demodulators of feature-list Version <= 1 use.
uint32_t fixedAssignment(uint32_t n) { return (n >= 3 && n <= 5) || n == 7 ? 1 : 0; }

// v limited to 0 .. count - 1; with no count at all that is -1 ("none").
int64_t limitIndex(int64_t v, int64_t count) {
    // With count 6, 9 becomes 5 and -3 becomes 0.
    if (v < 0) v = 0;
    return v > count - 1 ? count - 1 : v;
}

// The input word as clients see it: limited to the last input.
int64_t shownInput(uint32_t word, int64_t count) {
    // A word of 7 with 6 inputs shows as 5.
    return int64_t(uint32_t(std::min<int64_t>(word, count - 1)));
}

// Word 384 reads as 3, and words up to 128, 0 included, read as 1. The low seven bits are dropped.
int64_t harmonicOf(uint32_t word) { return word <= kHarmonicUnit ? 1 : int64_t(word >> kHarmonicShift); }

// The register holds the filter order - 1.
int64_t orderOf(uint32_t word) { return int64_t(word) + 1; }

// Demodulator n's oscillator follows its sinc filter when that is on.
QV_STATUS applySinc(DeviceAccess& device, uint32_t n) {
    DeviceState& state = stateOf(device);
    const auto& sinc = familyDataOf(state).signalPath.demodSincEnable;
    const auto& select = familyDataOf(state).shared.demodOscSelect;
    // Nothing happens when n lies outside either table, sinc is off, or no oscillator is recorded
    // (negative).
    if (n >= sinc.size() || n >= select.size() || sinc[n] == 0 || select[n] < 0) return QV_NO_ERROR;
    return OscApplySincRule(device, uint32_t(select[n]));
}

QV_STATUS writeInput(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session, uint32_t word,
                     int64_t shown) {
    bool changed = false;
    if (QV_STATUS s = storeWordAndMark(device, *ep, word, changed)) return s;
    // A new input makes the PID block take over its settings again.
    if (changed) stateOf(device).pidStrobePending = true;
    // This runs even when the word is unchanged, so the input is recorded again and the
    // auxiliary-output scale refreshed each time.
    if (QV_STATUS s = DemodSetInput(device, demodOf(*ep), word)) return s;
    return replyInteger(device, *ep, seq, session, writeReplyFlags(changed), shown);
}

QV_STATUS updateInput(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length,
                      bool fixed) {
    uint32_t word = 0;
    bool changed = false;
    if (QV_STATUS s = ReceiveWord(*ep, data, length, word, changed)) return s;
    if (!changed) return QV_NO_ERROR;
    DeviceState& state = stateOf(device);
    // Only the pushed value is limited for display; DemodSetInput is not called here.
    const int64_t shown = fixed ? fixedAssignment(demodOf(*ep)) : shownInput(word, DemodInputCount(state));
    if (QV_STATUS s = pushInteger(device, ep->epId, shown)) return s;
    state.pidStrobePending = true;
    return QV_NO_ERROR;
}

QV_STATUS writeOscillator(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session, int64_t v) {
    if (ep->value.size() < 4) return QV_BUFFER_TOO_SMALL;
    // The caller has already limited v.
    const uint32_t word = uint32_t(v);
    const bool changed = word != storedWord(*ep);
    const uint32_t n = demodOf(*ep);
    DeviceState& state = stateOf(device);
    if (changed) {
        storeWord(*ep, word);
        auto& oscSelect = familyDataOf(state).shared.demodOscSelect;
        // This is set before applySinc, which reads it to find the oscillator to move.
        if (n < oscSelect.size()) oscSelect[n] = int32_t(word);
        if (QV_STATUS s = applySinc(device, n)) return s;
    }
    // The mark is made even when the word is unchanged.
    if (QV_STATUS s = DeviceStateEPNodesMarkWrite(state.epNodes, ep->epId)) return s;
    return replyInteger(device, *ep, seq, session, writeReplyFlags(changed), int64_t(word));
}

QV_STATUS writeHarmonic(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session, int64_t v) {
    if (v <= 0) v = 1;
    // Above 1023 the word is capped at 0x1FFFF instead of being shifted past 17 bits. Harmonic 3
    // gives 3 << 7 = 384.
    const uint32_t word = v > kHarmonicMax ? kHarmonicWordMax : uint32_t(v) << kHarmonicShift;
    return StoreWordReplyInteger(device, ep, seq, session, word, harmonicOf);
}

}  // namespace

// With 2 signal inputs, 2 auxiliary inputs and 1 digital-I/O instance, the count is 2 + 2 * 3 = 8.
int64_t DemodInputCount(const DeviceState& state) {
    return int64_t(familyDataOf(state).shared.signalInputCount) +
           2 * (int64_t(familyDataOf(state).shared.auxInputCount) + int64_t(familyDataOf(state).shared.dioCount));
}

QV_STATUS DemodSetInput(DeviceAccess& device, uint32_t n, uint32_t word) {
    // The scale factors are taken before the input changes so that AuxOutsRefreshScale can compare
    // old and new.
    const AuxOutScaleSnapshot before = AuxOutsScaleFactors(device);
    DeviceState& state = stateOf(device);
    auto& inputs = state.groups.demodInputIndex;
    if (n < inputs.size()) {
        const int64_t count = DemodInputCount(state);
        // With no inputs, -1 records none; otherwise the word is limited to the last input.
        inputs[n] = count <= 0 ? -1 : int32_t(std::min<int64_t>(word, count - 1));
    }
    return AuxOutsRefreshScale(device, before);
}

QV_STATUS DemodADCSelectReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    return replyInteger(device, *ep, seq, session, VALUE_FLAG_REPLY_ONLY,
                        shownInput(storedWord(*ep), DemodInputCount(stateOf(device))));
}

QV_STATUS DemodADCSelectWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                    double, int64_t integer) {
    const int64_t count = DemodInputCount(stateOf(device));
    const uint32_t word = uint32_t(limitIndex(integer, count));
    return writeInput(device, ep, seq, session, word, shownInput(word, count));
}

QV_STATUS DemodADCSelectUpdateData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length) {
    return updateInput(device, ep, data, length, false);
}

QV_STATUS DemodADCSelectReadDataV1(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    return replyInteger(device, *ep, seq, session, VALUE_FLAG_REPLY_ONLY, fixedAssignment(demodOf(*ep)));
}

QV_STATUS DemodADCSelectWriteNumberV1(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                      double, int64_t) {
    const uint32_t word = fixedAssignment(demodOf(*ep));
    return writeInput(device, ep, seq, session, word, word);
}

QV_STATUS DemodADCSelectUpdateDataV1(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data,
                                     uint32_t length) {
    return updateInput(device, ep, data, length, true);
}

QV_STATUS DemodOrderReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    return ReplyWordAsInteger(device, ep, seq, session, orderOf);
}

QV_STATUS DemodOrderWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session, double,
                                int64_t integer) {
    const int64_t order = std::clamp<int64_t>(integer, 1, kOrderMax);
    return StoreWordReplyInteger(device, ep, seq, session, uint32_t(order - 1), orderOf);
}

QV_STATUS DemodOrderUpdateData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length) {
    return PushNewWordAsInteger(device, ep, data, length, orderOf);
}

QV_STATUS DemodOscSelectWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                    double, int64_t integer) {
    const int64_t count = familyDataOf(stateOf(device)).shared.oscillatorCount;
    return writeOscillator(device, ep, seq, session, limitIndex(integer, count));
}

QV_STATUS DemodOscSelectWriteNumberV1(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                      double, int64_t integer) {
    int64_t v = std::clamp<int64_t>(integer, 0, 1);
    const uint32_t n = demodOf(*ep);
    // This replaces the clamped value, so demodulators 6 and 7 ignore the client.
    if (n == 6 || n == 7) v = fixedAssignment(n);
    return writeOscillator(device, ep, seq, session, v);
}

QV_STATUS DemodOscSelectWriteNumberFixed(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                         double, int64_t) {
    return writeOscillator(device, ep, seq, session, demodOf(*ep));
}

QV_STATUS DemodOscSelectUpdateData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length) {
    uint32_t word = 0;
    bool changed = false;
    if (QV_STATUS s = ReceiveWord(*ep, data, length, word, changed)) return s;
    if (!changed) return QV_NO_ERROR;
    const uint32_t n = demodOf(*ep);
    auto& select = familyDataOf(stateOf(device)).shared.demodOscSelect;
    // The mirror is set before applySinc for the same reason as in writeOscillator.
    if (n < select.size()) select[n] = int32_t(word);
    if (QV_STATUS s = applySinc(device, n)) return s;
    return pushInteger(device, ep->epId, int64_t(word));
}

QV_STATUS DemodHarmonicReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    return ReplyWordAsInteger(device, ep, seq, session, harmonicOf);
}

QV_STATUS DemodHarmonicWideWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                       double, int64_t integer) {
    return writeHarmonic(device, ep, seq, session, integer);
}

QV_STATUS DemodHarmonicWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session, double,
                                   int64_t integer) {
    return writeHarmonic(device, ep, seq, session, std::clamp<int64_t>(integer, 1, kNarrowHarmonicMax));
}

QV_STATUS DemodHarmonicUpdateData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length) {
    return PushNewWordAsInteger(device, ep, data, length, harmonicOf);
}

double DemodPhaseDegrees(uint32_t word) {
    const double degrees = double(word) / kPhaseStepsPerDegree;
    // Word 12582911 gives about 270 degrees, shown as about -90.
    return degrees > kHalfTurn ? degrees - kFullTurn : degrees;
}

uint32_t DemodPhaseWord(double degrees) {
    // Subtracting whole turns keeps p within one turn. -90 gives turns 0 and p -90, which is then
    // shifted to 270. 540 gives turns 1 and p 180.
    const double turns = std::trunc(degrees / kFullTurn);
    double p = degrees - turns * kFullTurn;
    // Beyond 2^53 degrees the subtraction above loses the fraction of a turn.
    if (!(p > -kFullTurn && p < kFullTurn)) p = std::fmod(degrees, kFullTurn);
    if (p < 0.0) p += kFullTurn;
    // 270 * 46603.375 = 12582911.25. saturatingCast keeps the product within the uint32_t range.
    return saturatingCast<uint32_t>(p * kPhaseStepsPerDegree);
}

QV_STATUS DemodPhaseShiftReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    return ReplyWordAsDouble(device, ep, seq, session, DemodPhaseDegrees);
}

QV_STATUS DemodPhaseShiftWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                     double value, int64_t) {
    return StoreWordReplyDouble(device, ep, seq, session, DemodPhaseWord(value), DemodPhaseDegrees);
}

QV_STATUS DemodPhaseShiftUpdateData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data,
                                    uint32_t length) {
    return PushNewWordAsDouble(device, ep, data, length, DemodPhaseDegrees);
}

QV_STATUS DemodSincWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session, double,
                               int64_t integer) {
    const uint32_t on = integer != 0 ? 1 : 0;
    bool changed = false;
    if (QV_STATUS s = storeWordAndMark(device, *ep, on, changed)) return s;
    const uint32_t n = demodOf(*ep);
    auto& sinc = familyDataOf(stateOf(device)).signalPath.demodSincEnable;
    // The shared table only follows when the stored word changed.
    if (changed && n < sinc.size()) sinc[n] = int32_t(on);
    // The reply goes out before the oscillator is moved, and turning sinc off leaves the
    // oscillator where it is.
    if (QV_STATUS s = replyInteger(device, *ep, seq, session, writeReplyFlags(changed), on)) return s;
    return changed && on ? applySinc(device, n) : QV_NO_ERROR;
}

QV_STATUS DemodSincUpdateData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length) {
    uint32_t word = 0;
    bool changed = false;
    if (QV_STATUS s = ReceiveWord(*ep, data, length, word, changed)) return s;
    if (!changed) return QV_NO_ERROR;
    const uint32_t n = demodOf(*ep);
    auto& sinc = familyDataOf(stateOf(device)).signalPath.demodSincEnable;
    // Reported words are reduced to 0 or 1 for both the table and the push.
    if (n < sinc.size()) sinc[n] = word != 0 ? 1 : 0;
    if (QV_STATUS s = pushInteger(device, ep->epId, word != 0 ? 1 : 0)) return s;
    return word != 0 ? applySinc(device, n) : QV_NO_ERROR;
}

}  // namespace tarnix
