/*
 * Builds the signal-output nodes of the device and serves the read, write and update callbacks of
 * their leaves. SigOutsFeatureInit checks the output and mixer blocks, then for each output
 * makeOutput creates the ON, ADD and RANGE words and makeChannels creates the ENABLES, AMPLITUDES
 * and WAVEFORMS leaves of each mixer channel. Links join each WAVEFORMS/c to its ENABLES/c and its
 * output's RANGE, and RANGE back to every waveform, so that on boards below revision 4 a 10 V
 * range forces sine and a square wave pulls RANGE down to 1 V. A waveform has no register, so
 * writing it marks the linked enable word for writing. Range writes also queue command 14 to the
 * instrument and set pidStrobePending.
 */
#include "groups/SigOuts.h"

#include "platform/endian/ByteOrder.h"
#include "core/LogRateLimit.h"
#include "core/Logging.h"
#include "engine/DeviceState.h"
#include "engine/DeviceStateCmd.h"
#include "engine/RegisterHandlers.h"
#include "engine/SaturatingCast.h"
#include "groups/BlockChecks.h"
#include "groups/common/BooleanUpdateData.h"
#include "groups/common/CommonHandlers.h"
#include "groups/common/EndpointLinks.h"
#include "groups/common/GroupLeaf.h"
#include "groups/common/RegisterImage.h"
#include "groups/common/SharedWriteHandlers.h"
#include "groups/common/ValueReplies.h"
#include "groups/common/WordRegister.h"
#include "groups/data/GroupFamilyData.h"

#include <boost/format.hpp>

#include <algorithm>
#include <array>

namespace tarnix {

namespace LQ3 = NodeDefs::LQ3;
using SigOutNodes = LQ3::SigOuts::Instance;

namespace {

// Indexed by the range word, 0 to 3; the RANGE value list and rangeVolts both read from it.
constexpr std::array<double, 4> kRangeVolts = {0.01, 0.1, 1.0, 10.0};

}  // namespace

const std::vector<NodeValueListEntry>& SigOutNodes::On::values() {
    static const std::vector<NodeValueListEntry> table{{"Output off", 0}, {"Output on", 1}};
    return table;
}

const std::vector<NodeValueListEntry>& SigOutNodes::Add::values() {
    static const std::vector<NodeValueListEntry> table{{"Adder off", 0}, {"Adder on", 1}};
    return table;
}

const std::vector<NodeValueListEntry>& SigOutNodes::Range::values() {
    static const std::vector<NodeValueListEntry> table{{"0.01 V range", kRangeVolts[0]},
                                                       {"0.1 V range", kRangeVolts[1]},
                                                       {"1 V range", kRangeVolts[2]},
                                                       {"10 V range", kRangeVolts[3]}};
    return table;
}

const std::vector<NodeValueListEntry>& SigOutNodes::Enables::Channel::values() {
    static const std::vector<NodeValueListEntry> table{
        {"Channel off (unconditionally)", 0},
        {"Channel on (unconditionally)", 1},
        {"Channel off (will be turned off on next change of sign from negative to positive)", 2},
        {"Channel on (will be turned on on next change of sign from negative to positive)", 3}};
    return table;
}

const std::vector<NodeValueListEntry>& SigOutNodes::Waveforms::Channel::values() {
    static const std::vector<NodeValueListEntry> table{{"Sine", 0}, {"Square", 1}};
    return table;
}

namespace {

constexpr uint32_t kWordBytes = 4;
constexpr int32_t kOnOffset = 0;
constexpr int32_t kAddOffset = 4;
constexpr int32_t kRangeOffset = 8;
constexpr uint32_t kAmplitudeOffset = 4;  // within a channel slot
// With 8-byte channel slots this caps the mixer at 64 / 8 = 8 channels, the size of the link
// arrays below.
constexpr uint32_t kLargestMixerBytes = 64;
// The low two bits of the enable word are the channel mode, 0 to 3, as in the ENABLES/c value
// list.
constexpr uint32_t kModeMask = 3;
constexpr uint32_t kWaveformBit = 2;
constexpr uint32_t kSquare = 1;
constexpr int32_t kFullAmplitude = 131071;  // 0x1FFFF = 1.0
constexpr double kAmplitudePerUnit = 7.629452739355006e-06;  // 1 / 131071
// WAVEFORMS/c links: the channel's ENABLES/c, then the output's RANGE.
constexpr std::size_t kEnableLink = 0;
constexpr std::size_t kRangeLink = 1;

// Boards below revision 4 cannot give a square wave in the 10 V range; every coupling of waveform
// and range depends on this test.
bool squareLimitedTo1V(const DeviceState& state) { return state.hwInfo.revision < sigout::kSquareIn10VRevision; }

// An index above 3 read from the instrument answers as 10 V, e.g. word 5 → index 3 → 10.0.
double rangeVolts(uint32_t index) { return kRangeVolts[std::min<uint32_t>(index, sigout::kRange10V)]; }

// Picks the smallest range that covers the value: 0.5 → 2 (1 V), 1.0 → 2, 1.01 → 3 (10 V), and any
// negative value → 0.
uint32_t rangeIndexOf(double volts) {
    if (volts > 1.0) return 3;
    if (volts > 0.1) return 2;
    if (volts > 0.01) return 1;
    return 0;  // also for a value that is not a number
}

// The word is read as signed, so 0xFFFE0001 (-131071) gives -1.0 and 131071 gives 1.0.
double amplitudeOf(uint32_t word) { return int32_t(word) * kAmplitudePerUnit; }

// The mixer channels of every output, from the demodulators' feature version:
// the old layouts had them only on channels 6 and 7; version 3 gives each
// demodulator its channel.
void mixerChannels(const DeviceState& state, uint32_t channels, int32_t& first, int32_t& last) {
    // Version 1 or lower gives channels 6 and 7 only; version 3 gives 0 up to demodulatorCount -
    // 1; every other version gives 0 up to channels - 1. makeChannels still stops at the mixer's
    // channel count, so with version 1 and 4 channels nothing is made.
    const uint16_t version = familyDataOf(state).signalPath.demodsVersion;
    first = 0;
    last = int32_t(channels) - 1;
    if (version <= 1) {
        first = 6;
        last = 7;
    } else if (version == 3) {
        last = int32_t(familyDataOf(state).shared.demodulatorCount) - 1;
    }
}

// The RANGE endpoint that a waveform channel is linked to, when it exists.
EPNodePtr linkedRange(DeviceAccess& device, const DeviceStateEPNode& waveform) {
    return LinkedEndpoint(device, waveform, kRangeLink);
}

// Where the square wave and the 10 V range exclude each other, a write of
// RANGE to 10 V turns every waveform of the output to sine, and a write of a
// square WAVEFORMS/c brings RANGE down to 1 V.
void rangeAlsoChanges(const DeviceState& state, const DeviceStateEPNode& range, std::vector<int32_t>& endpointIds) {
    // The range's eight links are the waveform ids per channel, -1 where no channel was made.
    if (!squareLimitedTo1V(state)) return;
    for (std::size_t c = 0; c < sigout::kMaxChannels; ++c) endpointIds.push_back(LinkedEndpointId(range, c));
}

void waveformAlsoChanges(const DeviceState& state, const DeviceStateEPNode& waveform,
                         std::vector<int32_t>& endpointIds) {
    // Link 1 of a waveform is its output's RANGE, set in makeChannels.
    if (squareLimitedTo1V(state)) endpointIds.push_back(LinkedEndpointId(waveform, kRangeLink));
}

template <class T>
EPNodePtr makeWord(DeviceAccess& device, DeviceStateNodeGroup* group, const TreeNode::Ptr& parent,
                   int32_t registerSize, const Feature* item, uint32_t output, uint32_t offset, uint32_t initialWord,
                   int32_t nameIndex) {
    EPNodePtr ep = CreateLeaf<T>(device, group, parent, kWordBytes, registerSize, item, int32_t(output),
                                 int32_t(offset), nameIndex);
    // The initial word is stored before the endpoint is requested, so a read before any device
    // update answers this value.
    storeWord(*ep, initialWord);
    return ep;
}

// outputs holds ON, ADD and RANGE at offsets 0, 4 and 8 of each instance; channels is the usable
// mixer stride divided by the 8-byte slot.
struct OutputBlocks {
    const Feature* outputs;
    const Feature* mixer;
    uint32_t channels;
};

// The ENABLES, AMPLITUDES and WAVEFORMS of one output, linked to each other and
// to its RANGE.
QV_STATUS makeChannels(DeviceAccess& device, DeviceStateNodeGroup* group, const TreeNode::Ptr& output,
                       const OutputBlocks& blocks, uint32_t n, const EPNodePtr& range) {
    DeviceState& state = stateOf(device);
    int32_t first = 0;
    int32_t last = 0;
    mixerChannels(state, blocks.channels, first, last);
    // Every output stores the same span here, since it depends only on the demodulator version and
    // count.
    familyDataOf(state).frontEnd.mixerChannelFirst = first;
    familyDataOf(state).frontEnd.mixerChannelLast = last;
    // Compared as unsigned: a last channel of -1 sets no bound of its own.
    auto made = [&](uint32_t c) { return c <= uint32_t(last) && c < blocks.channels; };

    std::array<int32_t, sigout::kMaxChannels> enableIds;
    std::array<int32_t, sigout::kMaxChannels> waveformIds;
    // -1 marks a channel that was not made; the same -1 ends up in the range's links for that
    // channel.
    enableIds.fill(-1);
    waveformIds.fill(-1);

    const TreeNode::Ptr enables = CreateChild<SigOutNodes::Enables>(output);
    for (uint32_t c = uint32_t(first); made(c); ++c) {
        EPNodePtr ep = makeWord<SigOutNodes::Enables::Channel>(device, group, enables, int32_t(kWordBytes),
                                                              blocks.mixer, n, c * sigout::kChannelSlotBytes, 0,
                                                              int32_t(c));
        BindRegisterSetting(*ep, ClampTo3ReadData, ClampTo3WriteNumber, SigOutEnableUpdateData);
        ep->writeData = SigOutEnableWriteData;
        if (QV_STATUS s = DeviceStateRequestEP(device, ep->epId)) return s;
        enableIds[c] = ep->epId;
        // Slot 0 of an enable's links is its waveform, read by SigOutEnableWriteData and
        // SigOutEnableUpdateData; it starts at -1 and the waveform loop links it again with the
        // waveform id.
        if (QV_STATUS s = LinkEndpoints(*ep, {-1})) return s;
    }

    const TreeNode::Ptr amplitudes = CreateChild<SigOutNodes::Amplitudes>(output);
    for (uint32_t c = uint32_t(first); made(c); ++c) {
        EPNodePtr ep = makeWord<SigOutNodes::Amplitudes::Channel>(
            device, group, amplitudes, int32_t(kWordBytes), blocks.mixer, n,
            c * sigout::kChannelSlotBytes + kAmplitudeOffset, uint32_t(kFullAmplitude), int32_t(c));
        BindRegisterSetting(*ep, SigOutAmplitudeReadData, SigOutAmplitudeWriteNumber, SigOutAmplitudeUpdateData);
        if (QV_STATUS s = DeviceStateRequestEP(device, ep->epId)) return s;
    }

    // A waveform has no register of its own: it is bit 2 of the channel's
    // enable word, which reaches it through ENABLES/c.
    const TreeNode::Ptr waveforms = CreateChild<SigOutNodes::Waveforms>(output);
    for (uint32_t c = uint32_t(first); made(c); ++c) {
        EPNodePtr ep = makeWord<SigOutNodes::Waveforms::Channel>(device, group, waveforms, 0, blocks.mixer, n,
                                                                c * sigout::kChannelSlotBytes, 0, int32_t(c));
        // A server setting with no update handler: its value changes only through writes and
        // through SigOutEnableUpdateData.
        BindServerSetting(*ep, SigOutWaveformReadData, SigOutWaveformWriteNumber);
        ep->alsoChanges = waveformAlsoChanges;
        waveformIds[c] = ep->epId;
        const EPNodePtr enable = DeviceStateEPNodesFind(state.epNodes, enableIds[c]);
        if (enable) {
            // Links the enable to its waveform so the enable word can carry the waveform bit.
            if (QV_STATUS s = LinkEndpoints(*enable, {ep->epId})) return s;
        }
        // Slot order must match kEnableLink (0) and kRangeLink (1).
        if (QV_STATUS s = LinkEndpoints(*ep, {enable ? enable->epId : -1, range->epId})) return s;
    }

    // The range is found again by id; if it is gone the output is left without the back links and
    // init fails with QV_VALUE_NOT_FOUND.
    const EPNodePtr found = DeviceStateEPNodesFind(state.epNodes, range->epId);
    if (!found) return QV_VALUE_NOT_FOUND;
    const std::array<int32_t, sigout::kMaxChannels>& w = waveformIds;
    // Channel c of the range's links is waveform c; SigOutForceSine and rangeAlsoChanges walk
    // these eight slots.
    return LinkEndpoints(*found, {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]});
}

QV_STATUS makeOutput(DeviceAccess& device, DeviceStateNodeGroup* group, const TreeNode::Ptr& root,
                     const OutputBlocks& blocks, uint32_t n) {
    const TreeNode::Ptr output = CreateChild<SigOutNodes>(root);

    EPNodePtr on = makeWord<SigOutNodes::On>(device, group, output, int32_t(kWordBytes), blocks.outputs, n,
                                             kOnOffset, 0, -1);
    BindRegisterSetting(*on, BooleanReadData, BooleanWriteNumber, BooleanUpdateData);
    if (QV_STATUS s = DeviceStateRequestEP(device, on->epId)) return s;

    EPNodePtr add = makeWord<SigOutNodes::Add>(device, group, output, int32_t(kWordBytes), blocks.outputs, n,
                                               kAddOffset, 0, -1);
    BindRegisterSetting(*add, BooleanReadData, BooleanWriteNumber, BooleanUpdateData);
    if (QV_STATUS s = DeviceStateRequestEP(device, add->epId)) return s;

    // RANGE starts at index 2, 1 V, matching the node's default.
    EPNodePtr range = makeWord<SigOutNodes::Range>(device, group, output, int32_t(kWordBytes), blocks.outputs, n,
                                                   kRangeOffset, sigout::kRange1V, -1);
    BindRegisterSetting(*range, SigOutRangeReadData, SigOutRangeWriteNumber, SigOutRangeUpdateData);
    range->alsoChanges = rangeAlsoChanges;
    if (QV_STATUS s = DeviceStateRequestEP(device, range->epId)) return s;

    return makeChannels(device, group, output, blocks, n, range);
}

}  // namespace

QV_STATUS SigOutsFeatureInit(DeviceAccess& device, DeviceStateNodeGroup* group, const TreeNode::Ptr& groupNode,
                             uint16_t, const std::vector<Feature*>& items, int count) {
    if (QV_STATUS s = GroupCheckBlocks(items, count, 2, RepsRelation::Equal)) return s;
    const uint32_t outputs = items[0]->count;
    // Rounds the mixer stride down to whole 8-byte slots, e.g. stride 60 → 56 → 7 channels.
    const uint32_t mixerBytes = items[1]->stride & ~(sigout::kChannelSlotBytes - 1);
    // More than 2 outputs or more than 64 mixer bytes would overrun the fixed link arrays, so init
    // stops before creating anything.
    if (outputs > sigout::kMaxOutputs || mixerBytes > kLargestMixerBytes) return QV_BUFFER_TOO_SMALL;
    const OutputBlocks blocks{items[0], items[1], mixerBytes / sigout::kChannelSlotBytes};
    for (uint32_t n = 0; n < outputs; ++n)
        if (QV_STATUS s = makeOutput(device, group, groupNode, blocks, n)) return s;
    return QV_NO_ERROR;
}

QV_STATUS SigOutsFeatureLink(DeviceAccess&, const TreeNode::Ptr&, const std::vector<int>&, int) { return QV_NO_ERROR; }

QV_STATUS SigOutRangeReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    return replyDouble(device, *ep, seq, session, VALUE_FLAG_REPLY_ONLY, rangeVolts(storedWord(*ep)));
}

QV_STATUS SigOutRangeWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                 double value, int64_t) {
    // Any value maps to one of the four ranges, so the reply carries the range actually taken, not
    // the requested volts.
    const uint32_t index = rangeIndexOf(value);
    bool changed = false;
    if (QV_STATUS s = storeWordAndMark(device, *ep, index, changed)) return s;
    // The instrument hears of every range write, changed or not.
    uint8_t payload[kWordBytes];
    le::put32(payload, index);
    // An instrument without a mailbox, or whose mailbox queue is full (its CPU
    // never reported itself running), still gets the register: the write goes
    // on and the client gets its reply.
    if (QV_STATUS s = DeviceStateCmdRequest(device, nullptr, RangeUpdateTimeout, nullptr, sigout::kRangeCommand,
                                            uint32_t(ep->instance), payload, sizeof payload))
        QVLOG_LIMITED(logging::warning) << boost::format(
                                       "The range of signal output %d was not announced to the instrument "
                                       "(command %u not queued, status 0x%04x).") %
                                       ep->instance % sigout::kRangeCommand % s.code();
    DeviceState& state = stateOf(device);
    // Set on every range write, changed or not.
    state.pidStrobePending = true;
    // Only a change to 10 V forces sine; rewriting the same 10 V leaves the waveforms as they are.
    if (index == sigout::kRange10V && changed && squareLimitedTo1V(state)) {
        if (QV_STATUS s = SigOutForceSine(device, ep)) return s;
    }
    return replyDouble(device, *ep, seq, session, writeReplyFlags(changed), rangeVolts(index));
}

QV_STATUS SigOutRangeUpdateData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length) {
    uint32_t word = 0;
    bool changed = false;
    if (QV_STATUS s = ReceiveWord(*ep, data, length, word, changed)) return s;
    if (!changed) return QV_NO_ERROR;
    // A range above 1 V reported by the device on an old board also forces every waveform to sine
    // before the new range is pushed.
    if (word > sigout::kRange1V && squareLimitedTo1V(stateOf(device))) {
        if (QV_STATUS s = SigOutForceSine(device, ep)) return s;
    }
    if (QV_STATUS s = pushDouble(device, ep->epId, rangeVolts(word))) return s;
    stateOf(device).pidStrobePending = true;
    return QV_NO_ERROR;
}

void RangeUpdateTimeout(DeviceAccess&, const std::shared_ptr<void>&) {
    QVLOG_LIMITED(logging::error) << "RangeUpdateTimeout.";
}

// Each waveform is written as if by a client with the unsolicited tags; writing sine cannot
// trigger SigOutLimitRangeForSquare, so this does not call back into the range.
QV_STATUS SigOutForceSine(DeviceAccess& device, const EPNodePtr& range) {
    for (std::size_t c = 0; c < sigout::kMaxChannels; ++c) {
        const EPNodePtr waveform = LinkedEndpoint(device, *range, c);
        if (!waveform) continue;
        if (QV_STATUS s = SigOutWaveformWriteNumber(device, waveform, kUnsolicitedSequenceTag, kUnsolicitedSessionTag,
                                                    0.0, 0))
            return s;
    }
    return QV_NO_ERROR;
}

QV_STATUS SigOutLimitRangeForSquare(DeviceAccess& device, const EPNodePtr& range) {
    // Only a 10 V range is lowered; the write goes through SigOutRangeWriteNumber, so it is also
    // announced as command 14, and since 1 V is not 10 V it forces no sine.
    if (storedWord(*range) <= sigout::kRange1V) return QV_NO_ERROR;
    return SigOutRangeWriteNumber(device, range, kUnsolicitedSequenceTag, kUnsolicitedSessionTag,
                                  kRangeVolts[sigout::kRange1V], 1);
}

QV_STATUS SigOutEnableWriteData(DeviceAccess& device, const EPNodePtr& ep, uint32_t address) {
    // Address 0 queues nothing and still reports success.
    if (address == 0) return QV_NO_ERROR;
    // A channel without its waveform leaf is written as sine.
    const EPNodePtr waveform = LinkedEndpoint(device, *ep, 0);
    // Example: mode 3 with a square waveform gives (1 << 2) | 3 = 7 as the enable word.
    const uint32_t waveBit = waveform ? (storedWord(*waveform) & 1u) << kWaveformBit : 0;
    queueRegisterWord(device, address, waveBit | (storedWord(*ep) & kModeMask));
    return QV_NO_ERROR;
}

QV_STATUS SigOutEnableUpdateData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length) {
    // Unlike ReceiveWord, this splits one device word into two leaves: word 7 gives mode 3 and
    // shape 1, each pushed only if it changed.
    if (!data || length < kWordBytes || ep->value.size() < kWordBytes) return QV_BUFFER_TOO_SMALL;
    const uint32_t word = le::get32(data);
    const uint32_t mode = word & kModeMask;
    if (mode != storedWord(*ep)) {
        storeWord(*ep, mode);
        if (QV_STATUS s = pushInteger(device, ep->epId, mode)) return s;
    }
    const uint32_t shape = (word >> kWaveformBit) & 1u;
    const EPNodePtr waveform = LinkedEndpoint(device, *ep, 0);
    if (!waveform || storedWord(*waveform) == shape) return QV_NO_ERROR;
    storeWord(*waveform, shape);
    // A square wave reported on an old board lowers a 10 V range to 1 V before the new waveform is
    // pushed.
    if (shape == kSquare && squareLimitedTo1V(stateOf(device))) {
        if (const EPNodePtr range = linkedRange(device, *waveform)) {
            if (QV_STATUS s = SigOutLimitRangeForSquare(device, range)) return s;
        }
    }
    return pushInteger(device, waveform->epId, shape);
}

QV_STATUS SigOutAmplitudeReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    return replyDouble(device, *ep, seq, session, VALUE_FLAG_REPLY_ONLY, amplitudeOf(storedWord(*ep)));
}

QV_STATUS SigOutAmplitudeWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                     double value, int64_t) {
    // Clamped to -1 … 1, then scaled by 131071; -1.0 stores 0xFFFE0001, which amplitudeOf reads
    // back as -1.0.
    const double fraction = std::clamp(value, -1.0, 1.0);
    const uint32_t word = uint32_t(saturatingCast<int32_t>(fraction * double(kFullAmplitude)));
    bool changed = false;
    if (QV_STATUS s = storeWordAndMark(device, *ep, word, changed)) return s;
    return replyDouble(device, *ep, seq, session, writeReplyFlags(changed), amplitudeOf(word));
}

QV_STATUS SigOutAmplitudeUpdateData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data,
                                    uint32_t length) {
    uint32_t word = 0;
    bool changed = false;
    if (QV_STATUS s = ReceiveWord(*ep, data, length, word, changed)) return s;
    if (!changed) return QV_NO_ERROR;
    return pushDouble(device, ep->epId, amplitudeOf(word));
}

QV_STATUS SigOutWaveformReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    // Any stored value above 1 reads as square.
    return replyInteger(device, *ep, seq, session, VALUE_FLAG_REPLY_ONLY, std::min(storedWord(*ep), kSquare));
}

QV_STATUS SigOutWaveformWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                    double, int64_t integer) {
    if (ep->value.size() < kWordBytes) return QV_BUFFER_TOO_SMALL;
    // The double argument is ignored; the integer is clamped, so 5 gives square and -2 gives sine.
    const uint32_t shape = uint32_t(std::clamp<int64_t>(integer, 0, kSquare));
    const bool changed = shape != storedWord(*ep);
    if (changed) storeWord(*ep, shape);
    // The waveform travels in the channel's enable word: that is sent again.
    const int32_t enableId = LinkedEndpointId(*ep, kEnableLink);
    // The enable is marked even when the shape did not change, so every waveform write resends the
    // enable word.
    if (enableId != -1) {
        if (QV_STATUS s = DeviceStateEPNodesMarkWrite(stateOf(device).epNodes, enableId)) return s;
    }
    // Only a change to square on an old board pulls the range down; a square already in place
    // leaves RANGE as it is.
    if (changed && shape == kSquare && squareLimitedTo1V(stateOf(device))) {
        if (const EPNodePtr range = linkedRange(device, *ep)) {
            if (QV_STATUS s = SigOutLimitRangeForSquare(device, range)) return s;
        }
    }
    return replyInteger(device, *ep, seq, session, writeReplyFlags(changed), shape);
}

}  // namespace tarnix
