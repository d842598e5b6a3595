#include "server/session/SessionInput.h"

#include "core/LogRateLimit.h"
#include "core/Logging.h"
#include "core/QVException.h"
#include "server/server/ServerContext.h"
#include "server/session/AnswerOrder.h"
#include "server/session/ProtocolTable.h"

#include <boost/format.hpp>

namespace tarnix {

SessionInput::SessionInput(platform::SocketHandle socket, SessionActionsInterface& session, ServerContext& context,
                           SessionClient& client, AnswerOrder& answers)
    : socket_(socket),
      session_(session),
      context_(context),
      client_(client),
      answers_(answers) {}

SessionInput::Fed SessionInput::speakRequested() {
    select(InterfaceType(requested_.load()));
    requested_.store(current_.load());
    if (carried_.empty()) return Fed::Taken;
    std::vector<uint8_t> carried;
    carried.swap(carried_);
    return feed(carried.data(), uint32_t(carried.size()));
}

void SessionInput::carry(const uint8_t* data, uint32_t length, bool lineFeedDue) {
    carried_.assign(data, data + length);
    lineFeedDue_ = lineFeedDue;
}

SessionInput::Receipt SessionInput::receive() {
    Receipt receipt;
    // On the session thread's stack, whose pages cost memory only once a read
    // fills them: no allocation at all, where a crowd of new session threads
    // queued for the C library's pools and the address space's lock (a holder
    // of either that a busy machine put off its CPU kept every newcomer from
    // its greeting). What a protocol keeps of it beyond this read it copies.
    uint8_t buffer[kReceiveBufferSize];
    receipt.bytes = platform::receiveSome(socket_, buffer, kReceiveBufferSize);
    if (receipt.bytes > 0) {
        receipt.fed = feed(buffer, uint32_t(receipt.bytes));
    } else if (receipt.bytes == 0) {
        // The client shut down its sending side: the protocol finishes a
        // pending partial line.
        if (protocol_ && hooks_ && hooks_->input) receipt.fed = feed(nullptr, 0);
    } else {
        receipt.error = platform::lastSocketError();
    }
    return receipt;
}

SessionInput::Fed SessionInput::feed(const uint8_t* data, uint32_t length) {
    // A line feed that ends the old protocol's last line is not the new one's.
    if (lineFeedDue_ && length != 0) {
        lineFeedDue_ = false;
        if (data[0] == '\n') {
            ++data;
            if (--length == 0) return Fed::Taken;
        }
    }
    if (!protocol_ || !hooks_ || !hooks_->input) {
        QVLOG_LIMITED(logging::error) << "Session got no input function.";
        return Fed::Troubled;
    }
    int32_t result = 0;
    try {
        result = hooks_->input(data, length, *protocol_);
    } catch (const std::exception&) {
        // Whatever one client sends must not end the whole server: the
        // failure ends this session only.
        if (QV_LOG_ADMITTED(logging::error)) logCurrentExceptionBanner();
        return Fed::Broken;
    }
    if (result != 0) {
        QVLOG_LIMITED(logging::error) << "Session had an error in the read handler.";
        return Fed::Troubled;
    }
    return Fed::Taken;
}

void SessionInput::select(InterfaceType type) {
    if (type == INTERFACE_NONE) return;
    if (type != INTERFACE_TEXT && type != INTERFACE_BINARY) QV_THROW(QVException());
    std::shared_ptr<const ProtocolHooks> hooks = getProtocolHooks(context_.protocols(), type);
    if (!hooks || !hooks->create || !hooks->input)
        QV_THROW(QVException((boost::format("No protocol available for interface type %u.") % type).str()));
    hooks_ = hooks;
    protocol_ = hooks_->create(session_);
    if (hooks_->greet) {
        QV_STATUS status = hooks_->greet(*protocol_);
        if (status != QV_NO_ERROR) QV_THROW(QVException(status));
    }
    answers_.setProtocol(hooks_);
    current_.store(type);
    client_.interfaceType.store(type);
    context_.treeRegistry().noteProtocolSwitch();
}

void SessionInput::dropProtocol() {
    if (current_.load() > INTERFACE_BINARY) QV_THROW(QVException());
    if (protocol_ && hooks_ && hooks_->release) hooks_->release(*protocol_);
    current_.store(INTERFACE_NONE);
    answers_.setProtocol(nullptr);
    protocol_.reset();
    hooks_.reset();
    client_.interfaceType.store(INTERFACE_NONE);
    context_.treeRegistry().noteProtocolSwitch();
}

}  // namespace tarnix
