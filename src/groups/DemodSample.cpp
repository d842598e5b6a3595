/*
 * Turns each demodulator sample packet from the instrument into a DataDemodSample, writes it to
 * the demodulator's stream buffer and keeps it as the endpoint's latest value. It then hands the
 * sample to the modulator that owns the demodulator. Once that modulator's set is complete,
 * combine derives one modulation sample from it. Every packet first goes through the shared
 * DemodSampleLoss, which notes its time before any sample is dropped, so gaps in sample times are
 * still tracked. The rate-write and status-block entry points feed the same loss tracker.
 */
#include "groups/DemodSample.h"

#include "platform/endian/ByteOrder.h"
#include "core/DataTypes.h"
#include "core/Logging.h"
#include "core/ValueRecord.h"
#include "core/fifo/BufferFifo.h"
#include "engine/DeviceState.h"
#include "groups/Mods.h"
#include "groups/data/GroupFamilyData.h"

#include <cmath>
#include <cstring>

namespace tarnix {

namespace {

// Offsets of the packet.
constexpr uint32_t kPacketTime = 0;
// The packet's time field is 48 bits: a 32-bit low word at 0 and a 16-bit high word at 4, which
// get48 and convert both read.
constexpr uint32_t kPacketHarmonic = 6;
constexpr uint32_t kPacketX = 8;
constexpr uint32_t kPacketY = 16;
constexpr uint32_t kPacketFrequency = 24;
constexpr uint32_t kPacketPhase = 30;
constexpr uint32_t kPacketDio = 32;
constexpr uint32_t kPacketAux0 = 36;
constexpr uint32_t kPacketAux1 = 38;

// Offsets of a DataDemodSample; bytes 44-47 are reserved and written as zeros
// (the block reserved in a stream buffer holds what was there before).
constexpr uint32_t kSampleTime = 0;
constexpr uint32_t kSampleX = 8;
constexpr uint32_t kSampleY = 16;
constexpr uint32_t kSampleFrequency = 24;
constexpr uint32_t kSamplePhase = 32;
constexpr uint32_t kSampleDio = 40;
constexpr uint32_t kSampleReserved = 44;
constexpr uint32_t kSampleAux0 = 48;
constexpr uint32_t kSampleAux1 = 56;
// Every block reserved in a stream buffer, and every copy between sample buffers, uses this size.
constexpr uint32_t kSampleBytes = uint32_t(kDemodSampleSize);

constexpr double kFullScaleVolts = 2.245614035087719;     // 128 / 57
constexpr double kTwoPowMinus63 = 1.0842021724855044e-19;
constexpr double kClockBase = 210000000.0;
constexpr double kTwoPowMinus48 = 3.552713678800501e-15;
constexpr double kRadiansPerPhaseStep = 9.587526218325454e-05;  // 2 pi / 65535
constexpr double kVoltsPerAuxStep = 0.00030518043793392844;     // 20 / 65535
// A harmonic word of kHarmonicOne or less counts as harmonic 1; larger words are read as a
// multiple of it, shifted right by kHarmonicShift.
constexpr uint32_t kHarmonicOne = 0x80;
constexpr int kHarmonicShift = 7;

// Demodulator indices at or above this are rejected by DemodSampleUpdateData.
constexpr std::size_t kMaxDemods = 32;
// Demodulators 3k, 3k+1 and 3k+2 belong to modulator k, in the order carrier, first sideband,
// second sideband of kSlots.
constexpr uint32_t kModulatorDemods = 3;

// Reads the 48-bit little-endian value at p into the low 48 bits of the result.
uint64_t get48(const uint8_t* p) { return uint64_t(le::get32(p)) | (uint64_t(le::get16(p + 4)) << 32); }

// The gain of demodulator d's input; 0 when its samples are to be dropped.
double inputGain(const DeviceState& state, std::size_t d) {
    // A negative index means no input is selected, so the sample is dropped.
    const int32_t input = state.groups.demodInputIndex[d];
    if (input < 0) return 0.0;
    const uint64_t i = uint64_t(input);
    const SharedGroupData& shared = familyDataOf(state).shared;
    const uint64_t signalInputs = shared.signalInputCount;
    // Signal inputs take their gain from auxOutDerived. A missing, zero, negative or NaN entry
    // gives 0 and drops the sample.
    if (i < signalInputs) {
        const auto& gains = state.groups.auxOutDerived;
        const double g = i < gains.size() ? gains[i] : 0.0;
        return g > 0.0 ? g : 0.0;  // also NaN
    }
    // Aux inputs and DIO count twice each. For example, 2 signal inputs, 2 aux inputs and 2 DIO
    // give 10 indices, so indices 2 to 9 have gain 1 and 10 or more drop the sample.
    const uint64_t inputs = signalInputs + 2 * (uint64_t(shared.auxInputCount) + shared.dioCount);
    return i < inputs ? 1.0 : 0.0;
}

// Precondition: gain is nonzero, which DemodSampleUpdateData checks before calling this.
void convert(uint8_t* out, const uint8_t* packet, double gain, Timestamp48Extender& extender) {
    const double scale = kFullScaleVolts / gain;
    const uint32_t harmonicWord = le::get16(packet + kPacketHarmonic);
    // For example, a word of 0x180 is 384, and shifted right by 7 it gives harmonic 3, which
    // multiplies the frequency. A word of 0x80 gives harmonic 1.
    const double harmonic = harmonicWord > kHarmonicOne ? double(harmonicWord >> kHarmonicShift) : 1.0;
    le::put64(out + kSampleTime, extender.extend(le::get32(packet + kPacketTime), le::get16(packet + kPacketTime + 4)));
    // X and Y are signed 64-bit values, scaled by kTwoPowMinus63 and by full scale over the input
    // gain, so a larger gain gives smaller volts.
    le::putDouble(out + kSampleX, double(int64_t(le::get64(packet + kPacketX))) * scale * kTwoPowMinus63);
    le::putDouble(out + kSampleY, double(int64_t(le::get64(packet + kPacketY))) * scale * kTwoPowMinus63);
    le::putDouble(out + kSampleFrequency,
                  double(get48(packet + kPacketFrequency)) * kClockBase * kTwoPowMinus48 * harmonic);
    // Phase is read as an unsigned 16-bit count, while the aux inputs below are read as signed
    // 16-bit counts.
    le::putDouble(out + kSamplePhase, double(le::get16(packet + kPacketPhase)) * kRadiansPerPhaseStep);
    le::put32(out + kSampleDio, le::get32(packet + kPacketDio));
    le::put32(out + kSampleReserved, 0);
    le::putDouble(out + kSampleAux0, double(int16_t(le::get16(packet + kPacketAux0))) * kVoltsPerAuxStep);
    le::putDouble(out + kSampleAux1, double(int16_t(le::get16(packet + kPacketAux1))) * kVoltsPerAuxStep);
}

double magnitude(const uint8_t* sample) {
    const double x = le::getDouble(sample + kSampleX);
    const double y = le::getDouble(sample + kSampleY);
    return std::sqrt(x * x + y * y);
}

// The slot of a demodulator in its modulator's sample set.
struct Slot {
    uint32_t sample;
    uint32_t flag;
};
// Indexed by a demodulator's position j within its modulator. For each slot it gives where that
// sample is stored in the set and where its arrival flag is.
constexpr Slot kSlots[kModulatorDemods] = {
    {ModSampleLayout::kCarrier, ModSampleLayout::kCarrierFlag},
    {ModSampleLayout::kFirstSideband, ModSampleLayout::kFirstSidebandFlag},
    {ModSampleLayout::kSecondSideband, ModSampleLayout::kSecondSidebandFlag},
};

// set is the modulator's value buffer laid out as ModSampleLayout, and latest is the sample that
// completed it, which supplies time, DIO and aux.
void combine(uint8_t* out, const uint8_t* set, const uint8_t* latest, const ModModeRow& row) {
    const uint8_t* carrier = set + ModSampleLayout::kCarrier;
    const uint8_t* first = set + ModSampleLayout::kFirstSideband;
    const uint8_t* second = set + ModSampleLayout::kSecondSideband;
    const double ac = magnitude(carrier);
    const double a1 = magnitude(first);
    const double a2 = magnitude(second);
    // Sideband 0 uses both sidebands. Any other value uses the first sideband only.
    const bool both = row.sideband == 0;
    double x = 0.0;
    double sidebands = 0.0;
    // Amplitude mode gives the sideband-to-carrier ratio. For example, sidebands of 0.1 each with
    // carrier 1 give 0.2. The other mode converts half that ratio to a modulation index and scales
    // it by the first sideband's frequency, doubling a lone first sideband.
    if (row.sampleKind == MOD_SAMPLE_AMPLITUDE) {
        sidebands = both ? a1 + a2 : a1;
        x = sidebands / ac;
    } else {
        sidebands = both ? a1 + a2 : 2 * a1;
        x = ModIndexOfRatio(sidebands / (2 * ac)) * le::getDouble(first + kSampleFrequency);
    }
    le::put64(out + kSampleTime, le::get64(latest + kSampleTime));
    le::putDouble(out + kSampleX, x);
    le::putDouble(out + kSampleY, sidebands);
    // Frequency and phase are the two adjacent doubles at offsets 24 and 32.
    std::memcpy(out + kSampleFrequency, first + kSampleFrequency, 16);  // frequency and phase
    le::put32(out + kSampleDio, le::get32(latest + kSampleDio));
    le::put32(out + kSampleReserved, 0);
    std::memcpy(out + kSampleAux0, latest + kSampleAux0, 16);  // both aux inputs
}

// Hands demodulator d's new sample to its modulator; a complete set becomes
// one modulation sample.
QV_STATUS feedModulator(DeviceState& state, std::size_t d, const uint8_t* sample) {
    // For example, demodulator 7 gives k = 2 and j = 1, the first sideband of modulator 2.
    const std::size_t k = d / kModulatorDemods;
    const std::size_t j = d - k * kModulatorDemods;
    const auto& modes = familyDataOf(state).signalPath.modMode;
    const auto& ids = familyDataOf(state).signalPath.modSampleEpId;
    if (k >= modes.size() || k >= ids.size()) return QV_NO_ERROR;
    // Any demodulator without an active modulator endpoint returns success, so its own stream is
    // unaffected.
    if (ModModeRowOf(modes[k]).sampleKind == MOD_SAMPLE_NONE || ids[k] < 0) return QV_NO_ERROR;
    const EPNodePtr mod = DeviceStateEPNodesFind(state.epNodes, ids[k]);
    if (!mod || mod->instance < 0 || std::size_t(mod->instance) >= modes.size()) return QV_NO_ERROR;
    const ModModeRow& row = ModModeRowOf(modes[std::size_t(mod->instance)]);
    if (row.sampleKind == MOD_SAMPLE_NONE || mod->value.size() < ModSampleLayout::kSize) return QV_NO_ERROR;

    uint8_t* set = mod->value.data();
    std::memcpy(set + kSlots[j].sample, sample, kSampleBytes);
    le::put32(set + kSlots[j].flag, 1);
    const bool carrier = le::get32(set + ModSampleLayout::kCarrierFlag) != 0;
    const bool first = le::get32(set + ModSampleLayout::kFirstSidebandFlag) != 0;
    const bool second = le::get32(set + ModSampleLayout::kSecondSidebandFlag) != 0;
    // Amplitude mode needs only the carrier and the first sideband; the other mode also waits for
    // the second sideband.
    const bool complete = carrier && first && (second || row.sampleKind == MOD_SAMPLE_AMPLITUDE);
    if (!complete || !mod->stream) return QV_NO_ERROR;

    // A full modulator stream loses only the derived sample: the flags stay, so
    // the next sample of the set tries again, and the rest of the message
    // still reaches its demodulators.
    FifoWriter block(*mod->stream, kSampleBytes);
    if (!block) return QV_NO_ERROR;
    combine(block.data(), set, sample, row);
    // The flags are cleared only once the block is reserved, so a set is combined once per
    // completion.
    for (const Slot& slot : kSlots) le::put32(set + slot.flag, 0);
    // The carrier slot then holds the combined sample, which DemodSampleReadData returns for
    // MODS/k/SAMPLE.
    std::memcpy(set + ModSampleLayout::kCarrier, block.data(), kSampleBytes);
    block.commitAll();
    return QV_NO_ERROR;
}

// reportDue is checked first so that the report line is built only when one can be logged.
void logLoss(DeviceAccess& device, DeviceState& state, DemodSampleLoss& loss) {
    if (!loss.reportDue(state.currentTime)) return;
    const std::string line = loss.report(device.serial(), state.currentTime);
    if (!line.empty()) QVLOG(logging::warning) << line;
}

}  // namespace

void DemodSampleLossStatus(DeviceAccess& device, bool lost) {
    DeviceState& state = stateOf(device);
    DemodSampleLoss& loss = familyDataOf(state).signalPath.demodSampleLoss;
    // The status block's time is taken from the status time extender, which has already seen the
    // block's TIME.
    loss.status(lost, state.statusTimeExtender.last);
    logLoss(device, state, loss);
}

void DemodSampleRateWritten(DeviceAccess& device, std::size_t demod, uint32_t divider) {
    familyDataOf(stateOf(device)).signalPath.demodSampleLoss.rateWritten(demod, divider);
}

QV_STATUS DemodSampleUpdateData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length) {
    if (!ep->stream) return QV_VALUE_NOT_FOUND;
    // Samples arrive on two slots, 2n and 2n+1, which both map to demodulator n; for example,
    // instance 5 gives demodulator 2. A negative instance maps to kMaxDemods and is rejected.
    const std::size_t d = std::size_t(ep->instance < 0 ? kMaxDemods : std::size_t(ep->instance) / 2);
    if (d >= kMaxDemods) return QV_BUFFER_TOO_SMALL;
    if (!data || length < kDemodSamplePacketBytes) return QV_BUFFER_TOO_SMALL;
    DeviceState& state = stateOf(device);
    // Every sample that arrives counts here, also one dropped below: a gap in
    // the times is what the instrument lost, not the host.
    DemodSampleLoss& loss = familyDataOf(state).signalPath.demodSampleLoss;
    loss.note(d, get48(data + kPacketTime));
    logLoss(device, state, loss);
    const double gain = inputGain(state, d);
    // A sample with no usable input gain is dropped silently after its time has been noted.
    if (gain == 0.0) return QV_NO_ERROR;

    FifoWriter block(*ep->stream, kSampleBytes);
    // A full stream buffer loses this sample, and QV_OVERFLOW goes back to the caller.
    if (!block) return QV_OVERFLOW;
    // Made here and copied into the stream buffer, never read back from it:
    // its line may still be on its way from the reader's core.
    uint8_t sample[kSampleBytes];
    convert(sample, data, gain, state.demodExtender);
    std::memcpy(block.data(), sample, kSampleBytes);
    block.commitAll();
    // The latest sample is kept in the endpoint's value for DemodSampleReadData, but only if that
    // buffer can hold a whole sample.
    if (ep->value.size() >= kSampleBytes) std::memcpy(ep->value.data(), sample, kSampleBytes);
    // The modulator's status becomes the packet's result, although the demodulator's own sample
    // has already been committed.
    return feedModulator(state, d, sample);
}

QV_STATUS DemodSampleReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    // This serves both demodulator and modulator endpoints; each keeps its latest sample at the
    // start of its value buffer.
    if (ep->value.size() < kSampleBytes) return QV_BUFFER_TOO_SMALL;
    const DataDemodSample sample = decodeDemodSample(ep->value.data());
    return ReturnParamValueDemodSample(outputOf(device), seq, session, uint32_t(ep->epId), VALUE_FLAG_REPLY_ONLY,
                                       &sample);
}

}  // namespace tarnix
