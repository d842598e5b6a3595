/*
 * Implements the value get and set exports on top of the shared request steps. Each export sends a
 * request naming a path, gathers the value events that answer it, and converts the kept event into
 * the caller's type. Getters use AnswerRule::FirstValue, so one node's value is enough. Setters
 * use AnswerRule::EveryNode, so an error reply from any node fails the call. Numbers and samples
 * pass through a CollectedValue of at most 64 data bytes, while byte arrays are copied from the
 * event directly; every export does its work inside guarded.
 */
#include <cstring>

#include "RequestSupport.h"

using namespace tarnix;
using namespace tarnix::client;

namespace {

// The server refuses messages above its input buffer.
constexpr uint64_t kServerMessageLimit = 1048576;

// Sends a get of the path and keeps the first answering value of type a or b.
QV_STATUS getValue(QvHandle* handle, const char* path, const void* out, uint16_t typeA, uint16_t typeB,
                   CollectedValue& value) {
    if (!handleValid(handle)) return QV_CONNECTION_INVALID;
    // out is only checked here, never written, so a null out fails before anything is sent.
    if (out == nullptr) return QV_BUFFER_TOO_SMALL;
    uint16_t id = 0;
    QV_STATUS st = startRequest(*handle, wire::MSG_GET_VALUE, path, id);
    if (st != QV_NO_ERROR) return st;
    // A typeB of 0 with a nonzero typeA narrows the answer to typeA (and type 0); both zero would
    // accept any type.
    return ClientCollectEvents(*handle, wire::MSG_GET_VALUE_REPLY, id, value, typeA, typeB, AnswerRule::FirstValue);
}

// A getter of one sample record of the given type.
template <class Sample, class Decode>
QV_STATUS getSample(QvHandle* handle, const char* path, Sample* out, uint16_t type, Decode&& decode) {
    return guarded([&] {
        CollectedValue value;
        QV_STATUS st = getValue(handle, path, out, type, 0, value);
        if (st != QV_NO_ERROR) return st;
        // A type-0 event also passes the filter when typeB is 0; this check rejects it.
        if (value.valueType != type) return QV_STATUS(QV_VALUE_NOT_FOUND);
        decode(value.data, *out);
        return QV_STATUS(QV_NO_ERROR);
    });
}

// Sends a set with an 8-byte value and waits for the answering value.
template <class Encode>
QV_STATUS setNumber(QvHandle* handle, const char* path, uint16_t type, Encode&& encode) {
    if (!handleValid(handle)) return QV_CONNECTION_INVALID;
    uint16_t id = 0;
    // The wire::kNumberSize bytes after the path field hold the number, which encode writes
    // little-endian.
    QV_STATUS st = startRequest(*handle, type, path, wire::kNumberSize, encode, id);
    if (st != QV_NO_ERROR) return st;
    CollectedValue value;
    // The answering value is collected only so that every node's outcome is seen; it is then
    // discarded.
    return ClientCollectEvents(*handle, wire::MSG_SET_VALUE_REPLY, id, value, wire::EVENT_DOUBLE, wire::EVENT_INTEGER,
                               AnswerRule::EveryNode);
}

}  // namespace

extern "C" {

QV_STATUS qvAPIGetValueD(QvHandle* handle, const char* path, double* out) {
    return guarded([&] {
        CollectedValue value;
        // An integer answer is read as signed and then converted to double; a double answer is
        // used as it is.
        QV_STATUS st = getValue(handle, path, out, wire::EVENT_DOUBLE, wire::EVENT_INTEGER, value);
        if (st != QV_NO_ERROR) return st;
        *out = value.valueType == wire::EVENT_DOUBLE ? le::getDouble(value.data) : double(int64_t(le::get64(value.data)));
        return QV_STATUS(QV_NO_ERROR);
    });
}

QV_STATUS qvAPIGetValueI(QvHandle* handle, const char* path, int64_t* out) {
    return guarded([&] {
        CollectedValue value;
        // A double answer is truncated toward zero with saturation: 2.7 gives 2, 1e19 gives
        // INT64_MAX and NaN gives 0.
        QV_STATUS st = getValue(handle, path, out, wire::EVENT_DOUBLE, wire::EVENT_INTEGER, value);
        if (st != QV_NO_ERROR) return st;
        *out = value.valueType == wire::EVENT_DOUBLE ? saturatingTruncate(le::getDouble(value.data))
                                                     : int64_t(le::get64(value.data));
        return QV_STATUS(QV_NO_ERROR);
    });
}

QV_STATUS qvAPIGetValueS(QvHandle* handle, const char* path, DataDemodSample* out) {
    return getSample(handle, path, out, wire::EVENT_DEMODSAMPLE,
                     [](const uint8_t* data, DataDemodSample& sample) { wire::decodeDemodSample(data, sample); });
}

QV_STATUS qvAPIGetValueDIO(QvHandle* handle, const char* path, DataDIOSample* out) {
    return getSample(handle, path, out, wire::EVENT_DIOSAMPLE,
                     [](const uint8_t* data, DataDIOSample& sample) { wire::decodeDIOSample(data, sample); });
}

QV_STATUS qvAPIGetValueAuxIn(QvHandle* handle, const char* path, DataAuxInSample* out) {
    return getSample(handle, path, out, wire::EVENT_AUXINSAMPLE,
                     [](const uint8_t* data, DataAuxInSample& sample) { wire::decodeAuxInSample(data, sample); });
}

QV_STATUS qvAPIGetValueB(QvHandle* handle, const char* path, uint8_t* buffer, uint32_t* length,
                         uint32_t bufferSize) {
    if (!handleValid(handle)) return QV_CONNECTION_INVALID;
    // length is zeroed first, so it reads 0 after any failure and when the value does not fit.
    if (length != nullptr) *length = 0;
    return guarded([&] {
        uint16_t id = 0;
        QV_STATUS st = startRequest(*handle, wire::MSG_GET_VALUE, path, id);
        if (st != QV_NO_ERROR) return st;
        st = ClientWaitMessage(*handle, id, kReplyTimeoutMs);
        if (st != QV_NO_ERROR) return st;
        uint32_t nodes = 0;
        // Unlike awaitReply, a reply of another type (an error reply included) or with zero nodes
        // gives QV_VALUE_NOT_FOUND rather than its error code.
        if (wire::decodeHeader(handle->reply.data()).type != wire::MSG_GET_VALUE_REPLY ||
            !replyNodeCount(*handle, nodes) || nodes == 0) {
            return QV_STATUS(QV_VALUE_NOT_FOUND);
        }
        return ClientCollectAnswers(*handle, id, nodes, AnswerRule::FirstValue, [&](const wire::ValueEventView& event) {
            if (event.dataType != wire::EVENT_BYTEARRAY || event.count != 1) return false;
            // The value is taken also when it does not fit: nothing is copied then.
            const uint32_t byteCount = le::get32(event.data);
            // With bufferSize 10 and a 12-byte value, nothing is copied and length stays 0, yet
            // the event counts as kept and the call returns QV_NO_ERROR.
            if (buffer != nullptr && byteCount <= bufferSize) {
                // A zero count copies nothing and reports a length of 0.
                if (byteCount != 0) std::memcpy(buffer, event.data + wire::kByteCountSize, byteCount);
                if (length != nullptr) *length = byteCount;
            }
            return true;
        });
    });
}

QV_STATUS qvAPIGetValueAsPollData(QvHandle* handle, const char* path) {
    if (!handleValid(handle)) return QV_CONNECTION_INVALID;
    return guarded([&] {
        uint16_t id = 0;
        QV_STATUS st = startRequest(*handle, wire::MSG_GET_VALUE_POLL, path, id);
        if (st != QV_NO_ERROR) return st;
        // Only the reply is awaited and no answers are collected, so the status reports only
        // whether any node matched.
        st = awaitReply(*handle, id, wire::MSG_GET_VALUE_REPLY, kReplyTimeoutMs);
        if (st != QV_NO_ERROR) return st;
        uint32_t nodes = 0;
        if (!replyNodeCount(*handle, nodes)) return QV_STATUS(QV_COMMAND_INTERNAL);
        return QV_STATUS(nodes == 0 ? QV_VALUE_NOT_FOUND : QV_NO_ERROR);
    });
}

QV_STATUS qvAPISetValueD(QvHandle* handle, const char* path, double value) {
    return guarded([&] {
        return setNumber(handle, path, wire::MSG_SET_DOUBLE, [value](uint8_t* at) { le::putDouble(at, value); });
    });
}

QV_STATUS qvAPISetValueI(QvHandle* handle, const char* path, int64_t value) {
    return guarded([&] {
        // The signed value goes out as its two's-complement bits.
        return setNumber(handle, path, wire::MSG_SET_INTEGER, [value](uint8_t* at) { le::put64(at, uint64_t(value)); });
    });
}

QV_STATUS qvAPISetValueB(QvHandle* handle, const char* path, const uint8_t* bytes, uint32_t length) {
    if (!handleValid(handle)) return QV_CONNECTION_INVALID;
    // An empty or missing byte array is refused before any request is made.
    if (length == 0 || bytes == nullptr) return QV_BUFFER_TOO_SMALL;
    return guarded([&] {
        PathArgument p;
        QV_STATUS st = checkRequest(*handle, path, p);
        if (st != QV_NO_ERROR) return st;
        // The sum is taken in 64 bits so that a length near 2^32 cannot wrap. Header, path body
        // and bytes together must stay within the server's 1 MiB input limit.
        if (wire::kHeaderSize + uint64_t(wire::setBytesBodySize(p.length, 0)) + length > kServerMessageLimit) {
            return QV_STATUS(QV_BUFFER_TOO_SMALL);
        }
        uint16_t id = 0;
        st = sendPathRequest(
            *handle, wire::MSG_SET_BYTES, p, wire::kByteCountSize + length,
            [&](uint8_t* at) {
                // The byte count goes first, then the bytes themselves.
                le::put32(at, length);
                std::memcpy(at + wire::kByteCountSize, bytes, length);
            },
            id);
        if (st != QV_NO_ERROR) return st;
        CollectedValue value;
        // Only an integer answer is kept; a type-0 event also passes this filter and is rejected
        // by the check below.
        st = ClientCollectEvents(*handle, wire::MSG_SET_VALUE_REPLY, id, value, wire::EVENT_INTEGER, 0,
                                 AnswerRule::EveryNode);
        if (st != QV_NO_ERROR) return st;
        // The node answers with the number of bytes it took.
        if (value.valueType != wire::EVENT_INTEGER || int64_t(le::get64(value.data)) != int64_t(length)) {
            // A node that took fewer bytes than were sent, say 100 of 120, fails the call even
            // though no node sent an error reply.
            return QV_STATUS(QV_COMMAND_SERVER_FAILED);
        }
        return QV_STATUS(QV_NO_ERROR);
    });
}

}  // extern "C"
