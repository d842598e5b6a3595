/*
 * Keeps a modulator's MODE, SIDEBAND and FMCOEFF nodes in step with one 16-byte register image
 * held by the FMCOEFF endpoint: a signed coefficient word followed by three mode words that must
 * match a row of ModModeTable. Reads decode the image, and writes re-encode it from the chosen
 * table row. Both a client write and an instrument update compare the decoded image before and
 * after the change, and push every other setting that moved. ModsFeatureInit creates the leaves
 * and links them in Setting order, which is how LinkedEndpoint(…, s) finds each sibling. It also
 * precomputes the Bessel-ratio tables that ModIndexOfRatio inverts.
 */
#include "groups/Mods.h"

#include "platform/endian/ByteOrder.h"
#include "core/DataTypes.h"
#include "engine/DeviceState.h"
#include "groups/BlockChecks.h"
#include "groups/DemodSample.h"
#include "groups/common/EndpointLinks.h"
#include "groups/common/GroupLeaf.h"
#include "groups/common/ValueReplies.h"
#include "groups/data/GroupFamilyData.h"

#include <math.h>

#include <algorithm>
#include <cstdlib>

namespace tarnix {

namespace LQ3 = NodeDefs::LQ3;

// The integers are the values in the mode column of ModModeTable, so a MODE read reports one of
// them.
const std::vector<NodeValueListEntry>& LQ3::ModsModeValues() {
    static const std::vector<NodeValueListEntry> table{{"Off", 0},
                                                       {"Amplitude modulation", 1},
                                                       {"Frequency demodulation", 2},
                                                       {"Frequency modulation", 3}};
    return table;
}

// The integers are the values in the sideband column of ModModeTable; rows with sideband -1 read
// as 0 ("Both").
const std::vector<NodeValueListEntry>& LQ3::ModsSidebandValues() {
    static const std::vector<NodeValueListEntry> table{{"Both", 0}, {"Upper", 1}, {"Lower", 2}};
    return table;
}

// A row is found by its three words (w1, w2, w3). Each w3 is distinct, so at most one row matches
// an image. The row's position is what decode returns and what noteMode records.
const std::array<ModModeRow, kModModes> ModModeTable = {{
    {0, 0, 4, 0, 0, -1, "off", MOD_SAMPLE_NONE},
    {1, 2, 8, 0, 1, 0, "AM both", MOD_SAMPLE_AMPLITUDE},
    {1, 0, 12, 0, 1, 1, "AM upper", MOD_SAMPLE_AMPLITUDE},
    {2, 0, 16, 0, 1, 2, "AM lower", MOD_SAMPLE_AMPLITUDE},
    {1, 2, 20, 0, 2, 0, "F Demod both", MOD_SAMPLE_FREQUENCY},
    {1, 0, 24, 0, 2, 1, "F Demod upper", MOD_SAMPLE_FREQUENCY},
    {2, 0, 28, 0, 2, 2, "F Demod lower", MOD_SAMPLE_FREQUENCY},
    {0, 0, 32, 1, 3, -1, "F Mod", MOD_SAMPLE_NONE},
}};

// Negative or too-large modes fall back to row 0, so callers always get a row. For example, -1 and
// 8 both give "off".
const ModModeRow& ModModeRowOf(int32_t mode) {
    return mode >= 0 && std::size_t(mode) < ModModeTable.size() ? ModModeTable[std::size_t(mode)] : ModModeTable[0];
}

namespace {

// The coefficient equals 2π · |word| · (2^17 − 1) / 2^33. The largest word, 131071, gives about
// 12.566, the FMCOEFF "to" limit, and one word step is about 9.59e-5.
constexpr double kTwoPi = 6.283185307179586;
constexpr double kCoeffSteps = 131071.0;  // 2^17 - 1
constexpr double kTwoPow33 = 8589934592.0;
constexpr double kTwoPowMinus33 = 1.1641532182693481e-10;
constexpr double kIndexStep = 0.0009775171065493646;  // 1 / 1023
constexpr double kIndexMax = 2.4;
// The image is four little-endian 32-bit words: the coefficient at byte 0 and w1, w2, w3 at bytes
// 4, 8 and 12.
constexpr uint32_t kImageBytes = 16;
constexpr uint32_t kFmCoeffOffset = 4;
constexpr int32_t kModeMax = 3;
constexpr int32_t kSidebandMax = 2;

// The three settings of a modulator, in the order of the leaves' byte buffers.
enum Setting : std::size_t { FM_COEFF = 0, MODE = 1, SIDEBAND = 2 };
// The order in which changed settings are announced.
constexpr Setting kAnnounceOrder[] = {MODE, SIDEBAND, FM_COEFF};

// A snapshot of one image: its coefficient, matched row, and the MODE and SIDEBAND values that row
// shows.
struct Decoded {
    double coeff = 0.0;
    std::size_t row = 0;
    int32_t mode = 0;
    int32_t sideband = 0;
};

Decoded decode(const DeviceStateEPNode& fm) {
    const uint8_t* p = fm.value.data();
    // The word is read as signed and its magnitude is taken, so a negative word decodes to the
    // same coefficient as its positive.
    const int64_t w0 = int32_t(le::get32(p));
    Decoded d;
    d.coeff = kTwoPi * double(std::llabs(w0)) * kCoeffSteps * kTwoPowMinus33;
    // If no row matches, d.row stays 0, so an unknown image reads as "off".
    for (std::size_t r = 0; r < ModModeTable.size(); ++r) {
        const ModModeRow& row = ModModeTable[r];
        if (row.w1 == le::get32(p + 4) && row.w2 == le::get32(p + 8) && row.w3 == le::get32(p + 12)) {
            d.row = r;
            break;
        }
    }
    d.mode = ModModeTable[d.row].mode;
    // Rows without a sideband (-1) report 0, so FM and off always read SIDEBAND 0.
    d.sideband = std::max(ModModeTable[d.row].sideband, 0);
    return d;
}

bool differs(Setting s, const Decoded& a, const Decoded& b) {
    switch (s) {
        case MODE:
            return a.mode != b.mode;
        case SIDEBAND:
            return a.sideband != b.sideband;
        case FM_COEFF:
        default:
            return !(a.coeff == b.coeff);  // unordered counts as different
    }
}

// FMCOEFF replies as a double. MODE and SIDEBAND reply as integers taken from the same decoded
// snapshot.
QV_STATUS emit(DeviceAccess& device, Setting s, const Decoded& d, const DeviceStateEPNode& ep, uint16_t seq,
               uint16_t session, uint16_t flags) {
    if (s == FM_COEFF) return replyDouble(device, ep, seq, session, flags, d.coeff);
    return replyInteger(device, ep, seq, session, flags, s == MODE ? d.mode : d.sideband);
}

QV_STATUS push(DeviceAccess& device, const DeviceStateEPNode& anyLeaf, Setting s, const Decoded& d) {
    // Indexing the linked list by Setting relies on the link order {FMCOEFF, MODE, SIDEBAND} set
    // up in ModsFeatureInit.
    const EPNodePtr target = LinkedEndpoint(device, anyLeaf, s);
    if (!target) return QV_VALUE_NOT_FOUND;
    return emit(device, s, d, *target, kUnsolicitedSequenceTag, kUnsolicitedSessionTag, VALUE_FLAG_CHANGED);
}

// The first row showing `mode` whose sideband is `sideband` or that has none.
std::size_t rowOf(int32_t mode, int32_t sideband) {
    // With MODE clamped to 0..3 and SIDEBAND to 0..2, a row always matches, so the fallback to 0
    // is not reached from write. For example, (1, 2) gives row 3 "AM lower", and (3, any) gives
    // row 7.
    for (std::size_t r = 0; r < ModModeTable.size(); ++r) {
        const ModModeRow& row = ModModeTable[r];
        if (row.mode == mode && (row.sideband == sideband || row.sideband < 0)) return r;
    }
    return 0;
}

uint32_t coeffWord(double coeff) {
    // Negative values and NaN both fail the comparison and encode as 0.
    const double k = coeff > 0.0 ? coeff : 0.0;  // also NaN
    // This inverts decode. The result is truncated toward zero, so the coefficient read back can
    // be up to one step (about 9.6e-5) below the value written, and values above about 12.566 are
    // capped at word 131071.
    const double w = k * kTwoPow33 / (kCoeffSteps * kTwoPi);
    return w > kCoeffSteps ? uint32_t(kCoeffSteps) : uint32_t(w);
}

void noteMode(DeviceAccess& device, const DeviceStateEPNode& fm, std::size_t row) {
    auto& modes = familyDataOf(stateOf(device)).signalPath.modMode;
    // Records the row, not the MODE value, per modulator instance. Instances beyond the table are
    // not recorded.
    if (fm.instance >= 0 && std::size_t(fm.instance) < modes.size()) modes[std::size_t(fm.instance)] = int32_t(row);
}

QV_STATUS read(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session, Setting s) {
    const EPNodePtr fm = ModsFmCoeffEP(device, *ep);
    if (!fm) return QV_VALUE_NOT_FOUND;
    // Every read decodes the live image, so all three leaves report values from the same 16 bytes.
    return emit(device, s, decode(*fm), *ep, seq, session, VALUE_FLAG_REPLY_ONLY);
}

QV_STATUS write(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session, Setting s, double value,
                int64_t integer) {
    const EPNodePtr fm = ModsFmCoeffEP(device, *ep);
    if (!fm) return QV_VALUE_NOT_FOUND;
    const Decoded before = decode(*fm);
    int32_t mode = before.mode;
    int32_t sideband = before.sideband;
    double coeff = before.coeff;
    // Only the low 32 bits of the integer count: 2^32 + 1 becomes 1 before clamping.
    const int32_t low = int32_t(uint32_t(integer));
    if (s == MODE) mode = std::clamp(low, 0, kModeMax);
    if (s == SIDEBAND) sideband = std::clamp(low, 0, kSidebandMax);
    if (s == FM_COEFF) coeff = value;

    // The new row combines the changed setting with the other two from the image. Example: from
    // row 2 (AM upper), writing MODE=3 selects row 7, so SIDEBAND becomes 0.
    const std::size_t row = rowOf(mode, sideband);
    const ModModeRow& r = ModModeTable[row];
    // Leaving FM mode clears the coefficient; returning to it starts from 0.
    uint8_t* p = fm->value.data();
    le::put32(p, r.fm ? coeffWord(coeff) : 0);
    le::put32(p + 4, r.w1);
    le::put32(p + 8, r.w2);
    le::put32(p + 12, r.w3);
    // The row is noted before the image is marked for writing, so the mode record already matches
    // the image even if marking fails.
    noteMode(device, *fm, row);
    if (QV_STATUS st = DeviceStateEPNodesMarkWrite(stateOf(device).epNodes, fm->epId)) return st;

    // Decoding again, rather than reusing the requested values, reports what the image holds after
    // clamping, row choice and coefficient truncation.
    const Decoded after = decode(*fm);
    if (QV_STATUS st = emit(device, s, after, *ep, seq, session, writeReplyFlags(differs(s, before, after))))
        return st;
    // Example: from row 7 with coefficient 1.0, writing MODE=0 stores word 0, so FMCOEFF is pushed
    // as changed to 0.
    for (Setting other : kAnnounceOrder) {
        if (other == s || !differs(other, before, after)) continue;
        if (QV_STATUS st = push(device, *ep, other, after)) return st;
    }
    return QV_NO_ERROR;
}

}  // namespace

const ModTables& ModulationTables() {
    // Built on first use; concurrent first callers wait for the one build.
    static const ModTables tables = [] {
        ModTables t;
        for (std::size_t i = 0; i < kModTableEntries; ++i) {
            // The entry's index is x = i · 2.4 / 1023, so entry 1023 is exactly 2.4. The ratio
            // grows steeply near the end because J0 approaches its first zero near 2.405.
            const double x = double(i) * kIndexMax * kIndexStep;
            t.index[i] = x;
            t.ratio[i] = ::j1(x) / ::j0(x);
        }
        return t;
    }();
    return tables;
}

double ModIndexOfRatio(double ratio) {
    const ModTables& t = ModulationTables();
    const std::size_t last = kModTableEntries - 1;
    std::size_t lo = 0;
    std::size_t hi = last;
    // A lower-bound search that finds the first entry whose ratio is not below `ratio`. hi starts
    // at the last entry, so i never leaves the table.
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (ratio > t.ratio[mid])
            lo = mid + 1;
        else
            hi = mid;
    }
    const std::size_t i = lo;
    // This covers ratios at or below the first entry (0) and also NaN, because every comparison
    // with NaN fails and the search ends at 0.
    if (i == 0) return t.index[0];
    if (ratio > t.ratio[last]) return t.index[last];
    // Linear interpolation between entries i−1 and i. A ratio equal to t.ratio[i] returns exactly
    // t.index[i].
    const double m = (t.ratio[i] - t.ratio[i - 1]) / (t.index[i] - t.index[i - 1]);
    return (ratio - (t.ratio[i - 1] - m * t.index[i - 1])) / m;
}

EPNodePtr ModsFmCoeffEP(DeviceAccess& device, const DeviceStateEPNode& leaf) {
    EPNodePtr fm = LinkedEndpoint(device, leaf, FM_COEFF);
    // Images shorter than 16 bytes are treated as absent, so decode never reads past the buffer.
    if (!fm || fm->value.size() < kImageBytes) return EPNodePtr();
    return fm;
}

QV_STATUS ModsModeReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    return read(device, ep, seq, session, MODE);
}

QV_STATUS ModsSidebandReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    return read(device, ep, seq, session, SIDEBAND);
}

QV_STATUS ModsFmCoeffReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    return read(device, ep, seq, session, FM_COEFF);
}

QV_STATUS ModsModeWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                              double value, int64_t integer) {
    return write(device, ep, seq, session, MODE, value, integer);
}

QV_STATUS ModsSidebandWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                  double value, int64_t integer) {
    return write(device, ep, seq, session, SIDEBAND, value, integer);
}

QV_STATUS ModsFmCoeffWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                 double value, int64_t integer) {
    return write(device, ep, seq, session, FM_COEFF, value, integer);
}

QV_STATUS ModsFmCoeffUpdateData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length) {
    const EPNodePtr fm = ModsFmCoeffEP(device, *ep);
    if (!fm) return QV_VALUE_NOT_FOUND;
    // Only the first 16 bytes are copied; any longer data is ignored.
    if (!data || length < kImageBytes) return QV_BUFFER_TOO_SMALL;
    const Decoded before = decode(*fm);
    std::copy(data, data + kImageBytes, fm->value.begin());
    const Decoded after = decode(*fm);
    noteMode(device, *fm, after.row);
    // Unlike write, nothing is replied to, and every changed setting, including FMCOEFF, is
    // pushed.
    for (Setting s : kAnnounceOrder) {
        if (!differs(s, before, after)) continue;
        if (QV_STATUS st = push(device, *ep, s, after)) return st;
    }
    return QV_NO_ERROR;
}

QV_STATUS ModsFeatureInit(DeviceAccess& device, DeviceStateNodeGroup* group, const TreeNode::Ptr& groupNode,
                          uint16_t, const std::vector<Feature*>& items, int count) {
    if (QV_STATUS s = GroupCheckBlocks(items, count, 1)) return s;
    // Building the tables here keeps their one-time construction out of the first request that
    // needs them.
    ModulationTables();
    DeviceState& state = stateOf(device);
    const Feature* record = items[0];
    familyDataOf(state).shared.modulatorCount = record->count;

    GroupWarnBeyondTable("MODS", record->count, familyDataOf(state).signalPath.modSampleEpId.size(),
                         "the modulation mode and the derived sample stream");
    for (uint32_t n = 0; n < record->count; ++n) {
        const int32_t i = int32_t(n);
        const TreeNode::Ptr instance = CreateChild<LQ3::Mods::Instance>(groupNode);
        // MODE and SIDEBAND get no register of their own; they work only through FMCOEFF's image.
        EPNodePtr mode = CreateLeaf<LQ3::Mods::Instance::Mode>(device, group, instance, 0, 0, record, i, 0);
        BindServerSetting(*mode, ModsModeReadData, ModsModeWriteNumber);
        EPNodePtr sideband = CreateLeaf<LQ3::Mods::Instance::Sideband>(device, group, instance, 0, 0, record, i, 0);
        BindServerSetting(*sideband, ModsSidebandReadData, ModsSidebandWriteNumber);
        // FMCOEFF alone holds the 16-byte image, at byte offset 4 of the modulator's block, and it
        // is the only leaf requested from the instrument.
        EPNodePtr fm = CreateLeaf<LQ3::Mods::Instance::FMCoeff>(device, group, instance, kImageBytes,
                                                                int32_t(kImageBytes), record, i, kFmCoeffOffset);
        BindRegisterSetting(*fm, ModsFmCoeffReadData, ModsFmCoeffWriteNumber, ModsFmCoeffUpdateData);
        if (QV_STATUS s = DeviceStateRequestEP(device, fm->epId)) return s;
        // Each of the three leaves gets the same list, in Setting order, so any of them can reach
        // the others and the image.
        for (const EPNodePtr& leaf : {fm, mode, sideband})
            if (QV_STATUS s = LinkEndpoints(*leaf, {fm->epId, mode->epId, sideband->epId})) return s;
        // A write stores a row of the mode table, whose sideband a new mode
        // may not have, and whose coefficient is rewritten (or cleared
        // outside FM mode). A new coefficient keeps the row.
        mode->alsoChanges = AlsoChangesLinked({SIDEBAND, FM_COEFF});
        // A new sideband selects a new row, whose coefficient word is rewritten or cleared, so
        // FMCOEFF may change. MODE cannot change, because the sideband alone does not move a row
        // to another mode.
        sideband->alsoChanges = AlsoChangesLinked({FM_COEFF});

        EPNodePtr sample = CreateLeaf<LQ3::Mods::Instance::Sample>(device, group, instance, ModSampleLayout::kSize, 0,
                                                                   record, i, 0);
        sample->readData = DemodSampleReadData;
        if (QV_STATUS s = DeviceStateBufferEP(device, sample, DATATYPE_DEMODSAMPLE)) return s;
        auto& sampleEpIds = familyDataOf(state).signalPath.modSampleEpId;
        // The sample endpoint is recorded only for modulators that fit the table; others still get
        // their SAMPLE leaf.
        if (n < sampleEpIds.size()) sampleEpIds[n] = sample->epId;
    }
    return QV_NO_ERROR;
}

}  // namespace tarnix
