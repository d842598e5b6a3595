#pragma once
#include "core/QVStatus.h"
#include "core/tree/DispatcherTree.h"
#include "core/tree/NodeSet.h"
#include "core/tree/SessionClient.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <memory>
#include <vector>

// Client requests travel as ValueRecords into the request FIFO of each matched
// endpoint's tree.
//
// Two ways of posting:
// - With a NodeSet, while the caller holds the structure mutex shared (so the
//   nodes and their trees stay alive): one try per endpoint; a record that
//   does not fit is lost for that endpoint (reported on standard output).
// - With PostTargets taken from the set under that lock, after the lock is
//   released: a request that does not get into the tree's queue at once
//   waits at the tree's gate for its turn, and a session whose share of the
//   gate is used up waits for its own earlier requests to be taken (see
//   RequestGate), so nothing is lost.
namespace tarnix {

// Where one record goes: an endpoint's tree and the endpoint's id. A target
// with a failure gets it as its answer instead (its tree has gone, or its
// leaf refuses the value).
struct PostTarget {
    std::shared_ptr<DispatcherTree> tree;
    int32_t endpointId = -1;
    std::shared_ptr<Endpoint> endpoint;
    QV_STATUS failure = QV_NO_ERROR;
};
typedef std::vector<PostTarget> PostTargets;

// The targets of every node of the set that has an endpoint, in set order; a
// node whose tree has gone is a target with the failure QV_VALUE_NOT_FOUND.
// Caller holds the structure mutex shared.
PostTargets DispatcherPostTargets(const NodeSet& set);

// Keeps the answers of one request in the order of its targets, while some
// come from the owners' threads and some from the posting thread (a value
// read at once, a failure). The record of each target carries the ticket
// that is current when it is read or posted.
class AnswerPlaces {
public:
    virtual ~AnswerPlaces() = default;
    virtual uint16_t ticket() const = 0;
    // The answers of the last `remaining` targets go behind every answer an
    // owner still owes to the targets before them (the ticket may change).
    virtual void placeBehindOwed(uint32_t remaining) = 0;
    // The answer of a target that failed on the posting thread.
    virtual void fail(QV_STATUS failure) = 0;
};

// What a post that found no room does between its waits. Built from the
// service step alone (any callable returning bool) the post waits in short
// steps; a poster that can sleep until woken also gives `sleep` and `wake`.
struct PostWaitStep {
    PostWaitStep() = default;
    // No step: a post that finds no room gives up.
    PostWaitStep(std::nullptr_t) {}
    template <class Step, class = std::enable_if_t<!std::is_same<std::decay_t<Step>, PostWaitStep>::value &&
                                                   std::is_invocable_r<bool, Step&>::value>>
    PostWaitStep(Step step) : service(std::move(step)) {}

    explicit operator bool() const { return bool(service); }
    bool operator()() const { return service(); }
    bool sleeps() const { return sleep && wake; }

    // Called between the waits; returns false to give up (the session is
    // stopping). Runs on the posting session's thread, so it can send the
    // session's pending output meanwhile.
    std::function<bool()> service;
    // Sleeps until `wake` is called (from any thread), at most the time given.
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void()> wake;
};

// Takes a reply record that a tree answered at once (DispatcherTree::
// directRead), on the posting thread, for the session's own protocol; it is
// called under the tree's lock and must not wait.
typedef std::function<void(const PostTarget& target, const uint8_t* record, uint32_t length)> DirectAnswer;

// Posts the record to every target, filling in each endpoint's id, waiting
// for room as long as `waitStep` allows. Returns how many targets got no
// record (they failed, their tree has ended, or the session gave up).
// With `direct`, a read of a tree that answers reads at once (DispatcherTree::
// directRead) is answered through it instead of by the tree's owner, until a
// target of that tree is posted: the later ones of the tree follow it there.
// With `places`, every answer leaves in the order of the targets, and the
// targets that get no record are answered there as failures (0 is returned).
uint32_t DispatcherPostGetRequest(uint16_t sequence, const SessionClient& client, const PostTargets& targets,
                                  const PostWaitStep& waitStep, const DirectAnswer& direct = DirectAnswer(),
                                  AnswerPlaces* places = nullptr);
uint32_t DispatcherPostSetDouble(uint16_t sequence, const SessionClient& client, const PostTargets& targets,
                                 double value, const PostWaitStep& waitStep, AnswerPlaces* places = nullptr);
// The integer travels whole: the node that takes it decides whether it fits.
uint32_t DispatcherPostSetInteger(uint16_t sequence, const SessionClient& client, const PostTargets& targets,
                                  int64_t value, const PostWaitStep& waitStep, AnswerPlaces* places = nullptr);
uint32_t DispatcherPostSetBytes(uint16_t sequence, const SessionClient& client, const PostTargets& targets,
                                uint32_t count, const uint8_t* bytes, const PostWaitStep& waitStep,
                                AnswerPlaces* places = nullptr);
// `receivesPushes`: the record's session subscribes to something (see
// DispatcherTree::directRead).
uint32_t DispatcherPostToTargets(uint8_t* record, uint32_t length, const PostTargets& targets,
                                 const PostWaitStep& waitStep, const DirectAnswer& direct = DirectAnswer(),
                                 AnswerPlaces* places = nullptr, bool receivesPushes = true);

// Places one block at the tree's gate (into its queue or in line for it),
// waiting while the record's session has its share of requests at the gate,
// as long as `waitStep` returns true. 0; QV_VALUE_NOT_FOUND when the tree's
// owner has ended; QV_OVERFLOW when the wait was given up or the record is
// larger than the whole queue.
QV_STATUS TreePost(DispatcherTree& tree, const uint8_t* data, uint32_t length, const PostWaitStep& waitStep);

QV_STATUS DispatcherPostGetRequest(uint16_t sequence, const SessionClient& client, const NodeSet& set);
QV_STATUS DispatcherPostSetDouble(uint16_t sequence, const SessionClient& client, const NodeSet& set,
                                  double value);
QV_STATUS DispatcherPostSetInteger(uint16_t sequence, const SessionClient& client, const NodeSet& set,
                                   int64_t value);
QV_STATUS DispatcherPostSetBytes(uint16_t sequence, const SessionClient& client, const NodeSet& set,
                                 uint32_t count, const uint8_t* bytes);

// Posts the record to every node of the set that has an endpoint, filling in
// each endpoint's id. Always returns 0.
QV_STATUS DispatcherPostToEndpoints(uint8_t* record, uint32_t length, const NodeSet& set);
void DispatcherPostToEndpoint(uint8_t* record, uint32_t length, const TreeNode::Ptr& node);

// Writes one block into the tree's request FIFO (through its gate, or under
// the tree's mutex when it has none), in one try. 0, or QV_OVERFLOW (0x4002)
// when the FIFO has no room, the record's session has its share of requests
// at the gate, or the owner has ended.
QV_STATUS TreeWrite(DispatcherTree& tree, const uint8_t* data, uint32_t length);

}  // namespace tarnix
