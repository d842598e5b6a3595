/*
 * Handles the KCtrls feature record. The two backplane ports become rows in the register map and
 * the node group, and each port's amplifier type word decides which amplifier node, if any, is
 * built under the group. LQ3ReadFeaturesKCtrl reserves map room, enters both ports and then probes
 * them in port order. KCtrlProbe dispatches on the type word to the CAmp or TAmp builder, which
 * creates an indexed child node and hands it the port's item. The port index travels as each
 * item's user data and is read back by KCtrlPortIndex.
 */
#include "groups/KCtrls.h"

#include "platform/endian/ByteOrder.h"
#include "core/LogRateLimit.h"
#include "core/Logging.h"
#include "engine/DeviceState.h"
#include "engine/FeatureList.h"
#include "groups/KCtrlsCAmp.h"
#include "groups/KCtrlsTAmp.h"
#include "groups/ModuleFailure.h"

#include <boost/current_function.hpp>
#include <boost/format.hpp>

namespace tarnix {

namespace LQ3 = NodeDefs::LQ3;

namespace {

constexpr const char* kModule = "LQ3KCtrl";
constexpr int kNoSpaceLine = 63;

// Enters one port's register block into the map as a row of the group, with
// its port index as the item's user data.
QV_STATUS addPort(DeviceAccess& device, DeviceStateNodeGroup& group, const FeatureBlock& block, uint32_t portIndex,
                  const char* name8, Feature** port) {
    DeviceState& state = stateOf(device);
    // Ports sit kKCtrlPortSpacing bytes apart, so port 1's address is startAddress + 8.
    const uint32_t address = block.startAddress + portIndex * kKCtrlPortSpacing;
    if (QV_STATUS s = FeatureMapInsert(state.features, address, 1, block.modulo, block.attribute, name8, port))
        return s;
    if (QV_STATUS s = DeviceStateNodeGroupAddFeatureRow(*port, device, group)) return s;
    // The index stored here is what KCtrlPortIndex reads back, and what TAmp leaves place in their
    // commands.
    return FeatureMapItemSetUserData(*port, &portIndex);
}

// The amplifier node of definition T on the port, named after the port, and
// its leaves.
template <class T>
QV_STATUS KCtrlBuildAmplifier(DeviceAccess& device, DeviceStateNodeGroup* group, const TreeNode::Ptr& groupNode,
                              Feature* port, int portIndex, KCtrlAmplifierInit init) {
    // A null builder is reported as QV_VALUE_NOT_FOUND before any node is created.
    if (!init) return QV_VALUE_NOT_FOUND;
    const TreeNode::Ptr node = CreateChild<T>(groupNode);
    // The port index becomes the child's index, so amplifiers on port 0 and port 1 get distinct
    // nodes.
    node->setIndex(portIndex);
    return init(device, group, node, port);
}

}  // namespace

// Reads the first 4 user-data bytes little-endian; port 0 and an item without user data both give
// 0.
uint32_t KCtrlPortIndex(const Feature& port) { return port.userData.size() >= 4 ? le::get32(port.userData.data()) : 0; }

QV_STATUS LQ3ReadFeaturesKCtrl(DeviceAccess& device, DeviceStateNodeGroup* group, const TreeNode::Ptr& groupNode,
                               uint16_t, const char* name8, const uint8_t* data, uint32_t length) {
    if (!data || length < kFeatureBlockBytes) return QV_BUFFER_TOO_SMALL;
    if (!group || !groupNode) return QV_VALUE_NOT_FOUND;
    const FeatureBlock block = readFeatureBlock(data);
    QVLOG_LIMITED(logging::debug) << boost::format("LQ3ReadFeaturesKCtrl: StartAddress = %08x, Reps = %u, Modulo = %u") %
                                 block.startAddress % block.reps % block.modulo;

    // Room for both ports is reserved first. An allocation failure throws a device failure instead
    // of returning, and any other non-zero status is returned.
    const QV_STATUS room = FeatureMapReserve(stateOf(device).features, int(kKCtrlPorts));
    if (room == QV_ALLOC_FAILED) throwDeviceFailure("need space for kctrl", BOOST_CURRENT_FUNCTION, kModule, kNoSpaceLine);
    if (room != QV_NO_ERROR) return room;

    Feature* ports[kKCtrlPorts] = {nullptr, nullptr};
    // Both ports are entered before either is probed; the first failure stops the rest.
    for (uint32_t p = 0; p < kKCtrlPorts; ++p)
        if (QV_STATUS s = addPort(device, *group, block, p, name8, &ports[p])) return s;
    for (uint32_t p = 0; p < kKCtrlPorts; ++p) {
        // A record that ends before a port's type word names no amplifier there.
        const uint32_t at = kFeatureBlockBytes + 4 * p;
        // E.g. with length = kFeatureBlockBytes + 4, only port 0 has a type word; port 1 gets 0
        // and stays empty.
        const uint32_t type = at + 4 <= length ? le::get32(data + at) : 0;
        if (QV_STATUS s = KCtrlProbe(device, group, groupNode, type, ports[p], int(p))) return s;
    }
    return QV_NO_ERROR;
}

QV_STATUS KCtrlProbe(DeviceAccess& device, DeviceStateNodeGroup* group, const TreeNode::Ptr& groupNode,
                     uint32_t type, Feature* port, int portIndex) {
    QVLOG_LIMITED(logging::debug) << boost::format("KCtrl %d: type=%d (0x%04x).") % portIndex % type % type;
    switch (type) {
        case KCTRL_TYPE_CAMP:
            QVLOG_LIMITED(logging::info) << "Initializing CAmp.";
            return KCtrlBuildAmplifier<LQ3::KCtrls::CAmp>(device, group, groupNode, port, portIndex, CAmpInit);
        case KCTRL_TYPE_TAMP:
            QVLOG_LIMITED(logging::info) << "Initializing TAmp.";
            return KCtrlBuildAmplifier<LQ3::KCtrls::TAmp>(device, group, groupNode, port, portIndex, TAmpInit);
        default:
            // Any other type word, 0 included, builds nothing and is not an error.
            return QV_NO_ERROR;
    }
}

}  // namespace tarnix
