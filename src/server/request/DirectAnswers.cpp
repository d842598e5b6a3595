/*
 * Builds the callback that turns a record read at once into a reply on the session: it looks up
 * the session protocol's hooks, encodes the payload past the record header with the target's path
 * and precision, and queues the encoded bytes. A missing hook, a record shorter than its header or
 * a target without an endpoint drops the answer.
 */
#include "server/request/DirectAnswers.h"

#include "core/LogRateLimit.h"
#include "core/Logging.h"
#include "core/ValueRecord.h"
#include "core/tree/Endpoint.h"
#include "server/server/ServerContext.h"

#include <vector>

namespace tarnix {

namespace {
// Room for the answer of any node that answers at once.
constexpr uint32_t kAnswerCapacity = 65536;
}  // namespace

DirectAnswer DirectAnswersTo(IFaceDataBase& protocol) {
    return [&protocol](const PostTarget& target, const uint8_t* record, uint32_t length) {
        const std::shared_ptr<const ProtocolHooks> hooks =
            getProtocolHooks(protocol.serverContext().protocols(), protocol.getInterface());
        if (!hooks || !hooks->valueEncode || length < kValueRecordHeaderSize || !target.endpoint) return;
        const ValueRecordHeader header = getValueRecordHeader(record);
        // One buffer per thread, sized once and reused by every later call on that thread.
        thread_local std::vector<uint8_t> out(kAnswerCapacity);
        uint32_t produced = 0;
        if (hooks->valueEncode(target.endpoint->path, target.endpoint->precision, header.sequenceTag, header.kind,
                               out.data(), kAnswerCapacity, produced, record + kValueRecordHeaderSize,
                               length - kValueRecordHeaderSize) != QV_NO_ERROR) {
            // A failed encode is only logged; whatever it produced is still queued below.
            QVLOG_LIMITED(logging::error) << "Error in conversion (referenced).";
        }
        // A hook reporting more than the buffer holds, say 70000, is cut to 65536 so the queue
        // never reads past the buffer.
        if (produced > kAnswerCapacity) produced = kAnswerCapacity;
        protocol.queueReply(out.data(), produced);
    };
}

}  // namespace tarnix
