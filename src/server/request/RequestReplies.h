#pragma once
#include "core/QVStatus.h"
#include "server/request/Request.h"

#include <cstdint>
#include <string>

namespace tarnix {

// What became of a request, told by the request path to the protocol that
// decoded it, which writes it to its client in its own form. The calls come
// on the session's thread, in the order of the answers, never under a tree
// lock.
class RequestReplies {
public:
    virtual ~RequestReplies() = default;

    // The working path named no node any more (said once, before the answer
    // of the request that found it gone).
    virtual void workingNodeGone(const std::string& /*path*/) {}
    // The request is refused whole: its path text is longer than a request
    // path may be (QV_BUFFER_TOO_SMALL), or the session cannot make requests
    // (QV_COMMAND_INTERNAL).
    virtual void refused(const Request& request, QV_STATUS status) = 0;
    // A get or set: the number of nodes with a value that the paths name.
    // As many answers follow, one per node in the order of the nodes, which
    // the session places (AnswerOrder): values from the nodes' owners, or
    // failures in place of a value (the node refused the value,
    // QV_VALUE_REFUSED, or its owner has gone, QV_VALUE_NOT_FOUND).
    virtual void counted(const Request& request, uint32_t nodes) = 0;
    // A subscribe, unsubscribe or device update: 0, QV_VALUE_NOT_FOUND for
    // paths that name no node, or the failure.
    virtual void done(const Request& request, QV_STATUS status) = 0;
    // A list: whether the paths named any node; the listing was built by the
    // request's lister.
    virtual void listed(const Request& /*request*/, bool /*found*/) {}
    // A select or a print of the working path: the working path now (empty
    // for a select whose paths named no node: the path did not change).
    virtual void workingPathIs(const Request& /*request*/, const std::string& /*path*/) {}
};

}  // namespace tarnix
