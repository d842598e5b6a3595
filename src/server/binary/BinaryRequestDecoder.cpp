/*
 * Decodes a binary request message into a protocol-neutral Request. kindOf maps the message type
 * to a RequestKind, and the alternate set types map to the same kind. decodeFields then reads that
 * kind's body fields, and the path is copied up to its first NUL.
 */
#include "server/binary/BinaryRequestDecoder.h"

#include "wire/BinaryWire.h"

#include <algorithm>

namespace tarnix {
namespace {

bool kindOf(uint16_t type, RequestKind& kind) {
    switch (type) {
        case wire::MSG_LIST_NODES: kind = RequestKind::List; return true;
        case wire::MSG_GET_VALUE: kind = RequestKind::Get; return true;
        case wire::MSG_GET_VALUE_POLL: kind = RequestKind::Poll; return true;
        case wire::MSG_SET_INTEGER:
        case wire::MSG_SET_INTEGER_ALT: kind = RequestKind::SetInteger; return true;
        case wire::MSG_SET_DOUBLE:
        case wire::MSG_SET_DOUBLE_ALT: kind = RequestKind::SetDouble; return true;
        case wire::MSG_SET_BYTES:
        case wire::MSG_SET_BYTES_ALT: kind = RequestKind::SetBytes; return true;
        case wire::MSG_SUBSCRIBE: kind = RequestKind::Subscribe; return true;
        case wire::MSG_UNSUBSCRIBE: kind = RequestKind::Unsubscribe; return true;
        case wire::MSG_UPDATE_DEVICES: kind = RequestKind::Update; return true;
        default: return false;
    }
}

// The fields of the body; false when it is shorter than any of them.
bool decodeFields(const uint8_t* body, uint32_t bodyLength, BinaryRequest& out, wire::PathView& path) {
    Request& request = out.request;
    switch (request.kind) {
        case RequestKind::List:
            return wire::decodeListNodesBody(body, bodyLength, path, out.listFlags);
        case RequestKind::SetInteger:
            return wire::decodeSetIntegerBody(body, bodyLength, path, request.integer);
        case RequestKind::SetDouble:
            return wire::decodeSetDoubleBody(body, bodyLength, path, request.number);
        case RequestKind::SetBytes:
            return wire::decodeSetBytesBody(body, bodyLength, path, request.bytes, request.byteCount);
        // Get, Poll, Subscribe and Unsubscribe bodies carry only the path.
        default:
            return wire::decodePathField(body, bodyLength, path);
    }
}

}  // namespace

BinaryDecode decodeBinaryRequest(uint16_t type, uint16_t sequenceId, const uint8_t* body, uint32_t bodyLength,
                                 BinaryRequest& out) {
    // The reset ensures that no field of an earlier decode survives into this one.
    out = BinaryRequest();
    out.request.sequenceId = sequenceId;
    if (!kindOf(type, out.request.kind)) return BinaryDecode::Unhandled;
    // An update carries no body, so its paths stay empty and bodyLength is not checked.
    if (out.request.kind == RequestKind::Update) return BinaryDecode::Decoded;
    wire::PathView path;
    if (!decodeFields(body, bodyLength, out, path)) return BinaryDecode::Short;
    // When the path has no NUL, all of its bytes are taken.
    out.request.paths.assign(path.text, std::find(path.text, path.text + path.length, '\0'));
    return BinaryDecode::Decoded;
}

}  // namespace tarnix
