/*
 * Finds or makes the device's node groups and turns fresh leaf nodes into endpoints.
 * DeviceStateGetNodeGroupOfType keeps at most one group per type id in state.nodeGroups, each
 * owned there through a unique_ptr. DeviceStateBindLeaf links a node to four places in turn: the
 * tree's endpoint table, the endpoint records, the register map when it has a row, and its group;
 * it throws at the first failure.
 */
#include "engine/nodedefs/NodeDefFamily.h"

#include "core/QVException.h"
#include "core/tree/TreeEndpoints.h"
#include "engine/DeviceState.h"

namespace tarnix {

QV_STATUS DeviceStateGetNodeGroupOfType(DeviceAccess& device, int32_t typeId, DeviceStateNodeGroup** out,
                                        const TreeNode::Ptr& parent, TreeNode::Ptr (*makeNode)(const TreeNode::Ptr&)) {
    DeviceState& state = stateOf(device);
    // First match by type id wins; `parent` and makeNode are then unused, so a second call with
    // another parent returns the group under the first parent.
    for (const auto& group : state.nodeGroups) {
        if (group->typeId == typeId) {
            if (out) *out = group.get();
            return QV_NO_ERROR;
        }
    }
    auto group = std::make_unique<DeviceStateNodeGroup>(typeId);
    group->node = makeNode(parent);
    state.nodeGroups.push_back(std::move(group));
    // The pointer handed out stays valid as the vector grows, since only the unique_ptr moves, not
    // the group.
    if (out) *out = state.nodeGroups.back().get();
    return QV_NO_ERROR;
}

int32_t DeviceStateRowOf(DeviceAccess& device, const Feature* item) {
    const FeatureMap& map = stateOf(device).features;
    int row = -1;
    // An item that is not in the map leaves row at -1, which is checked next.
    FeatureMapRowOf(item, map, &row).ignore();
    // A row at or beyond map.maximum counts as no row, the same bound
    // DeviceStateNodeGroupAddFeatureRow checks.
    return row >= 0 && row < map.maximum ? row : -1;
}

EPNodePtr DeviceStateBindLeaf(DeviceAccess& device, DeviceStateNodeGroup* group, const TreeNode::Ptr& node,
                              uint32_t valueSize, int32_t registerSize, int32_t row, int32_t instance, int32_t offset,
                              int32_t nameIndex, DoubleRange doubles) {
    DeviceState& state = stateOf(device);
    if (nameIndex > -1) node->setIndex(nameIndex);
    int64_t precision = 0;
    // The node's "precision" help property goes to the tree endpoint narrowed to uint16_t; AUXOUTS
    // VALUE declares 3, SCALE 2.
    node->getProperty("precision", precision);
    int32_t id = -1;
    if (DispatcherTreeAddEndpoint(state.tree, node, uint16_t(precision), &id, doubles) != QV_NO_ERROR)
        QV_THROW(QVException("Can't add endpoint."));
    EPNodePtr ep = DeviceStateEPNodesAdd(state.epNodes, id, valueSize);
    ep->takes = node->endpoint()->takes;
    ep->row = row;
    ep->instance = instance;
    ep->offset = offset;
    ep->registerSize = registerSize;
    // Only leaves with a row join the register map, as a subfeature at (instance, offset) of
    // registerSize bytes.
    if (row >= 0 &&
        FeatureMapAddSubfeature(state.features, row, instance, uint32_t(offset), uint32_t(registerSize), id) !=
            QV_NO_ERROR)
        QV_THROW(QVException("Can't add subfeature."));
    // A null group throws, so every leaf needs some group; a duplicate epId in the group only logs
    // and still counts as success.
    if (!group || DeviceStateNodeGroupRegisterEP(*group, ep) != QV_NO_ERROR)
        QV_THROW(QVException("Can't register epnode."));
    return ep;
}

}  // namespace tarnix
