/*
 * Builds the FEATURES group's three leaves from its single register block and answers their reads
 * and updates. OPTIONS holds the feature mask taken from the block, SERIAL replies with the device
 * serial, and DEVTYPE names bits 6 and 7 of that mask. OPTIONS and DEVTYPE each keep the other's
 * endpoint id in their byte buffer, set at init. Through that link DEVTYPE reads the mask from
 * OPTIONS, and an OPTIONS update forwards a changed mask to DEVTYPE. Reads are answered as text
 * with the reply-only flag, and changes are pushed unsolicited with the changed flag.
 */
#include "groups/Features.h"

#include "platform/endian/ByteOrder.h"
#include "core/LogRateLimit.h"
#include "core/Logging.h"
#include "core/ValueRecord.h"
#include "engine/DeviceState.h"
#include "engine/RegisterHandlers.h"
#include "engine/nodedefs/NodeDefFamily.h"

#include <boost/format.hpp>

#include <algorithm>
#include <array>

namespace tarnix {

namespace LQ3 = NodeDefs::LQ3;

namespace {

constexpr std::size_t kOptionListBufferBytes = 36864;
constexpr uint32_t kDevTypeValueBytes = 4;
constexpr uint32_t kMaskBytes = 8;
// Option bit 4 is taken from the hardware info word's flag instead of the mask whenever that
// word's revision is above 0.
constexpr int kBoardFlagOption = 4;

// Names of the option bits 0 to 5; higher bits have none.
constexpr std::array<const char*, 6> kOptionNames = {"MDL", "PLX", "PIX", "RTC", "HFR", "XDM"};
constexpr std::array<const char*, 4> kDevTypeNames = {"DEFAULT", "LQ3LI", "LQ3IS", "UNKNOWN"};

// Bits 6 and 7 of the mask pick the device type; e.g. mask 0x80 gives (0x80 >> 6) & 3 = 2,
// "LQ3IS". The & 3 keeps every index inside kDevTypeNames.
uint32_t devTypeIndex(uint64_t mask) { return uint32_t(mask >> 6) & 3u; }

// OPTIONS keeps the mask little-endian in its first 8 value bytes; a shorter buffer reads as 0.
uint64_t storedMask(const DeviceStateEPNode& ep) {
    return ep.value.size() >= kMaskBytes ? le::get64(ep.value.data()) : 0;
}

// DEVTYPE and OPTIONS keep each other's endpoint id in their byte buffers.
EPNodePtr partnerOf(DeviceAccess& device, const DeviceStateEPNode& ep) {
    if (ep.bytes.size() < 4) return EPNodePtr();
    return DeviceStateEPNodesFind(stateOf(device).epNodes, int32_t(le::get32(ep.bytes.data())));
}

QV_STATUS linkPartner(DeviceStateEPNode& ep, int32_t partnerId) {
    uint8_t id[4];
    le::put32(id, uint32_t(partnerId));
    return DeviceStateEPNodeSetBytes(ep, sizeof id, id);
}

QV_STATUS replyText(DeviceAccess& device, const DeviceStateEPNode& ep, uint16_t seq, uint16_t session,
                    const std::string& text) {
    return ReturnParamValueByteArray(outputOf(device), seq, session, uint32_t(ep.epId), VALUE_FLAG_REPLY_ONLY,
                                     text.data(), uint32_t(text.size()));
}

// An unsolicited change notice answers no request, so the fixed unsolicited tags take the place of
// sequence and session.
QV_STATUS pushText(DeviceAccess& device, const DeviceStateEPNode& ep, const std::string& text) {
    return ReturnParamValueByteArray(outputOf(device), kUnsolicitedSequenceTag, kUnsolicitedSessionTag,
                                     uint32_t(ep.epId), VALUE_FLAG_CHANGED, text.data(), uint32_t(text.size()));
}

}  // namespace

const char* FeaturesDevTypeName(uint64_t mask) { return kDevTypeNames[devTypeIndex(mask)]; }

QV_STATUS FeaturesOptionList(uint64_t mask, const HwInfoWord& hwInfo, std::string& text) {
    text.clear();
    // All 64 bits are scanned, but only bits 0 to 5 have names; e.g. mask 0x09 gives "MDL\nRTC",
    // and with revision above 0 and the flag set "MDL\nRTC\nHFR".
    for (int bit = 0; bit < 64; ++bit) {
        bool set = (mask >> bit) & 1u;
        if (bit == kBoardFlagOption && hwInfo.revision > 0) set = hwInfo.flag;
        if (!set || std::size_t(bit) >= kOptionNames.size()) continue;
        const std::string name = kOptionNames[std::size_t(bit)];
        // The name, its newline and one spare byte must fit.
        if (text.size() + name.size() + 2 > kOptionListBufferBytes) return QV_BUFFER_TOO_SMALL;
        text += name;
        text += '\n';
    }
    // Drops the last separator; an empty mask yields an empty string and QV_NO_ERROR.
    if (!text.empty()) text.pop_back();
    return QV_NO_ERROR;
}

QV_STATUS FeaturesFeatureInit(DeviceAccess& device, DeviceStateNodeGroup* group, const TreeNode::Ptr& groupNode,
                              uint16_t, const std::vector<Feature*>& items, int count) {
    // Exactly one non-null item is accepted; anything else is refused as QV_BUFFER_TOO_SMALL.
    if (count != 1 || items.size() != 1 || !items[0]) return QV_BUFFER_TOO_SMALL;
    const Feature* item = items[0];
    // OPTIONS binds the whole block of instance 0; any other block size could
    // never deliver a mask.
    if (item->count < 1 || item->stride != kFeaturesBlockBytes) {
        QVLOG_LIMITED(logging::error) << boost::format("FEATURES block refused: %u instances of %u bytes at 0x%08x "
                                               "(one block of %u bytes expected).") %
                                     item->count % item->stride % item->address % kFeaturesBlockBytes;
        return QV_BUFFER_TOO_SMALL;
    }

    EPNodePtr serial =
        DeviceStateCreateFeatureEP<LQ3::Features::Serial>(device, group, groupNode, 0, 0, item, 0, 0, -1);
    serial->readData = FeaturesSerialReadData;

    EPNodePtr devType = DeviceStateCreateFeatureEP<LQ3::Features::DevType>(device, group, groupNode,
                                                                           kDevTypeValueBytes, 0, item, 0, 0, -1);
    devType->readData = FeaturesDevTypeReadData;
    devType->updateData = FeaturesDevTypeUpdateData;
    // The stored type index starts at 0, so a first mask whose index is also 0 triggers no DEVTYPE
    // push.
    storeWord(*devType, 0);

    // OPTIONS mirrors the whole block, with value and register size both equal to the stride;
    // numbers cannot be written to it, only register data.
    EPNodePtr options = DeviceStateCreateFeatureEP<LQ3::Features::Options>(
        device, group, groupNode, item->stride, int32_t(item->stride), item, 0, 0, -1);
    options->readData = FeaturesOptionsReadData;
    options->writeNumber = nullptr;
    options->writeData = DeviceStateEPWriteRegisters;
    options->requestData = DeviceStateEPRequestRegisters;
    options->updateData = FeaturesOptionsUpdateData;
    // Zeroed so reads before the first update see mask 0: no DEVTYPE bits and no mask options.
    std::fill(options->value.begin(), options->value.end(), 0);

    // A failure here returns before the two endpoints are linked, so partnerOf finds nothing for
    // either.
    if (QV_STATUS s = DeviceStateRequestEP(device, options->epId)) return s;
    QVLOG_LIMITED(logging::debug) << boost::format("CREATED SFCR Node, Modulo=%u, Address=0x%08x") % item->stride %
                                 item->address;
    if (QV_STATUS s = linkPartner(*options, devType->epId)) return s;
    // DEVTYPE is looked up again by id in the device's endpoint list; if it is absent, init fails
    // with QV_VALUE_NOT_FOUND after OPTIONS already points to it.
    EPNodePtr found = DeviceStateEPNodesFind(stateOf(device).epNodes, devType->epId);
    if (!found) return QV_VALUE_NOT_FOUND;
    return linkPartner(*found, options->epId);
}

QV_STATUS FeaturesSerialReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    return replyText(device, *ep, seq, session, std::to_string(device.serial()));
}

QV_STATUS FeaturesDevTypeReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    const EPNodePtr options = partnerOf(device, *ep);
    if (!options) return QV_VALUE_NOT_FOUND;
    return replyText(device, *ep, seq, session, FeaturesDevTypeName(storedMask(*options)));
}

QV_STATUS FeaturesDevTypeUpdateData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data,
                                    uint32_t length) {
    if (length != kMaskBytes) return QV_BUFFER_TOO_SMALL;
    const uint64_t mask = le::get64(data);
    const uint32_t index = devTypeIndex(mask);
    // Only a change of index is pushed: option bits changing on their own leave DEVTYPE silent.
    if (index == storedWord(*ep)) return QV_NO_ERROR;
    storeWord(*ep, index);
    return pushText(device, *ep, FeaturesDevTypeName(mask));
}

QV_STATUS FeaturesOptionsReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    std::string text;
    if (QV_STATUS s = FeaturesOptionList(storedMask(*ep), stateOf(device).hwInfo, text)) return s;
    return replyText(device, *ep, seq, session, text);
}

QV_STATUS FeaturesOptionsUpdateData(DeviceAccess& device, const EPNodePtr& ep, const uint8_t* data,
                                    uint32_t length) {
    // Only the full block is taken; the mask lies at kFeaturesMaskOffset inside it but is stored
    // at offset 0 of the value, where storedMask reads it.
    if (length != kFeaturesBlockBytes || ep->value.size() < kMaskBytes) return QV_BUFFER_TOO_SMALL;
    const uint64_t mask = le::get64(data + kFeaturesMaskOffset);
    // An unchanged mask returns at once, so DEVTYPE is not consulted either.
    if (mask == storedMask(*ep)) return QV_NO_ERROR;
    le::put64(ep->value.data(), mask);

    std::string text;
    if (QV_STATUS s = FeaturesOptionList(mask, stateOf(device).hwInfo, text)) return s;
    if (QV_STATUS s = pushText(device, *ep, text)) return s;
    // The new mask is handed on to DEVTYPE as 8 little-endian bytes, so DEVTYPE can push its name
    // when bits 6 and 7 change.
    const EPNodePtr devType = partnerOf(device, *ep);
    if (!devType) return QV_VALUE_NOT_FOUND;
    uint8_t maskBytes[kMaskBytes];
    le::put64(maskBytes, mask);
    return FeaturesDevTypeUpdateData(device, devType, maskBytes, kMaskBytes);
}

}  // namespace tarnix
