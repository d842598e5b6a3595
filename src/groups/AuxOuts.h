/*
 * Declares the AUXOUTS node definitions as constant data, plus the group's two entry points. Each
 * definition names its node and passes its sibling order and node type id as template arguments;
 * TabledNodeDef::help writes its help items into the node. A leaf whose items include "write" =
 * "double" must also declare `doubles` or the build fails, which is why SCALE and OFFSET carry
 * DoubleRange::Clamped and the read-only VALUE carries none.
 */
#pragma once
#include "engine/FeatureInitMap.h"
#include "engine/nodedefs/TabledNodeDef.h"
#include "groups/common/InstanceNodeDef.h"

namespace tarnix {
namespace NodeDefs {
namespace LQ3 {

// Sibling order 17, node type id 173; DeviceStateGetNodeGroup<AuxOuts> finds or makes the group by
// this id.
struct AuxOuts : PlainNodeDef<AuxOuts, 17, 173> {
    static constexpr const char* name = "AUXOUTS";
    static constexpr HelpItem helpItems[] = {helpText("short", "Nodes of Auxiliary outputs.")};

    // Unnamed instance node, type id 174; AuxOutsFeatureInit makes one per output counted in the
    // register block.
    struct Instance : InstanceNodeDef<Instance, 174> {
        static constexpr const char* name = nullptr;
        static constexpr HelpItem helpItems[] = {helpText("short", "Nodes of an Auxiliary output.")};

        // Has no "write" item, so it declares no doubles; reads a double in volts, from -10 to 10,
        // precision 3.
        struct Value : PlainNodeDef<Value, 1, 175> {
            static constexpr const char* name = "VALUE";
            static constexpr HelpItem helpItems[] = {helpInteger("precision", 3), helpText("short", "Output value."),
                                                     helpText("read", "double"),   helpText("unit", "V"),
                                                     helpDouble("from", -10.0),    helpDouble("to", 10.0)};
        };
        // Shares one register word with DEMODSELECT; values() lists the signals, with Manual as -1
        // and X through PLL 1 as 0 to 5.
        struct OutputSelect : PlainNodeDef<OutputSelect, 2, 176> {
            static constexpr const char* name = "OUTPUTSELECT";
            static const std::vector<NodeValueListEntry>& values();
            static constexpr HelpItem helpItems[] = {helpFlag("setting", true),
                                                     helpText("short", "Signal to be given out."),
                                                     helpText("read", "integer"), helpText("write", "integer"),
                                                     helpValues("values", values)};
        };
        // Has no register of its own; AuxOutsFeatureInit binds it as a server setting at the
        // OUTPUTSELECT offset, default 0.
        struct DemodSelect : PlainNodeDef<DemodSelect, 3, 177> {
            static constexpr const char* name = "DEMODSELECT";
            static constexpr HelpItem helpItems[] = {helpFlag("setting", true),
                                                     helpText("short", "Source demodulator."),
                                                     helpText("read", "integer"),
                                                     helpText("write", "integer"),
                                                     helpInteger("default", 0),
                                                     helpText("unit", "Index")};
        };
        // Writes a double, so it declares Clamped for an infinity; precision 2, no unit or range
        // given.
        struct Scale : PlainNodeDef<Scale, 4, 178> {
            static constexpr const char* name = "SCALE";
            static constexpr DoubleRange doubles = DoubleRange::Clamped;
            static constexpr HelpItem helpItems[] = {helpFlag("setting", true), helpInteger("precision", 2),
                                                     helpText("short", "Scaling of the signal which is given out."),
                                                     helpText("read", "double"), helpText("write", "double")};
        };
        // Applied after scaling; writes a double clamped as declared, in volts from -2560 to 2560,
        // default 0.
        struct Offset : PlainNodeDef<Offset, 5, 179> {
            static constexpr const char* name = "OFFSET";
            static constexpr DoubleRange doubles = DoubleRange::Clamped;
            static constexpr HelpItem helpItems[] = {helpFlag("setting", true),
                                                     helpInteger("precision", 3),
                                                     helpText("short", "Value to be added to the output."),
                                                     helpText("detailed", "The offset value is applied after scaling."),
                                                     helpText("read", "double"),
                                                     helpText("write", "double"),
                                                     helpText("unit", "V"),
                                                     helpDouble("from", -2560.0),
                                                     helpDouble("to", 2560.0),
                                                     helpDouble("default", 0.0)};
        };
    };
};

}  // namespace LQ3
}  // namespace NodeDefs

// Feature code 8, the auxiliary outputs: a record of one register block, one
// instance per output. AUXOUTS/n has VALUE (the level the output gives out),
// OUTPUTSELECT and DEMODSELECT (the signal, sharing one register word), SCALE
// and OFFSET (groups/AuxOutsHandlers.h, groups/AuxOutsScale.h).
QV_STATUS AuxOutsFeatureInit(DeviceAccess& device, DeviceStateNodeGroup* group, const TreeNode::Ptr& groupNode,
                             uint16_t version, const std::vector<Feature*>& items, int count);
// Runs once every group of a list exists.
QV_STATUS AuxOutsFeatureLink(DeviceAccess& device, const TreeNode::Ptr& groupNode,
                             const std::vector<int>& ids, int count);

}  // namespace tarnix
