#include "server/request/RequestExecutor.h"

#include "core/ClientNumbers.h"
#include "core/LogRateLimit.h"
#include "core/tree/PathResolution.h"
#include "core/tree/RequestPosting.h"
#include "core/tree/Subscriptions.h"
#include "core/tree/TreeNotices.h"
#include "server/request/WorkingPath.h"
#include "server/server/ServerContext.h"
#include "wire/BinaryWire.h"

#include <boost/format.hpp>

#include <shared_mutex>
#include <vector>

namespace tarnix {
namespace {

typedef SharedLock<SharedTimedMutex> StructureLock;

// The nodes the request's paths name from its working path; false when the
// working path names no node any more. The caller holds the structure lock.
bool resolve(const TreeRegistry& trees, const Request& request, NodeSet& set) {
    const std::string base = request.workingPath ? request.workingPath->text() : std::string();
    return DispatcherResolvePathList(trees, set, base, request.paths);
}

// Tells the client once that its working node went away.
void noteWorkingPath(const Request& request, bool found, RequestReplies& replies) {
    if (request.workingPath && request.workingPath->noteFound(found))
        replies.workingNodeGone(request.workingPath->text());
}

// Resolves the request's paths while the tree's structure is locked shared
// and hands the nodes to `use`, which only reads them (what it keeps stays
// valid after the lock: shared pointers, texts); then notes the working path.
template <class Use>
void withNodes(TreeRegistry& trees, const Request& request, RequestReplies& replies, Use&& use) {
    bool found = false;
    {
        StructureLock lock(trees.treeStructureMutex());
        NodeSet set;
        found = resolve(trees, request, set);
        use(set);
    }
    noteWorkingPath(request, found, replies);
}

// The number a set carries, as a leaf judges it.
ClientNumber numberOf(const Request& request) {
    return request.kind == RequestKind::SetInteger ? ClientNumber::ofInteger(request.integer)
                                                   : ClientNumber::ofDouble(request.number);
}

// Takes out the targets whose leaf refuses the request's number, with a
// failure each.
void judgeNumber(const Request& request, PostTargets& targets, std::vector<QV_STATUS>& failures) {
    const ClientNumber number = numberOf(request);
    PostTargets taken;
    taken.reserve(targets.size());
    for (PostTarget& target : targets) {
        if (const char* why = numberRefusal(target.endpoint->takes, number)) {
            logRefusedValue(target.endpoint->path, why);
            failures.push_back(kRefusedValueStatus);
        } else {
            taken.push_back(std::move(target));
        }
    }
    targets.swap(taken);
}

// Posts the request to the targets' owners, or reads values they hold at
// once; returns how many could not be posted (the owner ended, or the session
// stops).
uint32_t post(IFaceDataBase& session, const SessionClient& client, const Request& request,
              const PostTargets& targets) {
    if (targets.empty()) return 0;
    const PostWaitStep waitStep = session.postWaitStep();
    // The answers find their place among the session's by the ticket their
    // records carry; they reach the client with the request's id (a poll's
    // as unsolicited events).
    // A value its owner holds is read at once, unless an earlier request of
    // the session may still change it: a session reads its own writes.
    const bool atOnce = request.readsValues() && session.answersDue() == 0;
    const uint16_t ticket = session.answerTicket(
        request.kind == RequestKind::Poll ? wire::kUnsolicitedId : request.sequenceId, uint32_t(targets.size()));
    const DirectAnswer answer = [&session, ticket](const PostTarget& target, const uint8_t* record,
                                                   uint32_t length) {
        if (target.endpoint)
            session.answerRecord(*target.endpoint, record, length);
        else
            session.answerFailure(ticket, QV_VALUE_NOT_FOUND);
    };
    uint32_t failed = 0;
    switch (request.kind) {
        case RequestKind::Get:
        case RequestKind::Poll:
            failed = DispatcherPostGetRequest(ticket, client, targets, waitStep, atOnce ? answer : DirectAnswer());
            break;
        case RequestKind::SetInteger:
            failed = DispatcherPostSetInteger(ticket, client, targets, request.integer, waitStep);
            break;
        case RequestKind::SetDouble:
            failed = DispatcherPostSetDouble(ticket, client, targets, request.number, waitStep);
            break;
        default:
            failed = DispatcherPostSetBytes(ticket, client, targets, request.byteCount, request.bytes, waitStep);
            break;
    }
    session.expectAnswers(ticket, -int32_t(failed));
    return failed;
}

void executeValueRequest(IFaceDataBase& session, const Request& request, RequestReplies& replies,
                         const SessionClient& client) {
    uint32_t nodes = 0;
    PostTargets targets;
    withNodes(session.serverContext().treeRegistry(), request, replies, [&](const NodeSet& set) {
        nodes = NodeSetCountEndpoints(set);
        targets = DispatcherPostTargets(set);
    });
    // Every node counted gets an answer: nodes whose tree has gone, and those
    // that refuse the value, get a failure at once.
    std::vector<QV_STATUS> failures(nodes - uint32_t(targets.size()), QV_VALUE_NOT_FOUND);
    if (request.setsNumber()) judgeNumber(request, targets, failures);
    // Answered before anything is posted, so that the count precedes the values.
    replies.counted(request, nodes);
    for (QV_STATUS failure : failures) replies.nodeFailed(request, failure);
    const uint32_t failed = post(session, client, request, targets);
    for (uint32_t i = 0; i < failed; ++i) replies.nodeFailed(request, QV_VALUE_NOT_FOUND);
}

void executeSubscription(IFaceDataBase& session, const Request& request, RequestReplies& replies,
                         SessionClient& client) {
    TreeRegistry& trees = session.serverContext().treeRegistry();
    QV_STATUS status = QV_NO_ERROR;
    bool found = false;
    {
        StructureLock lock(trees.treeStructureMutex());
        NodeSet set;
        found = resolve(trees, request, set);
        // A path that names nothing is not found, not an empty success.
        status = set.empty() ? QV_STATUS(QV_VALUE_NOT_FOUND)
                             : DispatcherSubscribeNodeSet(trees, &client,
                                                          request.kind == RequestKind::Subscribe ? 1 : 0, set);
    }
    noteWorkingPath(request, found, replies);
    // Answered once done, and never under a tree lock: a full output may
    // hold the write up, and must hold up this session only.
    replies.done(request, status);
}

void executeList(IFaceDataBase& session, const Request& request, RequestReplies& replies) {
    bool named = false;
    withNodes(session.serverContext().treeRegistry(), request, replies, [&](const NodeSet& set) {
        named = !set.empty();
        if (request.lister) request.lister(set);
    });
    replies.listed(request, named);
}

void executeSelect(IFaceDataBase& session, const Request& request, RequestReplies& replies) {
    TreeRegistry& trees = session.serverContext().treeRegistry();
    std::string path;
    withNodes(trees, request, replies, [&](const NodeSet& set) {
        if (!set.empty()) path = "/" + NodePathFrom(*set.begin(), trees.root());
    });
    if (!path.empty() && request.workingPath) request.workingPath->select(path);
    replies.workingPathIs(request, path);
}

void executePrintPath(IFaceDataBase& session, const Request& request, RequestReplies& replies) {
    if (!request.workingPath) return replies.workingPathIs(request, std::string());
    // Resolved only to tell the client once that its working node went away.
    if (!request.workingPath->text().empty())
        withNodes(session.serverContext().treeRegistry(), request, replies, [](const NodeSet&) {});
    replies.workingPathIs(request, request.workingPath->text());
}

bool namesNodes(RequestKind kind) { return kind != RequestKind::Update && kind != RequestKind::PrintPath; }

}  // namespace

void executeRequest(IFaceDataBase& session, const Request& request, RequestReplies& replies) {
    if (namesNodes(request.kind) && request.paths.size() > wire::kMaxRequestPathLength) {
        // Refused whole rather than cut to name another node.
        QVLOG_LIMITED(logging::warning) << boost::format("Request path longer than %u characters refused.") %
                                               wire::kMaxRequestPathLength;
        replies.refused(request, QV_BUFFER_TOO_SMALL);
        return;
    }
    SessionClient* client = session.getClient();
    switch (request.kind) {
        case RequestKind::Get:
        case RequestKind::Poll:
        case RequestKind::SetInteger:
        case RequestKind::SetDouble:
        case RequestKind::SetBytes:
            if (!client) return replies.refused(request, QV_COMMAND_INTERNAL);
            return executeValueRequest(session, request, replies, *client);
        case RequestKind::Subscribe:
        case RequestKind::Unsubscribe:
            if (!client) return replies.refused(request, QV_COMMAND_INTERNAL);
            return executeSubscription(session, request, replies, *client);
        case RequestKind::List:
            return executeList(session, request, replies);
        case RequestKind::Select:
            return executeSelect(session, request, replies);
        case RequestKind::PrintPath:
            return executePrintPath(session, request, replies);
        case RequestKind::Update:
            return replies.done(request, DispatcherUpdateDevices(session.serverContext().treeRegistry()));
    }
}

}  // namespace tarnix
