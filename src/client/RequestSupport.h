#pragma once
#include <cstdint>
#include <functional>

#include "ClientHandle.h"
#include "wire/BinaryWire.h"

// What every request export shares: argument checks, sending a request that
// names nodes, waiting for its reply and collecting the value events that
// follow it.
namespace tarnix {
namespace client {

constexpr uint32_t kMaxPathLength = QV_MAX_PATH_LENGTH;

// One answering value event kept by a read or write request.
struct CollectedValue {
    static constexpr uint32_t kPathSize = 260;
    static constexpr uint32_t kDataSize = 64;

    uint32_t valueType = 0;
    char path[kPathSize] = {};
    uint8_t data[kDataSize] = {};
};

// A path argument as it goes on the wire.
struct PathArgument {
    const char* text = nullptr;
    uint16_t length = 0;
};

// The checks before a request that names nodes: an open socket, then a path
// of at most kMaxPathLength bytes (a missing path counts as unusable).
// The handle itself must already be valid.
QV_STATUS checkRequest(const QvHandle& handle, const char* path, PathArgument& out);

// Sends a request whose body is the path field followed by `extraSize`
// bytes that `fillExtra` writes; reports the request's sequence id.
template <class FillExtra>
QV_STATUS sendPathRequest(QvHandle& handle, uint16_t type, const PathArgument& path, uint32_t extraSize,
                          FillExtra&& fillExtra, uint16_t& sequenceId);

// checkRequest, then sendPathRequest.
template <class FillExtra>
QV_STATUS startRequest(QvHandle& handle, uint16_t type, const char* path, uint32_t extraSize, FillExtra&& fillExtra,
                       uint16_t& sequenceId);

// The same for a body that is the path alone.
QV_STATUS startRequest(QvHandle& handle, uint16_t type, const char* path, uint16_t& sequenceId);

// The status an unexpected reply stands for: an error reply by its code
// (wire::errorReplyStatus), any other type QV_COMMAND_INTERNAL.
QV_STATUS ClientErrorReplyStatus(const QvHandle& handle);

// The status one answer of a request stands for, whatever the request: a
// node that failed (an error reply) its status, anything else QV_NO_ERROR.
QV_STATUS ClientAnswerFailure(const QvHandle& handle);

// Waits for the reply with the id and checks its type; a reply of another
// type is mapped by ClientErrorReplyStatus.
QV_STATUS awaitReply(QvHandle& handle, uint16_t sequenceId, uint16_t expectedType, int32_t timeoutMs);

// The node count of a get or set reply in handle.reply; false when the reply
// is too short to hold one.
bool replyNodeCount(const QvHandle& handle, uint32_t& count);

// How the answers of a request become its status: the one place where they
// do (a poll's answers, which come as events, each by ClientAnswerFailure).
enum class AnswerRule {
    // A get: the first value kept is the answer; without one, the status of
    // the first error reply, else QV_VALUE_NOT_FOUND.
    FirstValue,
    // A set: it succeeded only when every node took it: the status of the
    // first error reply, else as FirstValue.
    EveryNode,
};

// Sees each value event of a request's answers until it keeps one (returns
// true); the event's data is whole for its type and count.
using KeepValue = std::function<bool(const wire::ValueEventView& event)>;

// Waits for the `nodes` answers with the id that follow a get or set reply,
// handing the value events to `keep`, and gives the request's status by the
// rule.
QV_STATUS ClientCollectAnswers(QvHandle& handle, uint16_t sequenceId, uint32_t nodes, AnswerRule rule,
                               const KeepValue& keep);

// Waits for the reply of the expected type, then for its answers, keeping
// the first value event of type a or b (a = b = 0: any type) with count 1.
QV_STATUS ClientCollectEvents(QvHandle& handle, uint16_t expectedReplyType, uint16_t sequenceId,
                              CollectedValue& value, uint16_t typeA, uint16_t typeB, AnswerRule rule);

// Truncation toward zero that saturates at the int64 limits; NaN gives 0.
int64_t saturatingTruncate(double value);

// ----------------------------------------------------------------------------

template <class FillExtra>
QV_STATUS sendPathRequest(QvHandle& handle, uint16_t type, const PathArgument& path, uint32_t extraSize,
                          FillExtra&& fillExtra, uint16_t& sequenceId) {
    std::vector<uint8_t> message = newMessage(wire::pathFieldSize(path.length) + extraSize);
    uint8_t* body = message.data() + wire::kHeaderSize;
    uint32_t at = wire::encodePathField(body, path.text, path.length);
    fillExtra(body + at);
    return ClientSendMessage(handle, type, message, &sequenceId);
}

template <class FillExtra>
QV_STATUS startRequest(QvHandle& handle, uint16_t type, const char* path, uint32_t extraSize, FillExtra&& fillExtra,
                       uint16_t& sequenceId) {
    PathArgument p;
    QV_STATUS st = checkRequest(handle, path, p);
    if (st != QV_NO_ERROR) return st;
    return sendPathRequest(handle, type, p, extraSize, fillExtra, sequenceId);
}

}  // namespace client
}  // namespace tarnix
