#pragma once
#include "core/QVStatus.h"

#include <cstdint>
#include <vector>

namespace tarnix {

struct Endpoint;
struct ProtocolHooks;

// The bytes of one answer to a client's request, in its session's protocol,
// appended to `out`: whoever gives the answer (the dispatcher, a tree's owner,
// the session itself) makes it here, so that it reads the same.

// A value record of `endpoint` (or a failure record, DATATYPE_REQUEST_FAILED),
// answered with the request's id `replyId`.
void encodeRecordAnswer(const ProtocolHooks& protocol, const Endpoint& endpoint, uint16_t replyId,
                        const uint8_t* record, uint32_t length, std::vector<uint8_t>& out);
// The protocol's answer that a request got no value.
void encodeFailureAnswer(const ProtocolHooks& protocol, uint16_t replyId, QV_STATUS failure,
                         std::vector<uint8_t>& out);

}  // namespace tarnix
