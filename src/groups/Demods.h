/*
 * Declares the DEMODS node tree and the handlers behind its settings. Demods holds one nameless
 * Instance per demodulator, and each nested definition gives a node its name, its template numbers
 * and its help table, with value lists fetched through the four list functions. The handlers come
 * in sets per node. ReadData answers a client from the stored register word. WriteNumber limits
 * the client's number, stores the word and replies with what was kept. UpdateData takes a word
 * reported by the instrument and pushes it to clients. ADCSELECT and OSCSELECT have variants for
 * feature-list Version <= 1, and OSCSELECT also has one that fixes the oscillator.
 */
#pragma once
#include "engine/DeviceStateEPNode.h"
#include "engine/FeatureInitMap.h"
#include "engine/nodedefs/TabledNodeDef.h"
#include "groups/common/HarmonicHelp.h"
#include "groups/common/InstanceNodeDef.h"

#include <cstdint>

// The demodulators: DEMODS/n with the input, filter, rate, trigger, oscillator,
// harmonic, phase shift and sinc settings of one demodulator, and its sample
// stream. The time-constant, rate and trigger words are in DemodsRate.h, the
// sample stream in DemodSample.h.
namespace tarnix {

// Only DemodInputCount uses it, and only by reference, so a forward declaration is enough.
struct DeviceState;

namespace NodeDefs {
namespace LQ3 {

// The help tables hold these functions themselves rather than their lists, so the constexpr arrays
// need no std::vector.
const std::vector<NodeValueListEntry>& DemodsADCSelectValues();
const std::vector<NodeValueListEntry>& DemodsOrderValues();
const std::vector<NodeValueListEntry>& DemodsTriggerValues();
const std::vector<NodeValueListEntry>& DemodsSincValues();

// Harmonic below spells out its pair as siblingOrder 7 and nodeTypeId 71. This fits OSCSELECT's
// (6, 70) and PHASESHIFT's (8, 72), so these two numbers read as sibling order and type id.
struct Demods : PlainNodeDef<Demods, 7, 63> {
    static constexpr const char* name = "DEMODS";
    static constexpr HelpItem helpItems[] = {helpText("short", "Demodulator nodes.")};

    // The name is null because an instance has no fixed name of its own. 64 lies between the
    // group's 63 and ADCSELECT's 65.
    struct Instance : InstanceNodeDef<Instance, 64> {
        static constexpr const char* name = nullptr;
        static constexpr HelpItem helpItems[] = {helpText("short", "Nodes of a single demodulator")};

        // Write handlers limit the index to DemodInputCount - 1 (Version >= 2) or replace it with
        // the demodulator's fixed input (Version <= 1). Reads show the stored word limited to the
        // last input.
        struct ADCSelect : PlainNodeDef<ADCSelect, 1, 65> {
            static constexpr const char* name = "ADCSELECT";
            static constexpr HelpItem helpItems[] = {
                helpFlag("setting", true),
                helpText("short", "Selects the index of the signal input for the demodulator."),
                helpText("read", "integer"),
                helpText("write", "integer"),
                helpText("unit", "Index"),
                helpInteger("from", 0),
                helpInteger("to", 5),
                helpValues("values", DemodsADCSelectValues)};
        };
        // The 1 to 8 range is what DemodOrderWriteNumber clamps to. The register holds one less,
        // so the default 4 is stored as word 3.
        struct Order : PlainNodeDef<Order, 2, 66> {
            static constexpr const char* name = "ORDER";
            static constexpr HelpItem helpItems[] = {helpFlag("setting", true),
                                                     helpText("short", "Selects the order of the low-pass filter."),
                                                     helpText("read", "integer"),
                                                     helpText("write", "integer"),
                                                     helpText("unit", "Order"),
                                                     helpInteger("default", 4),
                                                     helpInteger("from", 1),
                                                     helpInteger("to", 8),
                                                     helpValues("values", DemodsOrderValues)};
        };
        // Reads and instrument updates turn the register word into seconds through FromTC in
        // DemodsRate.cpp.
        struct TimeConstant : PlainNodeDef<TimeConstant, 3, 67> {
            static constexpr const char* name = "TIMECONSTANT";
            static constexpr DoubleRange doubles = DoubleRange::Clamped;
            static constexpr HelpItem helpItems[] = {
                helpFlag("setting", true),
                helpInteger("precision", 8),
                helpText("short", "Sets the time constant of the low-pass filter."),
                helpText("detailed", "The time constant is set for each stage of the low-pass filter. The total "
                                     "timeconstant and bandwidth depends on the selected order."),
                helpText("read", "double"),
                helpText("write", "double"),
                helpText("unit", "s"),
                helpDouble("default", 0.010164)};
        };
        // There is no default or range here because the write snaps any rate to a power-of-two
        // divider. A rate of 0 or below, or NaN, stores the off divider.
        struct Rate : PlainNodeDef<Rate, 4, 68> {
            static constexpr const char* name = "RATE";
            static constexpr DoubleRange doubles = DoubleRange::Clamped;
            static constexpr HelpItem helpItems[] = {
                helpFlag("setting", true),
                helpInteger("precision", 6),
                helpText("short", "The number of output values sent to the computer per second."),
                helpText("read", "double"),
                helpText("write", "double"),
                helpText("unit", "Hz")};
        };
        // Writes clamp to 0..255. The bits travel in the top byte of the RATE register word, so
        // writing TRIGGER rewrites RATE too.
        struct Trigger : PlainNodeDef<Trigger, 5, 69> {
            static constexpr const char* name = "TRIGGER";
            static constexpr HelpItem helpItems[] = {
                helpFlag("setting", true),
                helpText("short", "Sets the trigger- and gating-functionality of the demodulator."),
                helpText("detailed", "The triggers are configured by the bits of an integer. When multiple "
                                     "bits/triggers are set, they are or-ed."),
                helpText("read", "integer"),
                helpText("write", "integer"),
                helpText("unit", "bit-coded"),
                helpValues("values", DemodsTriggerValues)};
        };
        // Every write variant records the choice in the shared oscillator table. When SINC is on,
        // a changed choice moves that oscillator to a frequency the sinc filter allows.
        struct OscSelect : PlainNodeDef<OscSelect, 6, 70> {
            static constexpr const char* name = "OSCSELECT";
            static constexpr HelpItem helpItems[] = {
                helpFlag("setting", true),
                helpText("short", "Index of the oscillator used to demodulate the signal."),
                helpText("read", "integer"), helpText("write", "integer"), helpText("unit", "Index")};
        };
        // This is a full NodeDefinition rather than a PlainNodeDef so that help() can come from
        // HarmonicHelp instead of a fixed helpItems table.
        struct Harmonic : NodeDefinition<Harmonic> {
            static constexpr const char* name = "HARMONIC";
            static constexpr NodeNameKind nameKind = NodeNameKind::Plain;
            static constexpr int32_t siblingOrder = 7;
            static constexpr int32_t nodeTypeId = 71;
            static void help(const TreeNode::Ptr& node) { HarmonicHelp(node); }
        };
        // Writes wrap any angle into one turn, and reads show words above half a turn as negative
        // angles, which gives the -180 to 180 range listed.
        struct PhaseShift : PlainNodeDef<PhaseShift, 8, 72> {
            static constexpr const char* name = "PHASESHIFT";
            static constexpr DoubleRange doubles = DoubleRange::Wrapped;
            static constexpr HelpItem helpItems[] = {helpFlag("setting", true),
                                                     helpInteger("precision", 4),
                                                     helpText("short", "Phaseshift of the demodulator."),
                                                     helpText("read", "double"),
                                                     helpText("write", "double"),
                                                     helpText("unit", "deg"),
                                                     helpInteger("default", 0),
                                                     helpInteger("from", -180),
                                                     helpInteger("to", 180)};
        };
        // Any nonzero write is stored as 1. Only switching it on, never off, moves the oscillator.
        struct Sinc : PlainNodeDef<Sinc, 9, 73> {
            static constexpr const char* name = "SINC";
            static constexpr HelpItem helpItems[] = {
                helpFlag("setting", true),
                helpText("short", "Boolean value enabling Sinc filter functionality."),
                helpText("read", "integer"),
                helpText("write", "integer"),
                helpText("unit", "Boolean"),
                helpInteger("default", 0),
                helpValues("values", DemodsSincValues)};
        };
        // There is no setting flag here; the node only carries samples.
        struct Sample : PlainNodeDef<Sample, 10, 74> {
            static constexpr const char* name = "SAMPLE";
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Samples of the demodulator are given out at this node."),
                helpText("read", "demodsample"), helpText("stream", "demodsample")};
        };
    };
};

}  // namespace LQ3
}  // namespace NodeDefs

// Feature code 3, the demodulators: a record of two register blocks, the
// settings (one instance per demodulator) and the samples (two slots per
// demodulator).
QV_STATUS DemodsFeatureInit(DeviceAccess& device, DeviceStateNodeGroup* group, const TreeNode::Ptr& groupNode,
                            uint16_t version, const std::vector<Feature*>& items, int count);
// Runs once every group of a list exists.
QV_STATUS DemodsFeatureLink(DeviceAccess& device, const TreeNode::Ptr& groupNode, const std::vector<int>& ids,
                            int count);

// The data handler of the settings block: a block that arrives from its start
// carries the demodulator's input index first.
QV_STATUS DemodSettingsDataHandler(DeviceAccess& device, Feature& item, uint32_t address, uint32_t instance,
                                   const uint8_t* data, uint32_t length);
// Records demodulator n's input (limited to the inputs there are) and tells
// the auxiliary outputs whose scale depends on it.
QV_STATUS DemodSetInput(DeviceAccess& device, uint32_t n, uint32_t word);
// Inputs a demodulator can take: the signal inputs, then two per auxiliary-input
// and two per digital-I/O instance.
int64_t DemodInputCount(const DeviceState& state);

// ADCSELECT: the input index, limited to the inputs there are (Version >= 2),
// or the input fixed by the demodulator's index (Version <= 1).
QV_STATUS DemodADCSelectReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session);
// Limits the value to 0 .. DemodInputCount - 1, stores and marks it, and flags the PID block on a
// change. It then records the input through DemodSetInput and replies with the shown index. With 6
// inputs, a write of 9 stores 5.
QV_STATUS DemodADCSelectWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                    double value, int64_t integer);
// Pushes only when the reported word differs from the stored one, and then sets pidStrobePending.
// Unlike the write, it does not call DemodSetInput.
QV_STATUS DemodADCSelectUpdateData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length);
// Replies with the fixed input whatever the register holds: 1 for demodulators 3, 4, 5 and 7, and
// 0 for the others.
QV_STATUS DemodADCSelectReadDataV1(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session);
// Ignores the client's value and writes the fixed input instead.
QV_STATUS DemodADCSelectWriteNumberV1(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                      double value, int64_t integer);
// Same as DemodADCSelectUpdateData, but it pushes the fixed input.
QV_STATUS DemodADCSelectUpdateDataV1(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data,
                                     uint32_t length);

// ORDER: the register holds the filter order - 1.
QV_STATUS DemodOrderReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session);
// Clamps to 1..8 and stores order - 1. A write of 12 stores 7 and replies 8.
QV_STATUS DemodOrderWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                double value, int64_t integer);
QV_STATUS DemodOrderUpdateData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length);

// OSCSELECT (read: IntegerReadData): limited to the oscillators there are, to
// 0..1 with the demodulators 6 and 7 fixed (Version <= 1), or fixed to the
// demodulator's index.
QV_STATUS DemodOscSelectWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                    double value, int64_t integer);
// Clamps to 0..1, then forces demodulator 6 to oscillator 0 and demodulator 7 to oscillator 1.
QV_STATUS DemodOscSelectWriteNumberV1(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                      double value, int64_t integer);
// Ignores the value, so demodulator n always uses oscillator n.
QV_STATUS DemodOscSelectWriteNumberFixed(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                         double value, int64_t integer);
// On a change, records the reported oscillator in the shared table and applies the sinc rule
// before pushing.
QV_STATUS DemodOscSelectUpdateData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length);

// HARMONIC: the register holds harmonic x 128 (17 bits). The narrow write
// takes only harmonics 1 and 2.
QV_STATUS DemodHarmonicReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session);
// Values of 0 or below become 1, and above 1023 the word is 0x1FFFF, which reads back as 1023.
QV_STATUS DemodHarmonicWideWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                       double value, int64_t integer);
// Clamps to 1..2 first, so 5 stores 256 and replies 2.
QV_STATUS DemodHarmonicWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                   double value, int64_t integer);
QV_STATUS DemodHarmonicUpdateData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length);

// PHASESHIFT: the register holds the phase, 360 degrees = 16777215.
QV_STATUS DemodPhaseShiftReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session);
// Replies with the stored word read back. -90 stores about 12582911 and replies about -90.
QV_STATUS DemodPhaseShiftWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                                     double value, int64_t integer);
QV_STATUS DemodPhaseShiftUpdateData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length);
// Results lie in (-180, 180].
double DemodPhaseDegrees(uint32_t word);
uint32_t DemodPhaseWord(double degrees);

// SINC (read: BooleanReadData): switching it on moves the demodulator's
// oscillator to a frequency the sinc filter allows.
QV_STATUS DemodSincWriteNumber(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session,
                               double value, int64_t integer);
// On a change, records 0 or 1 in the shared sinc table and pushes it. The oscillator moves only
// when sinc turned on.
QV_STATUS DemodSincUpdateData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data, uint32_t length);

}  // namespace tarnix
