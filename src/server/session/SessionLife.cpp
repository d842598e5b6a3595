#include "server/session/SessionLife.h"

#include "core/LogRateLimit.h"
#include "core/Logging.h"
#include "core/QVException.h"
#include "core/tree/Subscriptions.h"
#include "platform/thread/Mutex.h"
#include "server/server/ServerContext.h"
#include "server/session/IFaceData.h"

namespace tarnix {
namespace {

// After the client shut down its sending side or asked to end the session,
// the answers of its requests still go out: the session ends once they are
// sent, or once the client has not taken them for this long.
constexpr auto kDrainLimit = std::chrono::seconds(2);

int32_t writeToSession(const uint8_t* data, uint32_t length, SessionActionsInterface* context, int32_t dataClass) {
    if (context) context->write(data, length, dataClass);
    return 0;
}

}  // namespace

SessionLife::~SessionLife() {
    if (idTaken_) context_.sessionIds().release(client_.sessionId);
}

void SessionLife::start(SessionActionsInterface& session, platform::SocketHandle socket) {
    uint16_t id = 0;
    if (!context_.sessionIds().acquire(id)) QV_THROW(QVException("No free session id."));
    client_.sessionId = id;
    idTaken_ = true;
    client_.interfaceType.store(INTERFACE_TEXT);
    client_.writeFunction = writeToSession;
    client_.context = &session;
    {
        UniqueLock<SharedMutex> lock(context_.treeRegistry().sessionListMutex());
        context_.treeRegistry().sessionClientList().append(client_);
        listed_ = true;
    }
    if (!platform::setReuseAddress(socket, true)) {
        QVLOG_LIMITED(logging::debug) << "Couldn't setsockopt(SO_REUSEADDR).";
    }
    if (!platform::setOutOfBandInline(socket, true)) {
        QVLOG_LIMITED(logging::debug) << "Couldn't setsockopt(SO_OOBINLINE).";
    }
    if (!platform::setNoDelay(socket, true)) {
        QVLOG_LIMITED(logging::debug) << "Couldn't setsockopt(TCP_NODELAY).";
    }
}

void SessionLife::leave() {
    if (!listed_) return;
    listed_ = false;
    QV_STATUS status = DispatcherRemoveClient(context_.treeRegistry(), &client_);
    if (status != QV_NO_ERROR) QV_THROW(QVException(status));
}

bool SessionLife::drained(bool settled, bool sent) {
    if (!settled) {
        settledAt_ = Clock::time_point();
        return false;
    }
    const auto now = Clock::now();
    if (settledAt_ == Clock::time_point()) settledAt_ = now;
    return sent || now - settledAt_ >= kDrainLimit;
}

}  // namespace tarnix
