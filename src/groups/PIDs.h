/*
 * Declares the PID controllers' node tree as nested types: a PIDS branch, one Instance per
 * controller, and under each instance its settings, its read-only readouts and a TIPPROTECT
 * sub-branch. Each node type carries its name and a compile-time array of help items giving short
 * and detailed text, the setting flag, read and write types, unit, precision, limits and default.
 * Nodes with a fixed set of choices pass the address of their own values() function to helpValues.
 * INPUT, INPUTCHANNEL, OUTPUT, OUTPUTCHANNEL and ENABLE have no storage of their own; they are
 * fields of one 32-bit control word, decoded and encoded by the handlers in
 * PIDsControlRegister.cpp.
 */
#pragma once
#include "core/tree/NodeProperty.h"
#include "engine/FeatureInitMap.h"
#include "engine/nodedefs/TabledNodeDef.h"

#include <vector>

// The PID controllers: their node definitions and the group's init. The value
// handlers are in groups/PIDsHandlers.h.
namespace tarnix {
namespace NodeDefs {
namespace LQ3 {

struct PIDs : PlainNodeDef<PIDs, 11, 104> {
    static constexpr const char* name = "PIDS";
    static constexpr HelpItem helpItems[] = {helpText("short", "PID nodes.")};

    // One controller, shown by its index alone.
    struct Instance : TabledNodeDef<Instance, NodeNameKind::None, 1, 105> {
        static constexpr const char* name = nullptr;
        static constexpr HelpItem helpItems[] = {helpText("short", "Nodes of a PID.")};

        // The lowest four bits of the control word; the handlers cap any stored code above 10 at
        // 10 on both read and write. From here to TIPPROTECT the second template argument runs 1
        // to 20 and the third runs 106 to 125, each one above the node before, and TIPPROTECT's
        // children restart the second at 1 and take 126 to 132 for the third.
        struct Input : PlainNodeDef<Input, 1, 106> {
            // Referenced by address in helpValues below, so the help shows whatever this returns;
            // the control register code numbers its input codes the same way, with 4 for the
            // auxiliary inputs and 10 for the oscillator frequency.
            static const std::vector<NodeValueListEntry>& values();
            static constexpr const char* name = "INPUT";
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Selects the input for the PID."), helpFlag("setting", true),
                helpText("read", "integer"), helpText("write", "integer"), helpInteger("default", 0),
                helpValues("values", &values)};
        };
        // Bits 4 to 7 of the control word. A write is fitted to the range of the selected input,
        // so with four demodulators and input 2, a request for 7 is stored and answered as 3. A
        // change of INPUT refits the stored channel in the same way.
        struct InputChannel : PlainNodeDef<InputChannel, 2, 107> {
            static constexpr const char* name = "INPUTCHANNEL";
            static constexpr HelpItem helpItems[] = {
                helpText("short", "If applicable, selects the channel of the selected INPUT."),
                helpText("detailed", "Sets the input channel index for the selected INPUT, i.e., 0,1,2 etc.. The "
                                     "available channels depend on the input type."),
                helpFlag("setting", true), helpText("read", "integer"), helpText("write", "integer"),
                helpInteger("default", 0)};
        };
        // Bits 8 to 11 of the control word, capped at 4. Codes 0 and 1 take their channels from
        // the front end's mixer range, 2 from the oscillators, 3 from the auxiliary outputs and 4
        // from the digital I/O.
        struct Output : PlainNodeDef<Output, 3, 108> {
            static const std::vector<NodeValueListEntry>& values();
            static constexpr const char* name = "OUTPUT";
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Selects the output for the PID."), helpFlag("setting", true),
                helpText("read", "integer"), helpText("write", "integer"), helpInteger("default", 0),
                helpValues("values", &values)};
        };
        // Bits 12 to 15 of the control word, fitted to the range of the selected output. A request
        // for 6 with output 2 and two oscillators is stored and answered as 1.
        struct OutputChannel : PlainNodeDef<OutputChannel, 4, 109> {
            static constexpr const char* name = "OUTPUTCHANNEL";
            static constexpr HelpItem helpItems[] = {
                helpText("short", "If applicable, selects the channel of the selected OUTPUT."),
                helpText("detailed", "Sets the input channel index for the selected OUTPUT, i.e., 0,1,2 etc.. The "
                                     "available channels depend on the output type"),
                helpFlag("setting", true), helpText("read", "integer"), helpText("write", "integer"),
                helpInteger("default", 6)};
        };
        // Its choices come from its own values() list, as with INPUT, OUTPUT, SETPOINTSELECT and
        // both ENABLE nodes.
        struct OutputDefaultEnable : PlainNodeDef<OutputDefaultEnable, 5, 110> {
            static const std::vector<NodeValueListEntry>& values();
            static constexpr const char* name = "OUTPUTDEFAULTENABLE";
            static constexpr HelpItem helpItems[] = {
                helpText("short", "If OUTPUTDEFAULTENABLE is set, the value specified by OUTPUTDEFAULT will be "
                                  "applied when the PID is switched off."),
                helpText("detailed", ""), helpFlag("setting", true), helpText("read", "integer"),
                helpText("write", "integer"), helpText("unit", "Boolean"), helpFlag("default", false),
                helpValues("values", &values)};
        };
        struct OutputDefault : PlainNodeDef<OutputDefault, 6, 111> {
            static constexpr const char* name = "OUTPUTDEFAULT";
            // Every writable double node here sets this; ERROR, SHIFT and RATE are only read and
            // have no such line.
            static constexpr DoubleRange doubles = DoubleRange::Finite;
            static constexpr HelpItem helpItems[] = {
                helpText("short", "If OUTPUTDEFAULTENABLE is set, this node specifies the value to be applied."),
                helpText("detailed", ""), helpFlag("setting", true), helpInteger("precision", 4),
                helpText("read", "double"), helpText("write", "double"), helpDouble("default", 0.1)};
        };
        // The three gains differ in what the error goes through before scaling, which is why I's
        // unit adds /s and D's adds *s to [OUTPUT Unit]/[INPUT Unit]. No from or to items bound
        // them, so a negative gain for negative feedback is accepted.
        struct P : PlainNodeDef<P, 7, 112> {
            static constexpr const char* name = "P";
            static constexpr DoubleRange doubles = DoubleRange::Finite;
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Proportional gain."),
                helpText("detailed", "Sets the proportional gain for the error signal. Negative feedback "
                                     "corresponds to a negative gain."),
                helpFlag("setting", true), helpInteger("precision", 4), helpText("read", "double"),
                helpText("write", "double"), helpText("unit", "[OUTPUT Unit]/[INPUT Unit]"),
                helpDouble("default", 1.0)};
        };
        struct I : PlainNodeDef<I, 8, 113> {
            static constexpr const char* name = "I";
            static constexpr DoubleRange doubles = DoubleRange::Finite;
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Proportional gain for integrator."),
                helpText("detailed", "Sets the proportional gain for the integrated (accumulated) error signal. "
                                     "Negative feedback corresponds to a negative gain."),
                helpFlag("setting", true), helpInteger("precision", 4), helpText("read", "double"),
                helpText("write", "double"), helpText("unit", "[OUTPUT Unit]/[INPUT Unit]/s"),
                helpDouble("default", 10.0)};
        };
        struct D : PlainNodeDef<D, 9, 114> {
            static constexpr const char* name = "D";
            static constexpr DoubleRange doubles = DoubleRange::Finite;
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Proportional gain for differentiator."),
                helpText("detailed", "Sets the proportional gain for the differentiated error signal. Negative "
                                     "feedback corresponds to a negative gain."),
                helpFlag("setting", true), helpInteger("precision", 4), helpText("read", "double"),
                helpText("write", "double"), helpText("unit", "[OUTPUT Unit]/[INPUT Unit]*s"),
                helpDouble("default", 0.001)};
        };
        // Given in input units because the error is formed before any gain is applied.
        struct SetPoint : PlainNodeDef<SetPoint, 10, 115> {
            static constexpr const char* name = "SETPOINT";
            static constexpr DoubleRange doubles = DoubleRange::Finite;
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Target settle point."), helpFlag("setting", true), helpInteger("precision", 4),
                helpText("read", "double"), helpText("write", "double"), helpText("unit", "[INPUT Unit]"),
                helpDouble("default", 0.1)};
        };
        struct SetPointSelect : PlainNodeDef<SetPointSelect, 11, 116> {
            static const std::vector<NodeValueListEntry>& values();
            static constexpr const char* name = "SETPOINTSELECT";
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Set point selection."), helpFlag("setting", true), helpText("read", "integer"),
                helpText("write", "integer"), helpInteger("default", 0), helpValues("values", &values)};
        };
        struct MonitorOffset : PlainNodeDef<MonitorOffset, 12, 117> {
            static constexpr const char* name = "MONITOROFFSET";
            static constexpr DoubleRange doubles = DoubleRange::Finite;
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Offset for the monitor output."), helpFlag("setting", true),
                helpInteger("precision", 4), helpText("read", "double"), helpText("write", "double"),
                helpDouble("default", 0.0)};
        };
        struct MonitorScale : PlainNodeDef<MonitorScale, 13, 118> {
            static constexpr const char* name = "MONITORSCALE";
            static constexpr DoubleRange doubles = DoubleRange::Finite;
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Scale for the monitor output."), helpFlag("setting", true),
                helpInteger("precision", 4), helpText("read", "double"), helpText("write", "double"),
                helpDouble("default", 1.0)};
        };
        // Read-only: it has no write item, no setting flag and no double range. With SETPOINT 0.1
        // and an input reading 0.3, the formula below gives ERROR = -0.2.
        struct Error : PlainNodeDef<Error, 14, 119> {
            static constexpr const char* name = "ERROR";
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Shows the error value."),
                helpText("detailed", "The calculated error is : ERROR = SETPOINT - IN."), helpInteger("precision", 4),
                helpText("read", "double"), helpText("unit", "[OUTPUT Unit]")};
        };
        // With the defaults CENTER 0.1 and RANGE 0.5, the output stays within [-0.4, 0.6]. SHIFT
        // is read relative to CENTER, so an output of 0.35 reads as SHIFT 0.25.
        struct Center : PlainNodeDef<Center, 15, 120> {
            static constexpr const char* name = "CENTER";
            static constexpr DoubleRange doubles = DoubleRange::Finite;
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Sets the output center point."), helpFlag("setting", true),
                helpInteger("precision", 4), helpText("read", "double"), helpText("write", "double"),
                helpText("unit", "[OUTPUT Unit]"), helpDouble("default", 0.1)};
        };
        // RANGE is a half-width: RANGE 0.5 around CENTER 0.1 allows a total span of 1.0.
        struct Range : PlainNodeDef<Range, 16, 121> {
            static constexpr const char* name = "RANGE";
            static constexpr DoubleRange doubles = DoubleRange::Finite;
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Sets the output range."),
                helpText("detailed",
                         "The limits for the output are : OUT = [CENTER - RANGE,CENTER + RANGE] with RANGE > 0.0."),
                helpFlag("setting", true), helpInteger("precision", 4), helpText("read", "double"),
                helpText("write", "double"), helpText("unit", "[OUTPUT Unit]"), helpDouble("default", 0.5)};
        };
        // Read-only. Since OUT lies in [CENTER - RANGE, CENTER + RANGE], the shift read here lies
        // in [-RANGE, RANGE].
        struct Shift : PlainNodeDef<Shift, 17, 122> {
            static constexpr const char* name = "SHIFT";
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Shows the output shift."),
                helpText("detailed", "The calculated output value is : OUT = CENTER + SHIFT."),
                helpInteger("precision", 4), helpText("read", "double"), helpText("unit", "[OUTPUT Unit]"),
                helpDouble("default", 0.0)};
        };
        // Bit 31 of the control word. Any nonzero write, for example 5, sets it and is answered as
        // 1; a read gives only 0 or 1.
        struct Enable : PlainNodeDef<Enable, 18, 123> {
            static const std::vector<NodeValueListEntry>& values();
            static constexpr const char* name = "ENABLE";
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Enable PID controller."), helpFlag("setting", true), helpText("read", "integer"),
                helpText("write", "integer"), helpText("unit", "Boolean"), helpInteger("default", 0),
                helpValues("values", &values)};
        };
        // Read-only, with neither a default nor a double range.
        struct Rate : PlainNodeDef<Rate, 19, 124> {
            static constexpr const char* name = "RATE";
            static constexpr HelpItem helpItems[] = {helpText("short", "Control update rate."),
                                                     helpInteger("precision", 4), helpText("read", "double"),
                                                     helpText("unit", "Samples/s")};
        };

        // Holds seven nodes and has only a short help item, with no read or write type. The enable
        // switch, the PLL choice and the ACTIVE flag come first, followed by a time constant and
        // threshold pair for each of the two states.
        struct TipProtect : PlainNodeDef<TipProtect, 20, 125> {
            static constexpr const char* name = "TIPPROTECT";
            static constexpr HelpItem helpItems[] = {
                helpText("short", "Contains nodes for configuring the Tipprotect functionality.")};

            // A distinct type from Instance::Enable even though both are named ENABLE; inside
            // TipProtect the unqualified name Enable refers to this one.
            struct Enable : PlainNodeDef<Enable, 1, 126> {
                static const std::vector<NodeValueListEntry>& values();
                static constexpr const char* name = "ENABLE";
                static constexpr HelpItem helpItems[] = {
                    helpText("short", "Enable TipProtect for the PID controller."), helpFlag("setting", true),
                    helpText("read", "integer"), helpText("write", "integer"), helpText("unit", "Boolean"),
                    helpInteger("default", 0), helpValues("values", &values)};
            };
            // An index with default 0 and no from or to limit in its help.
            struct PLL : PlainNodeDef<PLL, 2, 127> {
                static constexpr const char* name = "PLL";
                static constexpr HelpItem helpItems[] = {
                    helpText("short", "Selects a PLL for TipProtect."), helpFlag("setting", true),
                    helpText("read", "integer"), helpText("write", "integer"), helpInteger("default", 0)};
            };
            // Read-only status flag: it has no setting flag and no write type.
            struct Active : PlainNodeDef<Active, 3, 128> {
                static constexpr const char* name = "ACTIVE";
                static constexpr HelpItem helpItems[] = {
                    helpText("short", "Indicates whether TipProtect is active."), helpText("read", "integer"),
                    helpText("unit", "Boolean"), helpInteger("default", 0)};
            };
            // The help bounds it from 0 s to 1e8 s, with five digits of precision.
            struct ActiveTimeConstant : PlainNodeDef<ActiveTimeConstant, 4, 129> {
                static constexpr const char* name = "ACTIVETIMECONSTANT";
                static constexpr DoubleRange doubles = DoubleRange::Finite;
                static constexpr HelpItem helpItems[] = {
                    helpText("short", "Time constant when TipProtect is active."),
                    helpText("detailed", "Time constant for low-pass filtering the PLL error\xC2\xB2 when TipProtect "
                                         "is active, i.e., when waiting to reenable the PID controller."),
                    helpFlag("setting", true), helpInteger("precision", 5), helpText("read", "double"),
                    helpText("write", "double"), helpText("unit", "s"), helpDouble("from", 0.0),
                    helpDouble("to", 100000000.0), helpInteger("default", 0)};
            };
            // Paired with ACTIVETIMECONSTANT for the waiting-to-reenable state, while the INACTIVE
            // pair below serves the waiting-to-disable state. Both thresholds share the same 0 to
            // 129600 help bounds.
            struct ActiveThreshold : PlainNodeDef<ActiveThreshold, 5, 130> {
                static constexpr const char* name = "ACTIVETHRESHOLD";
                static constexpr DoubleRange doubles = DoubleRange::Finite;
                static constexpr HelpItem helpItems[] = {
                    helpText("short", "Threshold for the active state."),
                    helpText("detailed", "Threshold for PLL error\xC2\xB2 when TipProtect is active, i.e., when "
                                         "waiting to reenable the PID controller."),
                    helpFlag("setting", true), helpInteger("precision", 5), helpText("read", "double"),
                    helpText("write", "double"), helpText("unit", "deg\xC2\xB2"), helpDouble("from", 0.0),
                    helpDouble("to", 129600.0)};
            };
            struct InactiveTimeConstant : PlainNodeDef<InactiveTimeConstant, 6, 131> {
                static constexpr const char* name = "INACTIVETIMECONSTANT";
                static constexpr DoubleRange doubles = DoubleRange::Finite;
                static constexpr HelpItem helpItems[] = {
                    helpText("short", "Time constant when TipProtect is inactive."),
                    helpText("detailed", "Time constant for low-pass filtering the PLL error\xC2\xB2 when TipProtect "
                                         "is inactive, i.e., when waiting to disable the PID controller."),
                    helpFlag("setting", true), helpInteger("precision", 5), helpText("read", "double"),
                    helpText("write", "double"), helpText("unit", "s"), helpDouble("from", 0.0),
                    helpDouble("to", 100000000.0), helpInteger("default", 0)};
            };
            struct InactiveThreshold : PlainNodeDef<InactiveThreshold, 7, 132> {
                static constexpr const char* name = "INACTIVETHRESHOLD";
                static constexpr DoubleRange doubles = DoubleRange::Finite;
                static constexpr HelpItem helpItems[] = {
                    helpText("short", "Threshold for the inactive state."),
                    helpText("detailed", "Threshold for PLL error\xC2\xB2 when TipProtect is inactive, i.e., when "
                                         "waiting to disable the PID controller."),
                    helpFlag("setting", true), helpInteger("precision", 5), helpText("read", "double"),
                    helpText("write", "double"), helpText("unit", "deg\xC2\xB2"), helpDouble("from", 0.0),
                    helpDouble("to", 129600.0)};
            };
        };
    };
};

}  // namespace LQ3
}  // namespace NodeDefs

// Feature code 19, the PID controllers: a record of three register blocks
// (the common block with the update strobe, the controllers' blocks, and one
// the server does not use).
QV_STATUS PIDsFeatureInit(DeviceAccess& device, DeviceStateNodeGroup* group, const TreeNode::Ptr& groupNode,
                          uint16_t version, const std::vector<Feature*>& items, int count);

}  // namespace tarnix
