#include "link/DeviceRequests.h"

#include "core/LogRateLimit.h"
#include "core/ValueRecord.h"
#include "core/fifo/BufferFifo.h"
#include "core/tree/DirectReplies.h"
#include "engine/DeviceAccess.h"
#include "engine/DeviceState.h"
#include "engine/MessageHandling.h"

namespace tarnix {

bool changeQueued(const BufferFifoBase& output, std::optional<uint32_t> endpointId) {
    return output.used() != 0 && output.anyUnread([endpointId](const uint8_t* record, uint32_t length) {
        if (length < kValueRecordHeaderSize) return false;
        const ValueRecordHeader header = getValueRecordHeader(record);
        return (header.flags & VALUE_FLAG_REPLY_ONLY) == 0 && (!endpointId || header.endpointId == *endpointId);
    });
}

bool answerMustQueue(const BufferFifoBase& output) { return output.used() != 0; }

QV_STATUS carryOutRequest(DeviceAccess& device, const uint8_t* record, uint32_t length,
                          const DirectReplyCapture& capture) {
    const QV_STATUS status = DeviceStateMsgHandler(device, record, length);
    if (capture.replied() || length < kValueRecordHeaderSize) return status;
    const ValueRecordHeader header = getValueRecordHeader(record);
    if (status == QV_NO_ERROR)
        QVLOG_LIMITED(logging::error) << "A request of endpoint " << header.endpointId << " got no answer.";
    // With the output FIFO full, the client's own time-out ends its wait instead.
    ReturnParamRequestFailed(outputOf(device), header.sequenceTag, header.sessionTag, header.endpointId,
                             status != QV_NO_ERROR ? status : QV_STATUS(QV_COMMAND_SERVER_FAILED))
        .ignore();
    return status;
}

std::vector<uint8_t> currentReply(DeviceAccess& device, uint32_t endpointId, uint16_t sequenceTag,
                                  uint16_t sessionTag) {
    const EPNodePtr ep = DeviceStateEPNodesFind(stateOf(device).epNodes, int32_t(endpointId));
    if (!ep || !ep->readData) return {};
    std::vector<uint8_t> reply;
    DirectReplyCapture capture(sequenceTag, sessionTag, true);
    // A handler that cannot answer leaves nothing to keep.
    ep->readData(device, ep, sequenceTag, sessionTag).ignore();
    capture.handOver([&](const uint8_t* record, uint32_t length) {
        if (reply.empty()) reply.assign(record, record + length);
    });
    return reply;
}

}  // namespace tarnix
