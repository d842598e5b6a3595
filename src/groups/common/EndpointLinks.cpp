/*
 * Packs endpoint ids as little-endian u32 words into an endpoint's byte buffer, reads them back by
 * place, and builds alsoChanges functions from those places.
 */
#include "groups/common/EndpointLinks.h"

#include "platform/endian/ByteOrder.h"
#include "engine/DeviceState.h"

#include <vector>

namespace tarnix {

namespace {

constexpr std::size_t kIdBytes = 4;

}  // namespace

QV_STATUS LinkEndpoints(DeviceStateEPNode& ep, std::initializer_list<int32_t> ids) {
    // Four bytes per id: ids {7, 12} become the 8 bytes 07 00 00 00 0C 00 00 00.
    std::vector<uint8_t> bytes(ids.size() * kIdBytes);
    std::size_t at = 0;
    for (int32_t id : ids) {
        le::put32(bytes.data() + at, uint32_t(id));
        at += kIdBytes;
    }
    return DeviceStateEPNodeSetBytes(ep, uint32_t(bytes.size()), bytes.data());
}

int32_t LinkedEndpointId(const DeviceStateEPNode& ep, std::size_t index) {
    // Index 2 needs 12 bytes; a buffer of 8 gives -1.
    if (ep.bytes.size() < (index + 1) * kIdBytes) return -1;
    return int32_t(le::get32(ep.bytes.data() + index * kIdBytes));
}

EPNodePtr LinkedEndpoint(DeviceAccess& device, const DeviceStateEPNode& ep, std::size_t index) {
    const int32_t id = LinkedEndpointId(ep, index);
    // A negative id, including the -1 of a missing place, skips the search.
    if (id < 0) return EPNodePtr();
    return DeviceStateEPNodesFind(stateOf(device).epNodes, id);
}

// The places are copied into a vector because an initializer_list's elements do not outlive the
// call.
AlsoChangesFunc AlsoChangesLinked(std::initializer_list<std::size_t> places) {
    // Read at every call: a leaf may be linked after its handlers are bound.
    return [at = std::vector<std::size_t>(places)](const DeviceState&, const DeviceStateEPNode& ep,
                                                   std::vector<int32_t>& endpointIds) {
        // A place with no id adds -1 to endpointIds as well.
        for (std::size_t index : at) endpointIds.push_back(LinkedEndpointId(ep, index));
    };
}

}  // namespace tarnix
