/*
 * Runs client requests on the device state and decides whether their answers must go through the
 * device's output FIFO. A request runs through DeviceStateMsgHandler, and when a
 * DirectReplyCapture saw no reply to it, a failure record is written in its place. An endpoint's
 * current reply comes as bytes by calling its readData under a capture. Before a write, those
 * replies are stored for the written endpoint and for each endpoint it also changes; afterwards
 * they are read again, and any that differs without a change record of its own is written to the
 * FIFO as an unsolicited change.
 */
#include "link/DeviceRequests.h"

#include "core/LogRateLimit.h"
#include "core/ValueRecord.h"
#include "core/fifo/BufferFifo.h"
#include "core/tree/DirectReplies.h"
#include "engine/DeviceAccess.h"
#include "engine/DeviceState.h"
#include "engine/MessageHandling.h"

#include <algorithm>

namespace tarnix {

bool changeQueued(const BufferFifoBase& output, std::optional<uint32_t> endpointId) {
    // An empty FIFO answers at once, without a scan of its records.
    return output.used() != 0 && output.anyUnread([endpointId](const uint8_t* record, uint32_t length) {
        if (length < kValueRecordHeaderSize) return false;
        const ValueRecordHeader header = getValueRecordHeader(record);
        // A record counts when it lacks the reply-only flag and either no endpoint was given or
        // its own endpoint matches.
        return (header.flags & VALUE_FLAG_REPLY_ONLY) == 0 && (!endpointId || header.endpointId == *endpointId);
    });
}

bool answerMustQueue(const BufferFifoBase& output) { return output.used() != 0; }

QV_STATUS carryOutRequest(DeviceAccess& device, const uint8_t* record, uint32_t length,
                          const DirectReplyCapture& capture) {
    const QV_STATUS status = DeviceStateMsgHandler(device, record, length);
    // A captured reply means the request was answered; a record too short for a header yields no
    // tags to answer with.
    if (capture.replied() || length < kValueRecordHeaderSize) return status;
    const ValueRecordHeader header = getValueRecordHeader(record);
    // A handler that reported success but wrote no reply gets a rate-limited error log; the client
    // still gets a failure record, with status QV_COMMAND_SERVER_FAILED.
    if (status == QV_NO_ERROR)
        QVLOG_LIMITED(logging::error) << "A request of endpoint " << header.endpointId << " got no answer.";
    // With the output FIFO full, the client's own time-out ends its wait instead.
    ReturnParamRequestFailed(outputOf(device), header.sequenceTag, header.sessionTag, header.endpointId,
                             status != QV_NO_ERROR ? status : QV_STATUS(QV_COMMAND_SERVER_FAILED))
        .ignore();
    return status;
}

namespace {

// Whether two value records carry the same value, whatever their tags and flags.
bool sameValue(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Records of different sizes, or ones shorter than a header, never count as equal.
    if (a.size() != b.size() || a.size() < kValueRecordHeaderSize) return false;
    const ValueRecordHeader first = getValueRecordHeader(a.data());
    const ValueRecordHeader second = getValueRecordHeader(b.data());
    // Only endpoint, kind and the bytes from the value offset onward are compared, so a change of
    // tags or flags alone leaves two records equal.
    return first.endpointId == second.endpointId && first.kind == second.kind &&
           std::equal(a.begin() + kValueRecordValueOffset, a.end(), b.begin() + kValueRecordValueOffset);
}

}  // namespace

std::vector<uint8_t> currentReply(DeviceAccess& device, uint32_t endpointId, uint16_t sequenceTag,
                                  uint16_t sessionTag) {
    const EPNodePtr ep = DeviceStateEPNodesFind(stateOf(device).epNodes, int32_t(endpointId));
    // An endpoint with no node or no read handler yields an empty reply, which callers treat as
    // unreadable.
    if (!ep || !ep->readData) return {};
    std::vector<uint8_t> reply;
    DirectReplyCapture capture(sequenceTag, sessionTag, true);
    // A handler that cannot answer leaves nothing to keep.
    ep->readData(device, ep, sequenceTag, sessionTag).ignore();
    capture.handOver([&](const uint8_t* record, uint32_t length) {
        // Only the first captured record is kept; any later ones are dropped.
        if (reply.empty()) reply.assign(record, record + length);
    });
    return reply;
}

}  // namespace tarnix

namespace tarnix {

std::vector<OutputHold::ValueBefore> valuesBeforeWrite(DeviceAccess& device, uint32_t endpointId,
                                                       uint16_t sequenceTag, uint16_t sessionTag) {
    std::vector<OutputHold::ValueBefore> before;
    // The written endpoint always comes first, followed by each endpoint that
    // DeviceStateEPNodeAlsoChanges names for it.
    before.push_back({endpointId, currentReply(device, endpointId, sequenceTag, sessionTag)});
    for (const int32_t other : DeviceStateEPNodeAlsoChanges(stateOf(device), int32_t(endpointId)))
        before.push_back({uint32_t(other), currentReply(device, uint32_t(other), sequenceTag, sessionTag)});
    return before;
}

void pushQuietChanges(DeviceAccess& device, uint32_t endpointId, const std::vector<OutputHold::ValueBefore>& before,
                      const OutputHold::Answers& answers) {
    for (const OutputHold::ValueBefore& value : before) {
        // Skipped: the written endpoint, endpoints that could not be read before, and endpoints
        // whose change is already among the answers.
        if (value.endpointId == endpointId || value.reply.empty() || answers.changed(value.endpointId)) continue;
        const ValueRecordHeader tags = getValueRecordHeader(value.reply.data());
        // The tags stored in the earlier reply are used again, so the comparison below sees value
        // bytes only.
        std::vector<uint8_t> now = currentReply(device, value.endpointId, tags.sequenceTag, tags.sessionTag);
        if (now.empty() || sameValue(value.reply, now)) continue;
        ValueRecordHeader header = getValueRecordHeader(now.data());
        // Unsolicited tags and the changed flag make the record a change pushed to subscribers,
        // not an answer to any session.
        header.sequenceTag = kUnsolicitedSequenceTag;
        header.sessionTag = kUnsolicitedSessionTag;
        header.flags = VALUE_FLAG_CHANGED;
        putValueRecordHeader(now.data(), header);
        FifoWriter writer(outputOf(device), uint32_t(now.size()));
        // With no room in the FIFO this change is logged and dropped, and the loop goes on to the
        // other endpoints.
        if (!writer.isValid()) {
            QVLOG_LIMITED(logging::error) << "The change of endpoint " << value.endpointId
                                          << " that a write made found no room in the output.";
            continue;
        }
        writer.commit(now.data(), uint32_t(now.size()));
    }
}

}  // namespace tarnix
