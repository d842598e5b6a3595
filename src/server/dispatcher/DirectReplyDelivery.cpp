#include "server/dispatcher/DirectReplyDelivery.h"

#include "core/ValueRecord.h"
#include "core/tree/DirectReplies.h"
#include "core/tree/Endpoint.h"
#include "core/tree/SessionClient.h"
#include "server/server/ServerContext.h"
#include "server/session/IFaceData.h"

#include <shared_mutex>

namespace tarnix {

namespace {

bool deliver(ServerContext& context, const Endpoint& endpoint, const uint8_t* record, uint32_t length) {
    if (length < kValueRecordHeaderSize) return false;
    const ValueRecordHeader header = getValueRecordHeader(record);
    if (header.sessionTag == kUnsolicitedSessionTag) return false;
    TreeRegistry& trees = context.treeRegistry();
    // Held while the session takes the answer: it cannot go away meanwhile.
    UniqueLock<SharedMutex> lock(trees.sessionListMutex());
    SessionClient* asking = trees.sessionClientList().find(header.sessionTag);
    // A session between two protocols takes no answer now; the dispatcher
    // gives it later.
    if (!asking || !asking->context || asking->interfaceType.load() == INTERFACE_NONE) return false;
    asking->context->answerRecord(endpoint, record, length);
    return true;
}

}  // namespace

void installDirectReplyDelivery(ServerContext& context) {
    context.treeRegistry().setDirectReplyDeliverer(
        [&context](const Endpoint& endpoint, const uint8_t* record, uint32_t length) {
            return deliver(context, endpoint, record, length);
        });
}

void removeDirectReplyDelivery(ServerContext& context) { context.treeRegistry().setDirectReplyDeliverer(nullptr); }

}  // namespace tarnix
