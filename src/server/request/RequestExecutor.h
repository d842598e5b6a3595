#pragma once
#include "server/request/Request.h"
#include "server/request/RequestReplies.h"
#include "server/session/IFaceData.h"

namespace tarnix {

// The one way of a request, whichever protocol it came in: on the session's
// thread, holding no lock, after the session's look at its turn on the CPU
// (betweenRequests),
// 1. refuses a path text longer than a request path may be;
// 2. resolves the paths with the core's resolution from the working path,
//    while the tree's structure is locked shared (a working node that went
//    away leaves relative paths naming nothing);
// 3. a get or set: judges a number by each leaf's own rule (ClientNumbers.h),
//    answers the count, the refusals and the nodes whose owner has gone, and
//    once the lock is released reads at once what the others' owners hold
//    or posts to them (their values come later from the owners' threads);
//    the session places every answer in the order of its requests
//    (answerTicket); a subscribe, list or select acts on the nodes found;
// 4. tells `replies` what became of it, in the order of the answers.
void executeRequest(IFaceDataBase& session, const Request& request, RequestReplies& replies);

}  // namespace tarnix
