/*
 * Drives a device's feature discovery as a step machine kept in DeviceState. Poll sends the
 * aperture request, and DeviceStateBootstrapAperture checks the tag and reads the list length.
 * LQ3ProcessFeatureList first finds the board register through the SYSTEM record, LQ3ProcessHwInfo
 * decodes that register, and the whole list is then read again and handed to
 * LQ3BuildFeatureGroups. Each request clears stepTime, and Poll re-sends the current step's
 * request whenever kBootstrapRetryInterval passes without a new request. Two temporary FeatureMap
 * rows, the list item and the board-register item, route replies to the handlers through their
 * dataFunc, and their row numbers are kept so a restarted discovery can clear them before
 * inserting again.
 */
#include "engine/FeatureBootstrap.h"

#include "platform/endian/ByteOrder.h"
#include "core/LogRateLimit.h"
#include "core/Logging.h"
#include "engine/DeviceState.h"
#include "engine/FeatureGroupBuild.h"
#include "engine/FeatureList.h"
#include "engine/MessageHandling.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tarnix {

namespace {

constexpr uint32_t kSystemCode = 12;
constexpr uint32_t kBoardRegisterOffset = 8;
constexpr uint32_t kBoardRegisterBytes = 4;
constexpr uint32_t kLowAddressBits = 0xFFF;
// Both names are nine-byte arrays because FeatureMapInsert copies eight bytes from them;
// "FEATURES" fills all eight, and the terminator is the ninth byte.
constexpr char kListItemName[9] = "FEATURES";
constexpr char kHwInfoItemName[9] = "HWINFO";  // zero-padded to 8

void request(DeviceAccess& device, DeviceState& state, uint32_t address, uint32_t length) {
    device.queueRequestData(address, length);
    // Clearing stepTime makes the next Poll start the retry clock from its own time, not from when
    // the previous step began.
    state.stepTime.reset();
}

void requestWholeList(DeviceAccess& device, DeviceState& state) {
    // The row at apertureAddress covers the aperture header followed by the list, so both come
    // back in one read.
    request(device, state, state.apertureAddress, state.apertureLength + state.featureListLength);
}

// Removes the temporary board-register item, so that a discovery that starts
// again can insert it anew at the same address.
QV_STATUS dropHwInfoItem(DeviceState& state) {
    if (state.hwInfoRow == -1) return QV_NO_ERROR;
    if (QV_STATUS s = FeatureMapClearRow(state.features, state.hwInfoRow)) return s;
    state.hwInfoItem = nullptr;
    state.hwInfoRow = -1;
    return QV_NO_ERROR;
}

// Re-sends the request the current step waits for; List and Build both wait for the whole list.
// Poll, not this function, resets the retry clock.
void repeatRequest(DeviceAccess& device, DeviceState& state) {
    switch (state.bootStep) {
        case BootStep::Aperture:
            QVLOG_LIMITED(logging::warning) << boost::format(
                                           "Requesting featurelist aperture again (Address=%08x, Length=%u)!") %
                                           state.apertureAddress % state.apertureLength;
            device.queueRequestData(state.apertureAddress, state.apertureLength);
            break;
        case BootStep::List:
        case BootStep::Build:
            QVLOG_LIMITED(logging::warning) << boost::format(
                                           "Requesting whole featurelist again (Address=%08x, Length=%u)!") %
                                           state.apertureAddress % (state.apertureLength + state.featureListLength);
            device.queueRequestData(state.apertureAddress, state.apertureLength + state.featureListLength);
            break;
        case BootStep::Board:
            QVLOG_LIMITED(logging::warning) << boost::format(
                                           "Requesting whole board register again (Address=%08x, Length=%u)!") %
                                           state.boardRegisterAddress % state.boardRegisterLength;
            device.queueRequestData(state.boardRegisterAddress, state.boardRegisterLength);
            break;
        default:
            break;
    }
}

// Step 3: the SYSTEM record names the board register, which is read next.
QV_STATUS locateBoardRegister(DeviceAccess& device, DeviceState& state, const std::vector<FeatureRecordView>& views,
                              uint32_t blockAddress) {
    // Only the first record with code 12 is used; its data starts with a register block whose
    // start address locates the board register.
    auto system = std::find_if(views.begin(), views.end(),
                               [](const FeatureRecordView& v) { return v.header.code == kSystemCode; });
    if (system == views.end()) return QV_NO_ERROR;  // asked for again after the retry interval
    if (system->dataLength < kFeatureBlockBytes) {
        QVLOG_LIMITED(logging::error) << boost::format(
                                     "The SYSTEM feature carries no register block (%u data bytes); the board "
                                     "register can't be located.") %
                                     system->dataLength;
        return QV_BUFFER_TOO_SMALL;
    }
    const FeatureBlock block = readFeatureBlock(system->data);
    // For example, a block starting at 0x4000 puts the 4-byte board register at 0x4008.
    state.boardRegisterAddress = block.startAddress + kBoardRegisterOffset;
    state.boardRegisterLength = kBoardRegisterBytes;
    // A board-register row left from an earlier pass is cleared first, because FeatureMapInsert
    // refuses an in-use row at the same address with QV_ITEM_EXISTS.
    if (QV_STATUS s = dropHwInfoItem(state)) return s;
    Feature* item = nullptr;
    if (QV_STATUS s = FeatureMapInsert(state.features, state.boardRegisterAddress, 1, kBoardRegisterBytes,
                                       blockAddress | kLowAddressBits, kHwInfoItemName, &item))
        return s;
    // The item was inserted just now, so its row is found.
    FeatureMapRowOf(item, state.features, &state.hwInfoRow).ignore();
    state.hwInfoItem = item;
    // Data read back at the board-register address reaches LQ3ProcessHwInfo through this row.
    item->dataFunc = LQ3ProcessHwInfo;
    state.bootStep = BootStep::Board;
    request(device, state, state.boardRegisterAddress, state.boardRegisterLength);
    return QV_NO_ERROR;
}

}  // namespace

void DeviceStateBootstrapRestart(DeviceAccess& device) {
    DeviceState& state = stateOf(device);
    // The retry clock runs from the restart; the next Poll sends the aperture request.
    state.bootStep = BootStep::Start;
    state.stepTime = device.now();
}

void DeviceStateBootstrapPoll(DeviceAccess& device) {
    DeviceState& state = stateOf(device);
    if (state.bootStep == BootStep::Start) {
        // A discovery that was interrupted before its board register arrived
        // left the board-register item behind.
        // A row that is gone already is all the clean-up wants.
        dropHwInfoItem(state).ignore();
        // This first request does not clear stepTime, so a retry is due one interval after the
        // restart.
        device.queueRequestData(state.apertureAddress, state.apertureLength);
        state.bootStep = BootStep::Aperture;
    }
    // Only the waiting steps from Aperture through Build are retried; Done and Start leave the
    // clock alone.
    if (state.bootStep < BootStep::Aperture || state.bootStep > BootStep::Build) return;
    const EngineTime now = device.now();
    // An unset stepTime, left by request(), starts the clock at this poll without sending
    // anything.
    if (!state.stepTime) {
        state.stepTime = now;
        return;
    }
    if (now - *state.stepTime < kBootstrapRetryInterval) return;
    repeatRequest(device, state);
    state.stepTime = now;
}

QV_STATUS DeviceStateBootstrapAperture(DeviceAccess& device, uint32_t address, uint32_t length, const uint8_t* data) {
    DeviceState& state = stateOf(device);
    // Replies at other addresses, or replies arriving in another step, are ignored with success.
    if (state.bootStep != BootStep::Aperture || address != state.apertureAddress) return QV_NO_ERROR;
    // At least 12 bytes are needed: up to eight tag bytes, then the list length as a little-endian
    // word at offset 8.
    if (length < state.apertureLength || length < 12) return QV_BUFFER_TOO_SMALL;
    const std::size_t tagLength = std::min<std::size_t>(state.apertureTag.size(), 8);
    // A tag mismatch is not an error: the step stays Aperture and Poll asks again after the
    // interval.
    if (std::memcmp(data, state.apertureTag.data(), tagLength) != 0) return QV_NO_ERROR;

    const uint32_t listLength = le::get32(data + 8);
    // The list is read as one device message; a longer one can never arrive.
    if (listLength > kDeviceMessageBufferBytes - state.apertureLength) {
        QVLOG_LIMITED(logging::error) << boost::format("Feature list length %u in the aperture header exceeds %u bytes.") %
                                     listLength % (kDeviceMessageBufferBytes - state.apertureLength);
        return QV_BUFFER_TOO_SMALL;
    }
    state.featureListLength = listLength;
    // A list row from an earlier discovery is cleared so that the row at apertureAddress can be
    // inserted again with the new length.
    if (state.featureListRow != -1) {
        if (QV_STATUS s = FeatureMapClearRow(state.features, state.featureListRow)) return s;
        state.featureListItem = nullptr;
        state.featureListRow = -1;
    }
    Feature* item = nullptr;
    if (QV_STATUS s = FeatureMapInsert(state.features, state.apertureAddress, 1,
                                       state.apertureLength + state.featureListLength,
                                       state.apertureAddress | kLowAddressBits, kListItemName, &item))
        return s;
    state.featureListItem = item;
    // The item was inserted just now, so its row is found.
    FeatureMapRowOf(item, state.features, &state.featureListRow).ignore();
    item->dataFunc = LQ3ProcessFeatureList;
    state.bootStep = BootStep::List;
    requestWholeList(device, state);
    return QV_NO_ERROR;
}

QV_STATUS LQ3ProcessFeatureList(DeviceAccess& device, Feature&, uint32_t address, uint32_t, const uint8_t* data,
                                uint32_t length) {
    DeviceState& state = stateOf(device);
    const BootStep step = state.bootStep;
    if (step != BootStep::List && step != BootStep::Build && step != BootStep::Done) return QV_NO_ERROR;
    // A reply that starts at the aperture carries the aperture header first, and that header is
    // skipped; std::min keeps the skip within a short reply. For example, an aperture length of 16
    // and a 200-byte reply parse 184 bytes from offset 16.
    const uint32_t skip = address == state.apertureAddress ? std::min(state.apertureLength, length) : 0;
    std::vector<FeatureRecordView> views;
    views.reserve(kMaxFeatureRecords);
    if (QV_STATUS s = FeatureListParse(data + skip, length - skip, views)) return s;
    // In List, the parse only serves to find the SYSTEM record. Groups are built from the second
    // full read in Build, or in Done when a later list arrives.
    if (step == BootStep::List) return locateBoardRegister(device, state, views, address);
    // The run holds one count of InitCounter, so that the device is announced
    // only once the list is built and every value it asked for has arrived.
    const bool counted = !views.empty();
    // An empty list takes no count, and LQ3BuildFeatureGroups then leaves bootStep and the
    // counters unchanged.
    if (counted) ++state.initCounter;
    return LQ3BuildFeatureGroups(device, views, counted);
}

QV_STATUS LQ3ProcessHwInfo(DeviceAccess& device, Feature&, uint32_t, uint32_t, const uint8_t* data,
                           uint32_t length) {
    DeviceState& state = stateOf(device);
    if (state.bootStep != BootStep::Board) return QV_NO_ERROR;
    if (length < kBoardRegisterBytes) {
        QVLOG_LIMITED(logging::error) << boost::format("The board register arrived with %u bytes instead of %u.") % length %
                                     kBoardRegisterBytes;
        return QV_BUFFER_TOO_SMALL;
    }
    const uint32_t word = le::get32(data);
    state.hwInfo.raw = word;
    // The low three bits give the revision and bit 3 gives the flag; for example, word 0x0D yields
    // revision 5 and flag true.
    state.hwInfo.revision = word & 7u;
    state.hwInfo.flag = (word & 8u) != 0;
    // The board-register row is needed only for this one read, so it is dropped before the list is
    // read again.
    if (QV_STATUS s = dropHwInfoItem(state)) return s;
    state.bootStep = BootStep::Build;
    // Moving to Build before the request means the list reply is built into feature groups instead
    // of being searched for SYSTEM again.
    requestWholeList(device, state);
    return QV_NO_ERROR;
}

}  // namespace tarnix
