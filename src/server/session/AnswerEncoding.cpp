#include "server/session/AnswerEncoding.h"

#include "core/DataTypes.h"
#include "core/LogRateLimit.h"
#include "core/ValueRecord.h"
#include "core/tree/Endpoint.h"
#include "platform/endian/ByteOrder.h"
#include "server/session/ProtocolTable.h"

#include <algorithm>
#include <memory>

namespace tarnix {

namespace {

// Room for the answer of a number; a larger one (a byte array, a listing of
// samples) gets the room of the largest message.
constexpr uint32_t kFirstRoom = 4096;
constexpr uint32_t kLargestRoom = 2u << 20;

}  // namespace

void encodeRecordAnswer(const ProtocolHooks& protocol, const Endpoint& endpoint, uint16_t replyId,
                        const uint8_t* record, uint32_t length, std::vector<uint8_t>& out) {
    if (length < kValueRecordHeaderSize) return;
    const ValueRecordHeader header = getValueRecordHeader(record);
    if (header.kind == DATATYPE_REQUEST_FAILED) {
        const QV_STATUS failure =
            length >= kValueRecordFailedSize ? QV_STATUS(le::get32(record + kValueRecordValueOffset)) : QV_STATUS(QV_VALUE_NOT_FOUND);
        return encodeFailureAnswer(protocol, replyId, failure, out);
    }
    if (!protocol.valueEncode) return;
    // Made in room of this thread's own, not cleared first: most answers are
    // a few dozen bytes.
    thread_local std::unique_ptr<uint8_t[]> firstRoom(new uint8_t[kFirstRoom]);
    thread_local std::unique_ptr<uint8_t[]> largestRoom;
    uint8_t* room = firstRoom.get();
    for (uint32_t size = kFirstRoom;; size = kLargestRoom) {
        uint32_t produced = 0;
        const QV_STATUS status =
            protocol.valueEncode(endpoint.path, endpoint.precision, replyId, header.kind, room, size, produced,
                                 record + kValueRecordHeaderSize, length - kValueRecordHeaderSize);
        if (status == QV_BUFFER_TOO_SMALL && size < kLargestRoom) {
            if (!largestRoom) largestRoom.reset(new uint8_t[kLargestRoom]);
            room = largestRoom.get();
            continue;
        }
        // What the converter made up to a failure is sent all the same.
        if (status != QV_NO_ERROR) QVLOG_LIMITED(logging::error) << "Error in conversion (referenced).";
        out.insert(out.end(), room, room + std::min(produced, size));
        return;
    }
}

void encodeFailureAnswer(const ProtocolHooks& protocol, uint16_t replyId, QV_STATUS failure,
                         std::vector<uint8_t>& out) {
    if (!protocol.errorEncode) return;
    uint8_t reply[256];
    const uint32_t produced = protocol.errorEncode(replyId, failure, reply, sizeof reply);
    out.insert(out.end(), reply, reply + std::min<uint32_t>(produced, sizeof reply));
}

}  // namespace tarnix
