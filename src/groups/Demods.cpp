/*
 * Builds the DEMODS tree. For each demodulator instance of the settings block, it makes leaves for
 * the eight settings words, the trigger and the sample stream, binds their handlers and requests
 * the words from the instrument. It also seeds shared tables that other groups read: the
 * oscillator selection of each demodulator and its sinc flag. A change of input, oscillator or
 * sinc is reported through alsoChanges so that dependent auxiliary-output scales and oscillator
 * frequencies get refreshed. Settings data that arrives at the start of a demodulator's block goes
 * to DemodSetInput.
 */
#include "groups/Demods.h"

#include "platform/endian/ByteOrder.h"
#include "core/DataTypes.h"
#include "engine/DeviceState.h"
#include "engine/RegisterHandlers.h"
#include "groups/AuxOutsScale.h"
#include "groups/BlockChecks.h"
#include "groups/DemodSample.h"
#include "groups/DemodsRate.h"
#include "groups/common/CommonHandlers.h"
#include "groups/common/EndpointLinks.h"
#include "groups/common/GroupLeaf.h"
#include "groups/common/TimeConstant.h"
#include "groups/data/GroupFamilyData.h"

#include <algorithm>

namespace tarnix {

namespace LQ3 = NodeDefs::LQ3;
using Leaf = LQ3::Demods::Instance;

// Each value list is built once, on first call, and the same table is returned afterwards. Its
// numbers are the raw values the settings words hold.
const std::vector<NodeValueListEntry>& LQ3::DemodsADCSelectValues() {
    static const std::vector<NodeValueListEntry> table{{"Signal input 0", 0}, {"Signal input 1", 1},
                                                       {"Aux Input 0", 2},    {"Aux Input 1", 3},
                                                       {"DIO 0", 4},          {"DIO 1", 5}};
    return table;
}

const std::vector<NodeValueListEntry>& LQ3::DemodsOrderValues() {
    static const std::vector<NodeValueListEntry> table{
        {"6dB/oct slope", 1},  {"12dB/oct slope", 2}, {"18dB/oct slope", 3}, {"24dB/oct slope", 4},
        {"30dB/oct slope", 5}, {"36dB/oct slope", 6}, {"42dB/oct slope", 7}, {"48dB/oct slope", 8}};
    return table;
}

const std::vector<NodeValueListEntry>& LQ3::DemodsTriggerValues() {
    // Each trigger value is its own bit, from 1 to 128, one per edge or level condition.
    static const std::vector<NodeValueListEntry> table{
        {"DIO0 rising edge", 1}, {"DIO0 falling edge", 2}, {"DIO1 rising edge", 4}, {"DIO1 falling edge", 8},
        {"DIO0 high", 16},       {"DIO0 low", 32},         {"DIO1 high", 64},       {"DIO1 low", 128}};
    return table;
}

const std::vector<NodeValueListEntry>& LQ3::DemodsSincValues() {
    static const std::vector<NodeValueListEntry> table{{"Sinc filtering disabled", 0}, {"Sinc filtering enabled", 1}};
    return table;
}

namespace {

constexpr uint32_t kWordBytes = 4;
constexpr double kInitialTimeConstant = 1.0;
// This is the harmonic word a demodulator starts with. The sample conversion reads words up to
// this value as harmonic 1.
constexpr uint32_t kHarmonicOne = 0x80;

// Offsets in a demodulator's settings block.
constexpr int32_t kADCSelectOffset = 0x00;
// The words are 4 bytes apart, so the eight settings take 32 bytes of each instance's block.
constexpr int32_t kOrderOffset = 0x04;
constexpr int32_t kTimeConstantOffset = 0x08;
constexpr int32_t kRateOffset = 0x0C;
constexpr int32_t kOscSelectOffset = 0x10;
constexpr int32_t kHarmonicOffset = 0x14;
constexpr int32_t kPhaseShiftOffset = 0x18;
constexpr int32_t kSincOffset = 0x1C;

// What one demodulator's leaves need while they are made.
struct DemodBuild {
    DeviceAccess& device;
    DeviceStateNodeGroup* group;
    TreeNode::Ptr node;
    const Feature* settings;
    int32_t n;
    uint16_t version;
};

// Before version 2, demodulators 3 to 5 and 7 are fixed to input and oscillator 1, and all others
// to 0.
uint32_t fixedAssignment(uint32_t n) { return (n >= 3 && n <= 5) || n == 7 ? 1 : 0; }

// Clamps v into the range 0 to count - 1. For example, v = 4 with count 2 gives 1.
int64_t limitIndex(int64_t v, int64_t count) { return std::min<int64_t>(std::max<int64_t>(v, 0), count - 1); }

// A settings word of the demodulator: made, bound, given its placeholder
// value and, when asked, requested from the instrument.
template <class T>
EPNodePtr settingsWord(const DemodBuild& b, int32_t offset, uint32_t initial, ReadDataFunc read,
                       WriteNumberFunc write, UpdateDataFunc update) {
    // Each word is a 4-byte leaf at its offset within instance n of the settings block. Its
    // placeholder value stays until the instrument's word arrives.
    EPNodePtr ep = CreateLeaf<T>(b.device, b.group, b.node, kWordBytes, int32_t(kWordBytes), b.settings, b.n, offset);
    BindRegisterSetting(*ep, std::move(read), std::move(write), std::move(update));
    storeWord(*ep, initial);
    return ep;
}

// The demodulator's index: the instance of its settings block.
std::size_t demodOf(const DeviceStateEPNode& ep) { return std::size_t(std::max(ep.instance, 0)); }

bool sincOn(const DeviceState& state, std::size_t demod) {
    const auto& sinc = familyDataOf(state).signalPath.demodSincEnable;
    return demod < sinc.size() && sinc[demod] != 0;
}

// OSCSELECT: while the demodulator's sinc filter is on, the oscillator it
// selects moves to a frequency the filter allows. The write decides which
// oscillator that is, so any one's frequency may change.
void oscSelectAlsoChanges(const DeviceState& state, const DeviceStateEPNode& ep, std::vector<int32_t>& endpointIds) {
    if (!sincOn(state, demodOf(ep))) return;
    const auto& freqs = familyDataOf(state).signalPath.oscFreqEpId;
    // Every oscillator frequency is listed, because the new selection is not known until the write
    // is decided.
    endpointIds.insert(endpointIds.end(), freqs.begin(), freqs.end());
}

// SINC: switching the filter on moves the oscillator the demodulator selects
// to such a frequency; a filter already on is not switched on again.
void sincAlsoChanges(const DeviceState& state, const DeviceStateEPNode& ep, std::vector<int32_t>& endpointIds) {
    const std::size_t demod = demodOf(ep);
    const auto& select = familyDataOf(state).shared.demodOscSelect;
    // Nothing is listed when the filter is already on or the demodulator has no valid selection.
    // Otherwise, only the selected oscillator's frequency is listed.
    if (sincOn(state, demod) || demod >= select.size() || select[demod] < 0) return;
    const auto& freqs = familyDataOf(state).signalPath.oscFreqEpId;
    if (std::size_t(select[demod]) < freqs.size()) endpointIds.push_back(freqs[std::size_t(select[demod])]);
}

WriteNumberFunc oscSelectWriter(uint16_t version, int32_t n) {
    // The checks run in order: version 3 demodulators above 5 get the fixed writer first, then any
    // version 2 or later gets the regular one, and older versions get V1.
    if (version == 3 && n > 5) return DemodOscSelectWriteNumberFixed;
    if (version >= 2) return DemodOscSelectWriteNumber;
    return DemodOscSelectWriteNumberV1;
}

QV_STATUS buildDemod(const DemodBuild& b, Feature* settings, const Feature* samples) {
    DeviceState& state = stateOf(b.device);
    const uint32_t n = uint32_t(b.n);
    const bool v2 = b.version >= 2;
    std::vector<int32_t> requested;

    // Version 2 and later start input n clamped to the available inputs. Older versions use the
    // fixed assignment.
    const uint32_t input = v2 ? uint32_t(limitIndex(b.n, DemodInputCount(state))) : fixedAssignment(n);
    EPNodePtr adc = v2 ? settingsWord<Leaf::ADCSelect>(b, kADCSelectOffset, input, DemodADCSelectReadData,
                                                       DemodADCSelectWriteNumber, DemodADCSelectUpdateData)
                       : settingsWord<Leaf::ADCSelect>(b, kADCSelectOffset, input, DemodADCSelectReadDataV1,
                                                       DemodADCSelectWriteNumberV1, DemodADCSelectUpdateDataV1);
    // A new input brings the gain of another input to the scales of the
    // auxiliary outputs that show this demodulator.
    adc->alsoChanges = AuxOutsEveryScale;
    requested.push_back(adc->epId);
    // The block's data handler is set again for each demodulator, so the last assignment stands.
    settings->dataFunc = DemodSettingsDataHandler;

    requested.push_back(settingsWord<Leaf::Order>(b, kOrderOffset, 0, DemodOrderReadData, DemodOrderWriteNumber,
                                                  DemodOrderUpdateData)
                            ->epId);
    requested.push_back(settingsWord<Leaf::TimeConstant>(b, kTimeConstantOffset, ToTC(kInitialTimeConstant),
                                                         DemodTimeConstantReadData, TimeConstantWriteNumber,
                                                         DemodTimeConstantUpdateData)
                            ->epId);
    EPNodePtr rate = settingsWord<Leaf::Rate>(b, kRateOffset, kDemodRateOff, DemodRateReadData, DemodRateWriteNumber,
                                              DemodRateUpdateData);
    // The trigger leaf has no register length of its own and sits at the rate word's offset. The
    // rate and trigger are linked below, so they are refreshed together.
    rate->writeData = DemodRateWriteData;
    EPNodePtr trigger = CreateLeaf<Leaf::Trigger>(b.device, b.group, b.node, kWordBytes, 0, b.settings, b.n,
                                                  kRateOffset);
    BindServerSetting(*trigger, DemodTriggerReadData, DemodTriggerWriteNumber);

    // Version 3 demodulators above 5 select their own index unclamped. Other version 2 and later
    // demodulators take n clamped to the oscillator count.
    const uint32_t osc = b.version == 3 && n > 5 ? n
                         : v2                    ? uint32_t(limitIndex(b.n, familyDataOf(state).shared.oscillatorCount))
                                                 : fixedAssignment(n);
    EPNodePtr oscLeaf = settingsWord<Leaf::OscSelect>(b, kOscSelectOffset, osc, IntegerReadData,
                                                      oscSelectWriter(b.version, b.n), DemodOscSelectUpdateData);
    oscLeaf->alsoChanges = oscSelectAlsoChanges;
    requested.push_back(oscLeaf->epId);
    auto& oscSelect = familyDataOf(state).shared.demodOscSelect;
    // The shared tables are updated only for indices within their sizes. DemodsFeatureInit warns
    // about demodulators beyond them.
    if (n < oscSelect.size()) oscSelect[n] = int32_t(osc);

    // Demodulators 6 and 7 use the narrow harmonic writer; all others use the wide one.
    const bool narrowHarmonic = n == 6 || n == 7;
    requested.push_back(settingsWord<Leaf::Harmonic>(
                            b, kHarmonicOffset, kHarmonicOne, DemodHarmonicReadData,
                            narrowHarmonic ? WriteNumberFunc(DemodHarmonicWriteNumber) : DemodHarmonicWideWriteNumber,
                            DemodHarmonicUpdateData)
                            ->epId);
    requested.push_back(settingsWord<Leaf::PhaseShift>(b, kPhaseShiftOffset, 0, DemodPhaseShiftReadData,
                                                       DemodPhaseShiftWriteNumber, DemodPhaseShiftUpdateData)
                            ->epId);
    EPNodePtr sincLeaf =
        settingsWord<Leaf::Sinc>(b, kSincOffset, 0, BooleanReadData, DemodSincWriteNumber, DemodSincUpdateData);
    sincLeaf->alsoChanges = sincAlsoChanges;
    requested.push_back(sincLeaf->epId);
    auto& sinc = familyDataOf(state).signalPath.demodSincEnable;
    if (n < sinc.size()) sinc[n] = 0;

    // Both sample slots of the demodulator feed the one stream.
    EPNodePtr sample = CreateLeaf<Leaf::Sample>(b.device, b.group, b.node, uint32_t(kDemodSampleSize),
                                                int32_t(kDemodSamplePacketBytes), samples, 2 * b.n, 0);
    BindReadOnlyRegister(*sample, DemodSampleReadData, DemodSampleUpdateData);
    // Slot 2n + 1 is added as a subfeature of the same endpoint, which is why
    // DemodSampleUpdateData divides the instance by 2.
    if (QV_STATUS s = DeviceStateEPAddSubfeature(b.device, sample, 2 * b.n + 1, 0)) return s;
    if (QV_STATUS s = DeviceStateBufferEP(b.device, sample, DATATYPE_DEMODSAMPLE)) return s;

    for (const EPNodePtr& leaf : {trigger, rate})
        if (QV_STATUS s = LinkEndpoints(*leaf, {rate->epId, trigger->epId})) return s;
    // RATE comes last: its answer also brings the trigger bits.
    requested.push_back(rate->epId);
    // The words are requested in the order collected, and the first failing request stops the
    // build of this demodulator.
    for (int32_t id : requested)
        if (QV_STATUS s = DeviceStateRequestEP(b.device, id)) return s;
    return QV_NO_ERROR;
}

}  // namespace

QV_STATUS DemodsFeatureInit(DeviceAccess& device, DeviceStateNodeGroup* group, const TreeNode::Ptr& groupNode,
                            uint16_t version, const std::vector<Feature*>& items, int count) {
    // Requires the settings block and the sample block, with the sample block repeating twice per
    // demodulator.
    if (QV_STATUS s = GroupCheckBlocks(items, count, 2, RepsRelation::Twice)) return s;
    DeviceState& state = stateOf(device);
    Feature* settings = items[0];
    auto& data = familyDataOf(state).signalPath;
    familyDataOf(state).shared.demodulatorCount = settings->count;
    data.demodsVersion = version;
    // The block's row, stride and attribute are stored in signalPath for use outside this build.
    data.demodBlockRow = DeviceStateRowOf(device, settings);
    data.demodBlockStride = settings->stride;
    data.demodBlockAttribute = settings->attribute;
    GroupWarnBeyondTable("DEMODS", settings->count, familyDataOf(state).shared.demodOscSelect.size(),
                         "the oscillator selection and sinc filter");
    GroupWarnBeyondTable("DEMODS", settings->count, state.groups.demodInputIndex.size(),
                         "the input selection (and with it the sample stream)");

    for (uint32_t n = 0; n < settings->count; ++n) {
        const TreeNode::Ptr node = CreateChild<LQ3::Demods::Instance>(groupNode);
        const DemodBuild build{device, group, node, settings, int32_t(n), version};
        // A failure returns at once, and the demodulators built before it stay in the tree.
        if (QV_STATUS s = buildDemod(build, settings, items[1])) return s;
    }
    return QV_NO_ERROR;
}

QV_STATUS DemodsFeatureLink(DeviceAccess&, const TreeNode::Ptr&, const std::vector<int>&, int) {
    // The input and oscillator words are not written again here: when the
    // link runs, the instrument's own words have not arrived yet, and writing
    // the placeholders would overwrite its settings. Reads, writes and updates
    // apply the input limit with the groups that exist by then.
    return QV_NO_ERROR;
}

QV_STATUS DemodSettingsDataHandler(DeviceAccess& device, Feature& item, uint32_t address, uint32_t instance,
                                   const uint8_t* data, uint32_t length) {
    // For example, a block at 0x1000 with stride 0x20 gives instance 2 a start of 0x1040, which is
    // where the ADCSELECT word sits.
    const uint64_t blockStart = uint64_t(item.address) + uint64_t(instance) * item.stride;
    // Only data that starts at an instance's input word and holds a whole word reaches
    // DemodSetInput. Anything else is ignored without an error.
    if (address != blockStart || !data || length < kWordBytes) return QV_NO_ERROR;
    return DemodSetInput(device, instance, le::get32(data));
}

}  // namespace tarnix
