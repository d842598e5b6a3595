#pragma once
#include "core/tree/NodeSet.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// A client's request as the protocols hand it to the request path
// (RequestExecutor.h): what it asks, of which nodes, with which value. The
// protocols only decode bytes into a Request and encode what became of it.
namespace tarnix {

class WorkingPath;

enum class RequestKind : uint8_t {
    Get,          // values, answered with the request's id
    Poll,         // values, answered as unsolicited events
    SetInteger,
    SetDouble,
    SetBytes,
    Subscribe,
    Unsubscribe,
    List,         // the nodes' children, formatted by the protocol
    Select,       // a new working path
    PrintPath,    // the working path as it is
    Update,       // look for instruments now; names no node
};

// Builds a protocol's listing of the nodes a List request names. Runs while
// the tree's structure is locked: it only reads the nodes.
using NodeLister = std::function<void(const NodeSet& nodes)>;

struct Request {
    RequestKind kind = RequestKind::Get;
    // Blank-separated paths as the client wrote them (the text protocol writes
    // a number of a path as its value, "007" as "7").
    std::string paths;
    // How many characters the client wrote for `paths`, where a protocol
    // writes them its own way; none: as many as `paths` holds.
    std::optional<std::size_t> writtenLength;
    // The id the request's answers carry (the text protocol has none: 0).
    uint16_t sequenceId = 0;
    // The value of a set: the integer, the double, or the bytes (which stay
    // the caller's and must live through the request).
    int64_t integer = 0;
    double number = 0.0;
    const uint8_t* bytes = nullptr;
    uint32_t byteCount = 0;
    // The base of relative paths and its state; null: the root.
    WorkingPath* workingPath = nullptr;
    NodeLister lister;

    // The length of the path list as the client wrote it.
    std::size_t pathsLength() const { return writtenLength ? *writtenLength : paths.size(); }
    bool readsValues() const { return kind == RequestKind::Get || kind == RequestKind::Poll; }
    bool setsValue() const {
        return kind == RequestKind::SetInteger || kind == RequestKind::SetDouble || kind == RequestKind::SetBytes;
    }
    bool setsNumber() const { return kind == RequestKind::SetInteger || kind == RequestKind::SetDouble; }
};

}  // namespace tarnix
