/*
 * Implements the steps that node requests share. checkRequest checks the socket and path before a
 * request is sent. awaitReply waits for the reply with the request's sequence id and turns a reply
 * of the wrong type into a status. ClientCollectAnswers then waits for as many further messages
 * with that id as the reply's node count and reduces their error replies and value events to one
 * status by an AnswerRule. Every check reads the message that the preceding wait left in
 * handle.reply and handle.replyLength, so each wait replaces what the previous one left there.
 */
#include "RequestSupport.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace tarnix {
namespace client {

namespace {

// When both filters are zero, any type passes; otherwise the type must equal one of them. For
// example, typeA 5 with typeB 0 passes type 5, and also type 0.
bool typeWanted(uint16_t type, uint16_t typeA, uint16_t typeB) {
    return (typeA == 0 && typeB == 0) || type == typeA || type == typeB;
}

void keepValue(const wire::ValueEventView& event, CollectedValue& value) {
    value.valueType = event.dataType;
    // The path is cut to kPathSize - 1 = 259 bytes so the terminator always fits; a 300-byte path
    // keeps its first 259 bytes.
    uint32_t pathLength = event.path.length < CollectedValue::kPathSize - 1 ? event.path.length
                                                                            : CollectedValue::kPathSize - 1;
    std::memcpy(value.path, event.path.text, pathLength);
    value.path[pathLength] = '\0';
    // At most kDataSize (64) bytes are copied; bytes of value.data past a shorter length are left
    // as they were.
    uint32_t dataLength = event.dataLength < CollectedValue::kDataSize ? event.dataLength : CollectedValue::kDataSize;
    std::memcpy(value.data, event.data, dataLength);
}

}  // namespace

QV_STATUS checkRequest(const QvHandle& handle, const char* path, PathArgument& out) {
    if (handle.socket == detail::kNoSocket) return QV_CONNECTION_INVALID;
    if (path == nullptr) return QV_BUFFER_TOO_SMALL;
    // strnlen stops after kMaxPathLength + 1 bytes, so no more than that is read. A path of
    // exactly kMaxPathLength bytes passes, and one byte more fails.
    size_t length = ::strnlen(path, kMaxPathLength + 1);
    if (length > kMaxPathLength) return QV_BUFFER_TOO_SMALL;
    out.text = path;
    out.length = uint16_t(length);
    return QV_NO_ERROR;
}

QV_STATUS startRequest(QvHandle& handle, uint16_t type, const char* path, uint16_t& sequenceId) {
    // The empty lambda writes nothing, which matches an extraSize of 0.
    return startRequest(handle, type, path, 0, [](uint8_t*) {}, sequenceId);
}

QV_STATUS ClientErrorReplyStatus(const QvHandle& handle) {
    const uint8_t* reply = handle.reply.data();
    // A message too short to hold the error code, or of any type other than an error reply, cannot
    // be mapped and counts as an internal fault.
    if (handle.replyLength < wire::kErrorReplySize || wire::decodeHeader(reply).type != wire::MSG_ERROR_REPLY) {
        return QV_COMMAND_INTERNAL;
    }
    return wire::errorReplyStatus(le::get16(reply + wire::kErrorCodeAt));
}

QV_STATUS ClientAnswerFailure(const QvHandle& handle) {
    // Only a header is needed to see the type. A message shorter than a header counts as no
    // failure, and a short error reply still reaches ClientErrorReplyStatus, which reports
    // QV_COMMAND_INTERNAL.
    if (handle.replyLength < wire::kHeaderSize || wire::decodeHeader(handle.reply.data()).type != wire::MSG_ERROR_REPLY)
        return QV_NO_ERROR;
    return ClientErrorReplyStatus(handle);
}

QV_STATUS awaitReply(QvHandle& handle, uint16_t sequenceId, uint16_t expectedType, int32_t timeoutMs) {
    QV_STATUS st = ClientWaitMessage(handle, sequenceId, timeoutMs);
    if (st != QV_NO_ERROR) return st;
    // A reply of another type, such as an error reply, is turned into a status instead of being
    // read as the expected reply.
    if (wire::decodeHeader(handle.reply.data()).type != expectedType) return ClientErrorReplyStatus(handle);
    return QV_NO_ERROR;
}

bool replyNodeCount(const QvHandle& handle, uint32_t& count) {
    if (handle.replyLength < wire::kCountReplySize) return false;
    count = le::get32(handle.reply.data() + wire::kReplyCountAt);
    return true;
}

QV_STATUS ClientCollectAnswers(QvHandle& handle, uint16_t sequenceId, uint32_t nodes, AnswerRule rule,
                               const KeepValue& keep) {
    bool kept = false;
    bool failed = false;
    QV_STATUS failure = QV_VALUE_NOT_FOUND;
    // The loop waits for all `nodes` answers even after a value is kept, so no answer with this id
    // stays behind. A failed wait ends the collection at once with its status.
    for (uint32_t i = 0; i < nodes; ++i) {
        QV_STATUS st = ClientWaitMessage(handle, sequenceId, kReplyTimeoutMs);
        if (st != QV_NO_ERROR) return st;
        // Only the first error reply's status is kept; later error replies are read but not
        // recorded.
        if (!failed) {
            if (QV_STATUS nodeFailed = ClientAnswerFailure(handle)) {
                failure = nodeFailed;
                failed = true;
            }
        }
        wire::ValueEventView event;
        // Once a value is kept, and for any message that is not a value event, the answer is only
        // drained.
        if (kept || !wire::decodeValueEvent(handle.reply.data(), handle.replyLength, event)) continue;
        // Events whose data does not match their type and count are skipped, so keep only ever
        // sees whole data.
        if (wire::eventDataConsistent(event.dataType, event.count, event.data, event.dataLength))
            kept = keep(event);
    }
    // With three nodes where the second sends an error reply E and the others send values,
    // FirstValue gives QV_NO_ERROR and EveryNode gives E. With no values and no errors, both rules
    // give QV_VALUE_NOT_FOUND.
    if (rule == AnswerRule::EveryNode && failed) return failure;
    return kept ? QV_STATUS(QV_NO_ERROR) : failure;
}

QV_STATUS ClientCollectEvents(QvHandle& handle, uint16_t expectedReplyType, uint16_t sequenceId,
                              CollectedValue& value, uint16_t typeA, uint16_t typeB, AnswerRule rule) {
    QV_STATUS st = awaitReply(handle, sequenceId, expectedReplyType, kReplyTimeoutMs);
    if (st != QV_NO_ERROR) return st;
    uint32_t nodes = 0;
    if (!replyNodeCount(handle, nodes)) return QV_COMMAND_INTERNAL;
    return ClientCollectAnswers(handle, sequenceId, nodes, rule, [&](const wire::ValueEventView& event) {
        // Only single-count events of a wanted type are kept; events with any other count are
        // passed over.
        if (event.count != 1 || !typeWanted(event.dataType, typeA, typeB)) return false;
        keepValue(event, value);
        return true;
    });
}

int64_t saturatingTruncate(double value) {
    // 2^63 is exact as a double, so the bounds compare exactly. For example, 1e19 gives INT64_MAX,
    // -2^63 gives INT64_MIN, 3.9 gives 3 and -3.9 gives -3. Infinities fall into the two limits.
    if (std::isnan(value)) return 0;
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (value >= kTwoTo63) return std::numeric_limits<int64_t>::max();
    if (value <= -kTwoTo63) return std::numeric_limits<int64_t>::min();
    return int64_t(value);
}

}  // namespace client
}  // namespace tarnix
