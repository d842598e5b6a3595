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

// Marks the targets whose leaf refuses the request's number: each is
// answered with a failure in its place.
void judgeNumber(const Request& request, PostTargets& targets) {
    const ClientNumber number = numberOf(request);
    for (PostTarget& target : targets) {
        if (target.failure) continue;
        if (const char* why = numberRefusal(target.endpoint->takes, number)) {
            logRefusedValue(target.endpoint->path, why);
            target.failure = kRefusedValueStatus;
        }
    }
}

// The places of one request's answers among the session's: one ticket, and
// another behind it wherever an answer must wait for those an owner still
// owes (AnswerOrder::placeBehindOwed).
class SessionAnswerPlaces : public AnswerPlaces {
public:
    SessionAnswerPlaces(IFaceDataBase& session, uint16_t ticket) : session_(session), ticket_(ticket) {}
    uint16_t ticket() const override { return ticket_; }
    void placeBehindOwed(uint32_t remaining) override { ticket_ = session_.answerBehindOwed(ticket_, remaining); }
    void fail(QV_STATUS failure) override { session_.answerFailure(ticket_, failure); }

private:
    IFaceDataBase& session_;
    uint16_t ticket_;
};

// Posts the request to the targets' owners, or reads values they hold at
// once; every target is answered, in the order of the targets: a value from
// its owner or read at once, or a failure (it refused the value, its owner
// has gone, or the session stops).
void post(IFaceDataBase& session, const SessionClient& client, const Request& request, const PostTargets& targets) {
    if (targets.empty()) return;
    const PostWaitStep waitStep = session.postWaitStep();
    // The answers find their place among the session's by the ticket their
    // records carry; they reach the client with the request's id (a poll's
    // as unsolicited events).
    // A value its owner holds is read at once, unless an earlier request of
    // the session may still change it: a session reads its own writes.
    const bool atOnce = request.readsValues() && session.answersDue() == 0;
    SessionAnswerPlaces places(
        session, session.answerTicket(request.kind == RequestKind::Poll ? wire::kUnsolicitedId : request.sequenceId,
                                      uint32_t(targets.size())));
    const DirectAnswer answer = [&session](const PostTarget& target, const uint8_t* record, uint32_t length) {
        session.answerRecord(*target.endpoint, record, length);
    };
    switch (request.kind) {
        case RequestKind::Get:
        case RequestKind::Poll:
            DispatcherPostGetRequest(places.ticket(), client, targets, waitStep, atOnce ? answer : DirectAnswer(),
                                     &places);
            break;
        case RequestKind::SetInteger:
            DispatcherPostSetInteger(places.ticket(), client, targets, request.integer, waitStep, &places);
            break;
        case RequestKind::SetDouble:
            DispatcherPostSetDouble(places.ticket(), client, targets, request.number, waitStep, &places);
            break;
        default:
            DispatcherPostSetBytes(places.ticket(), client, targets, request.byteCount, request.bytes, waitStep,
                                   &places);
            break;
    }
}

void executeValueRequest(IFaceDataBase& session, const Request& request, RequestReplies& replies,
                         const SessionClient& client) {
    PostTargets targets;
    withNodes(session.serverContext().treeRegistry(), request, replies,
              [&](const NodeSet& set) { targets = DispatcherPostTargets(set); });
    // Every node with a value is counted and answered: nodes whose tree has
    // gone, and those that refuse the value, with a failure in their place.
    if (request.setsNumber()) judgeNumber(request, targets);
    // Answered before anything is posted, so that the count precedes the values.
    replies.counted(request, uint32_t(targets.size()));
    post(session, client, request, targets);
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
    session.betweenRequests();
    if (namesNodes(request.kind) && request.pathsLength() > wire::kMaxRequestPathLength) {
        // Refused whole rather than cut to name another node, counted as the
        // client wrote it, in every protocol alike.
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
