/*
 * Assembles a session's received bytes into binary messages and answers each one. input copies
 * chunks into input_ through a two-state machine, reading the header and then the body. It hands
 * each finished message to dispatch, which decodes it and runs executeRequest with this object as
 * the RequestReplies. While that call runs, the refused, counted, done and listed overrides write
 * the replies and set failure_. listing_ collects a list request's text, and it is reset before
 * and after each request.
 */
#include "server/binary/IFaceDataBinary.h"

#include "core/LogRateLimit.h"
#include "core/Logging.h"
#include "server/binary/BinaryRequestDecoder.h"
#include "server/request/RequestExecutor.h"
#include "server/server/ServerStrings.h"
#include "wire/BinaryWire.h"

#include <boost/format.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace tarnix {

IFaceDataBinary::IFaceDataBinary(SessionActionsInterface& session) : IFaceDataBase(session) {
    // input_ starts with exactly the header's room.
    input_.resize(wire::kHeaderSize);
}

QV_STATUS IFaceDataBinary::hello() {
    state_ = INPUT_HEADER;
    received_ = 0;
    std::array<uint8_t, wire::kHelloSize> message;
    wire::encodeHello(message.data(), wire::Hello{uint16_t(kServerVersionMajor), uint16_t(kServerVersionMinor),
                                                  uint16_t(kServerRevision)});
    write(message.data(), uint32_t(message.size()), WRITE_CLASS_TEXT);
    return QV_NO_ERROR;
}

int32_t IFaceDataBinary::input(const uint8_t* data, uint32_t length) {
    QV_STATUS first = QV_NO_ERROR;
    while (length != 0 && !refused_) {
        // totalLength_ includes the header, so the body lands after the header in the same buffer.
        const uint32_t wanted = (state_ == INPUT_HEADER ? wire::kHeaderSize : totalLength_) - received_;
        const uint32_t taken = std::min(wanted, length);
        makeRoom(received_ + taken);
        std::memcpy(input_.data() + received_, data, taken);
        received_ += taken;
        data += taken;
        length -= taken;
        // A partial header or body is kept, and the next chunk continues it.
        if (taken < wanted) break;

        if (state_ == INPUT_HEADER) {
            totalLength_ = wire::decodeHeader(input_.data()).totalLength;
            // The length is checked before any growth, because makeRoom uses totalLength_ as its
            // cap.
            if (totalLength_ < wire::kHeaderSize || totalLength_ > kInputBufferSize) {
                refuse(totalLength_);
                return QV_CONNECTION_INVALID;
            }
            // A message of exactly 12 bytes has no body and completes at once.
            if (totalLength_ > wire::kHeaderSize) {
                state_ = INPUT_BODY;
                continue;
            }
        }
        // The message is finished before it is carried out, so that a failed
        // request is never run again and the bytes after it are the next one.
        const bool withBody = state_ == INPUT_BODY;
        state_ = INPUT_HEADER;
        received_ = 0;
        const QV_STATUS status = messageComplete();
        releaseLargeInput();
        if (status != QV_NO_ERROR) {
            QVLOG_LIMITED(logging::error)
                << boost::format(withBody ? "Error in InputBinaryMessage (w body), error code = %x."
                                          : "Error in InputBinaryMessage (w/o body), error code = %x.") %
                       status.code();
            // Only the chunk's first failure is returned; later failures are only logged.
            if (first == QV_NO_ERROR) first = status;
        }
    }
    return int32_t(first.code());
}

void IFaceDataBinary::makeRoom(uint32_t needed) {
    if (input_.size() >= needed) return;
    // Doubling keeps the copies few; the message's own length caps it.
    const std::size_t doubled = std::max<std::size_t>(needed, input_.size() * 2);
    input_.resize(std::min<std::size_t>(doubled, std::max(needed, totalLength_)));
}

void IFaceDataBinary::releaseLargeInput() {
    // A session that once got a large message does not keep its room.
    if (input_.capacity() <= kKeptInputSize) return;
    std::vector<uint8_t> small(wire::kHeaderSize);
    input_.swap(small);
}

QV_STATUS IFaceDataBinary::messageComplete() {
    const wire::BinaryMessageHeader header = wire::decodeHeader(input_.data());
    return dispatch(input_.data() + wire::kHeaderSize, header.totalLength - wire::kHeaderSize, header.type,
                    header.sequenceId);
}

void IFaceDataBinary::refuse(uint32_t totalLength) {
    // refused_ ends the loop in input, so the rest of this chunk and every later chunk is ignored.
    refused_ = true;
    QVLOG_LIMITED(logging::error) << boost::format(
                                 "Binary message with a total length of %u bytes refused (allowed: %u to %u). "
                                 "Session will be closed.") %
                                 totalLength % wire::kHeaderSize % kInputBufferSize;
    close();
}

QV_STATUS IFaceDataBinary::dispatch(const uint8_t* body, uint32_t bodyLength, uint16_t type, uint16_t sequenceId) {
    BinaryRequest decoded;
    switch (decodeBinaryRequest(type, sequenceId, body, bodyLength, decoded)) {
        case BinaryDecode::Unhandled:
            // Whatever the client asked, it waits for an answer with its id.
            writeErrorReply(sequenceId, QV_COMMAND_INTERNAL);
            // An unknown type is answered but is not reported to the caller as a failure, whereas
            // a short body is.
            return QV_NO_ERROR;
        case BinaryDecode::Short:
            writeErrorReply(sequenceId, QV_BUFFER_TOO_SMALL);
            return QV_BUFFER_TOO_SMALL;
        case BinaryDecode::Decoded:
            break;
    }
    Request& request = decoded.request;
    listing_ = BinaryListing();
    if (request.kind == RequestKind::List) {
        const uint32_t flags = decoded.listFlags;
        // The depth is passed to BinaryListChildren as its limit for each listed node.
        const uint32_t maxDepth = (flags & wire::LIST_RECURSIVE) ? 0 : 1;
        request.lister = [this, flags, maxDepth](const NodeSet& nodes) {
            for (const TreeNode::Ptr& node : nodes) {
                // Once the listing passes its size limit, the remaining nodes are skipped; listed
                // then refuses the whole listing.
                if (!listing_.complete) break;
                BinaryListChildren(0, maxDepth, *node, flags, listing_);
            }
        };
    }
    failure_ = QV_NO_ERROR;
    // The reply overrides run inside this call, so failure_ is final when it returns.
    executeRequest(*this, request, *this);
    listing_ = BinaryListing();
    return failure_;
}

void IFaceDataBinary::refused(const Request& request, QV_STATUS status) {
    writeErrorReply(request.sequenceId, status);
    // A path too long was logged where it was refused.
    if (status == QV_COMMAND_INTERNAL) failure_ = status;
}

void IFaceDataBinary::counted(const Request& request, uint32_t nodes) {
    std::array<uint8_t, wire::kCountReplySize> reply;
    // The count tells the client how many values, or how many error replies, to expect for this
    // sequence id.
    wire::encodeCountReply(reply.data(), request.readsValues() ? wire::MSG_GET_VALUE_REPLY : wire::MSG_SET_VALUE_REPLY,
                           request.sequenceId, nodes);
    writeReply(reply.data(), uint32_t(reply.size()));
}

void IFaceDataBinary::done(const Request& request, QV_STATUS status) {
    if (status != QV_NO_ERROR) {
        writeErrorReply(request.sequenceId, status);
        // A subscription that failed part way is the server's failure.
        if (request.kind != RequestKind::Update && status != QV_VALUE_NOT_FOUND) failure_ = status;
        return;
    }
    switch (request.kind) {
        case RequestKind::Subscribe: return writeEmptyReply(wire::MSG_SUBSCRIBE_REPLY, request.sequenceId);
        case RequestKind::Unsubscribe: return writeEmptyReply(wire::MSG_UNSUBSCRIBE_REPLY, request.sequenceId);
        // A successful update, and any other kind that reaches done without failing, gets the
        // update reply.
        default: return writeEmptyReply(wire::MSG_UPDATE_DEVICES_REPLY, request.sequenceId);
    }
}

void IFaceDataBinary::listed(const Request& request, bool found) {
    if (!found) return writeErrorReply(request.sequenceId, QV_VALUE_NOT_FOUND);
    if (!listing_.complete) {
        // A cut listing would look whole to the client: refuse it instead.
        QVLOG_LIMITED(logging::warning)
            << boost::format("Node list of '%s' exceeds %u bytes; answered with an error.") % request.paths %
                   kBinaryListTextLimit;
        writeErrorReply(request.sequenceId, QV_BUFFER_TOO_SMALL);
        failure_ = QV_BUFFER_TOO_SMALL;
        return;
    }
    const uint32_t textLength = uint32_t(listing_.text.size());
    // The reply's total length, which is written into its header, follows from the text length.
    std::vector<uint8_t> reply(wire::listNodesReplySize(textLength));
    wire::encodeHeader(reply.data(), wire::MSG_LIST_NODES_REPLY, uint32_t(reply.size()), request.sequenceId);
    std::memcpy(reply.data() + wire::kListTextAt, listing_.text.data(), textLength);
    writeReply(reply.data(), uint32_t(reply.size()));
}

void IFaceDataBinary::writeReply(const uint8_t* reply, uint32_t length) { write(reply, length, WRITE_CLASS_REPLY); }

void IFaceDataBinary::writeEmptyReply(uint16_t type, uint16_t sequenceId) {
    std::array<uint8_t, wire::kEmptyReplySize> reply;
    wire::encodeHeader(reply.data(), type, wire::kEmptyReplySize, sequenceId);
    writeReply(reply.data(), uint32_t(reply.size()));
}

void IFaceDataBinary::writeErrorReply(uint16_t sequenceId, QV_STATUS failure) {
    std::array<uint8_t, wire::kErrorReplySize> reply;
    wire::encodeErrorReply(reply.data(), sequenceId, wire::errorReplyCode(failure.code()));
    writeReply(reply.data(), uint32_t(reply.size()));
}

QV_STATUS BinaryHello(IFaceDataBase& protocol) {
    // A session whose protocol is not the binary one gets QV_COMMAND_INTERNAL here, and -1 from
    // InputBinaryMessage.
    auto* binary = dynamic_cast<IFaceDataBinary*>(&protocol);
    return binary ? binary->hello() : QV_STATUS(QV_COMMAND_INTERNAL);
}

int32_t InputBinaryMessage(const uint8_t* data, uint32_t length, IFaceDataBase& protocol) {
    auto* binary = dynamic_cast<IFaceDataBinary*>(&protocol);
    return binary ? binary->input(data, length) : -1;
}

QV_STATUS BinaryCommandDispatch(IFaceDataBinary& protocol, const uint8_t* body, uint32_t bodyLength, uint16_t type,
                                uint16_t sequenceId) {
    return protocol.dispatch(body, bodyLength, type, sequenceId);
}

}  // namespace tarnix
