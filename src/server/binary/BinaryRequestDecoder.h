#pragma once
#include "server/request/Request.h"

#include <cstdint>

namespace tarnix {

// A binary request message decoded: the protocol-neutral request and the
// flags of a node list (what the listing shows is the binary protocol's own).
struct BinaryRequest {
    Request request;
    uint32_t listFlags = 0;
};

enum class BinaryDecode {
    Decoded,
    Unhandled,  // the type is no request the server handles
    Short,      // the body is shorter than the fields its type has
};

// Reads the body of a message of the given type: its path (up to the first
// NUL, like the C string it once was) and the type's fields after the whole
// path. Touches nothing but `out`.
BinaryDecode decodeBinaryRequest(uint16_t type, uint16_t sequenceId, const uint8_t* body, uint32_t bodyLength,
                                 BinaryRequest& out);

}  // namespace tarnix
