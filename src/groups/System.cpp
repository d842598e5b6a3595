/*
 * Builds an instrument's LQ3 system group and handles the replies to the commands it queues at
 * start-up. SystemFeatureInit creates the external-clock and hardware-revision leaves, then queues
 * a debug status command and the bitstream hash commands, in that order. The debug status reply is
 * only logged, bit by bit against DebugStatusFlagNames, and never stops the device. The hash path
 * either reads the instrument's stored digest and compares it with the embedded one, or stores the
 * embedded digest after this session programmed the FPGA; a failed read or a mismatch goes to
 * needBitstreamReprogram.
 */
#include "groups/System.h"

#include "platform/endian/ByteOrder.h"
#include "core/LogRateLimit.h"
#include "core/Logging.h"
#include "engine/DeviceState.h"
#include "engine/RegisterHandlers.h"
#include "groups/ModuleFailure.h"
#include "groups/common/BooleanUpdateData.h"
#include "groups/common/CommonHandlers.h"
#include "groups/common/GroupLeaf.h"
#include "groups/common/SharedWriteHandlers.h"
#include "groups/common/ValueReplies.h"

#include <boost/current_function.hpp>
#include <boost/format.hpp>

#include <cstring>
#include <string>

namespace tarnix {

namespace LQ3 = NodeDefs::LQ3;

namespace {

// Where the failures of this group are reported.
constexpr const char* kModule = "LQ3System";
// Handed to throwDeviceFailure together with kModule as the place of the old-bitstream failure.
constexpr int kOldBitstreamLine = 39;

const std::string kRule(44, '=');
const std::string kThinRule(44, '-');

// Right-pads a flag name with spaces to kDebugStatusNameWidth so the TRUE/FALSE column lines up; a
// longer name is kept whole, not cut.
std::string paddedName(const char* name) {
    std::string padded(name);
    if (padded.size() < kDebugStatusNameWidth) padded.append(kDebugStatusNameWidth - padded.size(), ' ');
    return padded;
}

// Does no work when debug lines are not admitted. Bit i of bits is named by entry i of
// DebugStatusFlagNames: for bits = 0x21, bit 0 (read calibration data) and bit 5 (init interrupts)
// print TRUE, every other named bit FALSE.
void logDebugStatus(uint32_t revision, uint32_t bits, const char* function) {
    if (!QV_LOG_ADMITTED(logging::debug)) return;
    QVLOG(logging::debug) << kRule;
    QVLOG(logging::debug) << function;
    QVLOG(logging::debug) << kThinRule;
    QVLOG(logging::debug) << "HWRevision: " << revision;
    const auto& names = DebugStatusFlagNames();
    for (uint32_t bit = 0; bit < names.size(); ++bit) {
        // Empty names mark bits that carry no flag; they are not printed.
        if (names[bit][0] == '\0') continue;
        QVLOG(logging::debug) << paddedName(names[bit]) << (((bits >> bit) & 1u) ? ": TRUE" : ": FALSE");
    }
    QVLOG(logging::debug) << kRule;
}

QV_STATUS queueHashCommands(DeviceAccess& device) {
    // Without programming in this session the running bitstream is unknown: its stored hash is
    // read and checked in BitstreamHashReadComplete, and a time-out is handled as an old
    // bitstream.
    if (!device.bitstreamProgrammed())
        return DeviceStateCmdRequest(device, BitstreamHashReadComplete,
                                     [](DeviceAccess& dev, const std::shared_ptr<void>&) { needBitstreamReprogram(dev); },
                                     nullptr, CMD_READ_BITSTREAM_HASH, 0, nullptr, 0);
    std::array<uint8_t, kBitstreamHashBytes> digest{};
    // Without a valid embedded design there is no digest to store, and start-up goes on without
    // error.
    if (!device.embeddedBitstreamDigest(digest)) return QV_NO_ERROR;
    QVLOG_LIMITED(logging::debug) << "storing bitstream hash";
    // The instrument keeps the digest; its reply carries nothing of use.
    return DeviceStateCmdRequest(device, nullptr, nullptr, nullptr, CMD_STORE_BITSTREAM_HASH, 0, digest.data(),
                                 uint32_t(digest.size()));
}

}  // namespace

const std::vector<NodeValueListEntry>& LQ3::System::ExtClk::values() {
    // The numbers are the stored values, 0 for the internal clock and 1 for the external one.
    static const std::vector<NodeValueListEntry> table{{"Internal clock", 0}, {"External clock", 1}};
    return table;
}

// Entry i names bit i of the debug status word; the empty entries are bits with no flag.
const std::array<const char*, 32>& DebugStatusFlagNames() {
    static const std::array<const char*, 32> names{{"read calibration data",
                                                    "read pll calibration data",
                                                    "read calib v1.2 data",
                                                    "read gain corrections data (hw < 1.2)",
                                                    "read gain-range-table data (hw >= 1.2)",
                                                    "init interrupts",
                                                    "init spi",
                                                    "init command memory",
                                                    "init interrupts system",
                                                    "init flash",
                                                    "init command handler",
                                                    "",
                                                    "",
                                                    "",
                                                    "",
                                                    "",
                                                    "valid gain corrections (hw < 1.2)",
                                                    "valid gain-range-table (hw >= 1.2)",
                                                    "valid calib v1.2 (hw >= 1.2)",
                                                    "set dac calib channel 1",
                                                    "set dac calib channel 2",
                                                    "communication pointers failed",
                                                    "initialized communication pointers",
                                                    "",
                                                    "",
                                                    "",
                                                    "",
                                                    "",
                                                    "",
                                                    "",
                                                    "default gain range set 1",
                                                    "default gain range set 2"}};
    return names;
}

QV_STATUS SystemFeatureInit(DeviceAccess& device, DeviceStateNodeGroup* group, const TreeNode::Ptr& groupNode,
                            uint16_t, const std::vector<Feature*>& items, int count) {
    // Only exactly one non-null feature record, with a group and a group node, is accepted;
    // anything else returns QV_BUFFER_TOO_SMALL before any leaf is made.
    if (count != 1 || items.size() != 1 || !items[0] || !group || !groupNode) return QV_BUFFER_TOO_SMALL;
    const Feature* record = items[0];

    EPNodePtr extClk = CreateLeaf<LQ3::System::ExtClk>(device, group, groupNode, 4, 4, record, 0, 0);
    BindRegisterSetting(*extClk, BooleanReadData, BooleanWriteNumber, BooleanUpdateData);
    // Starts the leaf at 0 (Internal clock) before its endpoint is requested.
    storeWord(*extClk, 0);
    // Each failing step returns its status at once, so the later leaf and commands are not set up.
    if (QV_STATUS s = DeviceStateRequestEP(device, extClk->epId)) return s;

    EPNodePtr revision = CreateLeaf<LQ3::System::HWRevision>(device, group, groupNode, 0, 0, record, 0, 0);
    // Only a read handler is bound: the value comes from the hardware info in the device state.
    revision->readData = HWRevisionReadData;

    if (QV_STATUS s = DeviceStateCmdRequest(device, DebugStatusRequestComplete, DebugStatusRequestTimeout, nullptr,
                                            CMD_DEBUG_STATUS, 0, nullptr, 0))
        return s;
    if (QV_STATUS s = queueHashCommands(device)) return s;
    QVLOG_LIMITED(logging::debug) << boost::format("__BITSTREAM_REV=%u") % kBitstreamRevision;
    return QV_NO_ERROR;
}

QV_STATUS HWRevisionReadData(DeviceAccess& device, const EPNodePtr& ep, uint16_t seq, uint16_t session) {
    return replyInteger(device, *ep, seq, session, VALUE_FLAG_REPLY_ONLY, int64_t(stateOf(device).hwInfo.revision));
}

void DebugStatusRequestComplete(DeviceAccess&, const uint8_t* data, uint32_t length, const std::shared_ptr<void>&) {
    // A full packet holds the hardware revision in its first little-endian word and the flag bits
    // in its second.
    if (length == kDebugStatusBytes && data) {
        logDebugStatus(le::get32(data), le::get32(data + 4), BOOST_CURRENT_FUNCTION);
        return;
    }
    // A four-byte packet still has one readable word, which the error line shows.
    if (length == 4 && data) {
        QVLOG_LIMITED(logging::error) << boost::format(
                                     "Illegal length of debug status packet detected! Length = %u, Data %u.") %
                                     length % le::get32(data);
    } else {
        QVLOG_LIMITED(logging::error) << boost::format("Illegal length of debug status packet detected! Length = %u.") %
                                     length;
    }
    // The debug status is for the log only: a packet of another length is
    // reported there and the device carries on (ending it would repeat at
    // every re-find of the instrument).
}

void DebugStatusRequestTimeout(DeviceAccess&, const std::shared_ptr<void>&) {
    // Only the function name is logged; like a wrong length, a time-out leaves the device running.
    QVLOG_LIMITED(logging::error) << BOOST_CURRENT_FUNCTION;
}

void BitstreamHashReadComplete(DeviceAccess& device, const uint8_t* data, uint32_t length,
                               const std::shared_ptr<void>&) {
    // A reply without a full digest counts as an old bitstream.
    if (length != kBitstreamHashBytes || !data) needBitstreamReprogram(device);
    std::array<uint8_t, kBitstreamHashBytes> stored{};
    std::memcpy(stored.data(), data, stored.size());
    QVLOG_LIMITED(logging::debug) << "Comparing bitstream hashes.";
    std::array<uint8_t, kBitstreamHashBytes> embedded{};
    // Without a valid embedded digest there is nothing to compare, and the running bitstream is
    // kept.
    if (!device.embeddedBitstreamDigest(embedded)) return;
    if (stored != embedded) needBitstreamReprogram(device);
}

void needBitstreamReprogram(DeviceAccess& device) {
    QVLOG_LIMITED(logging::debug) << BOOST_CURRENT_FUNCTION;
    // The flag is set before the failure is reported, so it stands whatever throwDeviceFailure
    // does.
    device.setNeedProgram();
    throwDeviceFailure("There is an old bitstream running!", BOOST_CURRENT_FUNCTION, kModule, kOldBitstreamLine);
}

}  // namespace tarnix
