/*
 * Declares the PLLS node tree of the LQ3 definitions, together with the group's init and link
 * entry points. PLLS holds one unnamed Instance per loop, and each Instance holds leaf nodes.
 * PLLs.cpp creates those leaves from its kLeaves table, in the same order as their sibling orders
 * 1 to 18. Each leaf pairs a node name and a help table (read and write types, unit, range,
 * default) with the two numbers it passes to PlainNodeDef, which Harmonic spells out as
 * siblingOrder and nodeTypeId, running 86 to 103 in turn. PLLsFeatureInit builds the leaves from
 * one feature record, and PLLsFeatureLink runs once every group of the list exists.
 */
#pragma once
#include "core/tree/NodeProperty.h"
#include "engine/FeatureInitMap.h"
#include "engine/nodedefs/TabledNodeDef.h"
#include "groups/common/HarmonicHelp.h"

#include <vector>

// The phase-locked loops: their node definitions, the group's init and link.
// The value handlers are in groups/PLLsHandlers.h and groups/PLLsLoopGain.h.
namespace tarnix {
namespace NodeDefs {
namespace LQ3 {

// The group node. PLLsFeatureInit gives it one Instance child per loop, taking the loop count from
// the PLLS block's count, which it also stores as the shared PLL count used to cap TipProtect PLL
// indices.
struct PLLs : PlainNodeDef<PLLs, 10, 84> {
    static constexpr const char* name = "PLLS";
    static constexpr HelpItem helpItems[] = {helpText("short", "PLL nodes.")};

    // One loop, shown by its index alone.
    struct Instance : TabledNodeDef<Instance, NodeNameKind::None, 1, 85> {
        static constexpr const char* name = nullptr;
        static constexpr HelpItem helpItems[] = {helpText("short", "Nodes of a PLL.")};

        // ADCSELECT is read and written as an input index. The help range 0 to 5 is fixed, while
        // the handlers limit the value to the inputs the instrument has. Its register starts at
        // PllInputWord(state, 0).
        struct ADCSelect : PlainNodeDef<ADCSelect, 1, 86> {
            // The value list that this leaf's "values" help item points to; every leaf with a
            // values() function hands it to helpValues the same way.
            static const std::vector<NodeValueListEntry>& values();
            static constexpr const char* name = "ADCSELECT";
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Selects an input for the PLL."), helpFlag("setting", true),
                helpText("read", "integer"), helpText("write", "integer"), helpText("unit", "Index"),
                helpInteger("from", 0), helpInteger("to", 5), helpValues("values", &values)};
        };
        // FREQCENTER is an 8-byte register at offset 0x04 of the loop block. It exists in every
        // feature version and shares its frequency handlers with the oscillators.
        struct FreqCenter : PlainNodeDef<FreqCenter, 2, 87> {
            static constexpr const char* name = "FREQCENTER";
            static constexpr DoubleRange doubles = DoubleRange::Clamped;
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Selects a center frequency."), helpFlag("setting", true),
                helpInteger("precision", 5), helpText("read", "double"), helpText("write", "double"),
                helpText("unit", "Hz"), helpDouble("from", 0.0), helpDouble("to", 100000000.0)};
        };
        // FREQRANGE and the other leaves created only for feature versions 2 and 3 are skipped by
        // buildLoop on any other version; the rest are always built.
        struct FreqRange : PlainNodeDef<FreqRange, 3, 88> {
            static constexpr const char* name = "FREQRANGE";
            static constexpr DoubleRange doubles = DoubleRange::Clamped;
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Selects a frequency range for the PLL."), helpFlag("setting", true),
                helpInteger("precision", 5), helpText("read", "double"), helpText("write", "double"),
                helpText("unit", "Hz"), helpDouble("from", 0.0), helpDouble("to", 100000000.0)};
        };
        // ENABLE is a plain boolean register whose start word 0 matches its help default.
        struct Enable : PlainNodeDef<Enable, 4, 89> {
            static const std::vector<NodeValueListEntry>& values();
            static constexpr const char* name = "ENABLE";
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Enables the PLL."), helpFlag("setting", true), helpText("read", "integer"),
                helpText("write", "integer"), helpText("unit", "Boolean"), helpInteger("default", 0),
                helpValues("values", &values)};
        };
        // ERROR has no setting flag and no write handler in kLeaves. Its value only arrives from
        // the instrument and is read or streamed as degrees between -180 and 180.
        struct Error : PlainNodeDef<Error, 5, 90> {
            static constexpr const char* name = "ERROR";
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Error of the PLL."), helpInteger("precision", 3), helpText("read", "double"),
                helpText("stream", "double"), helpText("unit", "deg"), helpDouble("from", -180.0),
                helpDouble("to", 180.0)};
        };
        struct AutoCenter : PlainNodeDef<AutoCenter, 6, 91> {
            static const std::vector<NodeValueListEntry>& values();
            static constexpr const char* name = "AUTOCENTER";
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Switches autocenter."), helpFlag("setting", true), helpText("read", "integer"),
                helpText("write", "integer"), helpText("unit", "Boolean"), helpInteger("default", 0),
                helpValues("values", &values)};
        };
        // AUTOTIMECONSTANT and AUTOPID use the inverted boolean handlers. Their registers start at
        // word 1, which reads as 0, the help default.
        struct AutoTimeConstant : PlainNodeDef<AutoTimeConstant, 7, 92> {
            static const std::vector<NodeValueListEntry>& values();
            static constexpr const char* name = "AUTOTIMECONSTANT";
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Switches external time constant control."), helpFlag("setting", true),
                helpText("read", "integer"), helpText("write", "integer"), helpText("unit", "Boolean"),
                helpInteger("default", 0), helpValues("values", &values)};
        };
        // TIMECONSTANT goes through the demodulator time-constant read and update handlers. Its
        // register starts at ToTC(1.0), the word for one second.
        struct TimeConstant : PlainNodeDef<TimeConstant, 8, 93> {
            static constexpr const char* name = "TIMECONSTANT";
            static constexpr DoubleRange doubles = DoubleRange::Clamped;
            static constexpr HelpItem helpItems[] = {
                helpText("short", "The external time constant."), helpFlag("setting", true),
                helpInteger("precision", 6), helpText("read", "double"), helpText("write", "double"),
                helpText("unit", "s"), helpDouble("default", 0.0)};
        };
        struct AutoPID : PlainNodeDef<AutoPID, 9, 94> {
            static const std::vector<NodeValueListEntry>& values();
            static constexpr const char* name = "AUTOPID";
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Switches external PID."), helpFlag("setting", true), helpText("read", "integer"),
                helpText("write", "integer"), helpText("unit", "Boolean"), helpInteger("default", 0),
                helpValues("values", &values)};
        };
        // A PGAIN write also rewrites ITIMECONSTANT and DTIMECONSTANT, which it scales, so a
        // client changing PGAIN sees those two change as well. buildLoop links PGAIN to both, and
        // each of them back to PGAIN.
        struct PGain : PlainNodeDef<PGain, 10, 95> {
            static constexpr const char* name = "PGAIN";
            static constexpr DoubleRange doubles = DoubleRange::Clamped;
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Proportional gain of the PID controller."), helpFlag("setting", true),
                helpInteger("precision", 2), helpText("read", "double"), helpText("write", "double"),
                helpText("unit", "Hz/deg"), helpDouble("from", -72904.8), helpDouble("to", 72904.24),
                helpDouble("default", 0.0)};
        };
        // ITIMECONSTANT and DTIMECONSTANT must come after PGAIN in kLeaves, because their links
        // need PGAIN's endpoint id to exist. Their registers start at word 0.
        struct ITimeConstant : PlainNodeDef<ITimeConstant, 11, 96> {
            static constexpr const char* name = "ITIMECONSTANT";
            static constexpr DoubleRange doubles = DoubleRange::Clamped;
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Integral time constant of the PID controller."), helpFlag("setting", true),
                helpInteger("precision", 2), helpText("read", "double"), helpText("write", "double"),
                helpText("unit", "Hz^2/deg"), helpDouble("default", 145.48991)};
        };
        struct DTimeConstant : PlainNodeDef<DTimeConstant, 12, 97> {
            static constexpr const char* name = "DTIMECONSTANT";
            static constexpr DoubleRange doubles = DoubleRange::Clamped;
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Derivative Timeconstant of the PID."), helpFlag("setting", true),
                helpInteger("precision", 5), helpText("read", "double"), helpText("write", "double"),
                helpText("unit", "1/deg"), helpDouble("default", 0.0)};
        };
        // FREQDELTA, like ERROR, has no write handler. It is an 8-byte reading at offset 0x38 that
        // is created only for feature versions 2 and 3.
        struct FreqDelta : PlainNodeDef<FreqDelta, 13, 98> {
            static constexpr const char* name = "FREQDELTA";
            static constexpr HelpItem helpItems[] = {helpText("short", "Frequency deviation from center frequency."),
                                                     helpInteger("precision", 5), helpText("read", "double"),
                                                     helpText("unit", "Hz")};
        };
        // ADCTHRESHOLD exists in every feature version, unlike AUXAVG and SETPOINT that follow.
        // Its register starts at 0 rather than at the help default of 100.
        struct ADCThreshold : PlainNodeDef<ADCThreshold, 14, 99> {
            static constexpr const char* name = "ADCTHRESHOLD";
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Threshold for edge detection."),
                helpText("detailed", "Full scale corresponds to -4096 and 4095."), helpFlag("setting", true),
                helpText("read", "integer"), helpText("write", "integer"), helpInteger("from", -4096),
                helpInteger("to", 4095), helpInteger("default", 100)};
        };
        struct AuxAvg : PlainNodeDef<AuxAvg, 15, 100> {
            static constexpr const char* name = "AUXAVG";
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Delta frequency averaging control."), helpFlag("setting", true),
                helpText("read", "integer"), helpText("write", "integer"), helpInteger("from", 0),
                helpInteger("to", 128), helpInteger("default", 8)};
        };
        // SETPOINT is read and written as a double in degrees, although its help limits are given
        // as integers.
        struct Setpoint : PlainNodeDef<Setpoint, 16, 101> {
            static constexpr const char* name = "SETPOINT";
            static constexpr DoubleRange doubles = DoubleRange::Clamped;
            static constexpr HelpItem helpItems[] = {
                helpText("short", "The setpoint in degrees of the PLL."), helpFlag("setting", true),
                helpInteger("precision", 2), helpText("read", "double"), helpText("write", "double"),
                helpText("unit", "deg"), helpInteger("from", -180), helpInteger("to", 180),
                helpInteger("default", 0)};
        };
        // Its help is shared with the demodulators' HARMONIC.
        struct Harmonic : NodeDefinition<Harmonic> {
            // HARMONIC's register lies at offset 0x14 of the block of demodulator 6 + n. So only
            // loops 0 and 1 get it, and only when the DEMODS67 block was registered. Its register
            // starts at 0x80.
            static constexpr const char* name = "HARMONIC";
            // Instead of PlainNodeDef with a help table, this leaf spells out the name kind,
            // sibling order and type id, so that it can supply a help function.
            static constexpr NodeNameKind nameKind = NodeNameKind::Plain;
            static constexpr int32_t siblingOrder = 17;
            static constexpr int32_t nodeTypeId = 102;
            // Help text comes from HarmonicHelp, the same function the demodulators' HARMONIC
            // uses.
            static void help(const TreeNode::Ptr& node) { HarmonicHelp(node); }
        };
        // ORDER also lies in the block of demodulator 6 + n, at offset 0x04, so like HARMONIC it
        // exists only for the first two loops.
        struct Order : PlainNodeDef<Order, 18, 103> {
            static const std::vector<NodeValueListEntry>& values();
            static constexpr const char* name = "ORDER";
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Selects the order of the lowpass filter."), helpFlag("setting", true),
                helpText("read", "integer"), helpText("write", "integer"), helpText("unit", "Order"),
                helpInteger("from", 1), helpInteger("to", 8), helpInteger("default", 4),
                helpValues("values", &values)};
        };
    };
};

}  // namespace LQ3
}  // namespace NodeDefs

// Feature code 16, the phase-locked loops: a record of one register block.
// Also registers the blocks of demodulators 6 and 7 ("DEMODS67") on
// instruments that list at most six demodulators, for the first two loops'
// HARMONIC and ORDER.
QV_STATUS PLLsFeatureInit(DeviceAccess& device, DeviceStateNodeGroup* group, const TreeNode::Ptr& groupNode,
                          uint16_t version, const std::vector<Feature*>& items, int count);
// Runs once every group of a list exists.
QV_STATUS PLLsFeatureLink(DeviceAccess& device, const TreeNode::Ptr& groupNode, const std::vector<int>& ids, int count);

}  // namespace tarnix
