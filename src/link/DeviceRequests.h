#pragma once
#include "core/QVStatus.h"
#include "link/OutputHold.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tarnix {

class BufferFifoBase;
class DeviceAccess;
class DirectReplyCapture;

// Whether a change (a record that is no reply alone: the dispatcher pushes it
// to the subscribers of its endpoint) waits in the device's output FIFO, of
// any endpoint or of the one given. An answer handed to a session straight
// away must not pass it; replies to other sessions do not matter. Only while
// the device thread cannot write the FIFO: on that thread, or under the state
// lock.
bool changeQueued(const BufferFifoBase& output, std::optional<uint32_t> endpointId = std::nullopt);

// Whether an answer must go through the device's output FIFO rather than
// straight to its session: while anything is queued there, it could pass a
// record that must reach the session first (a change pushed to the
// subscribers, an earlier answer to that session: the values of one request
// leave in the order of its nodes). The test is one look, not a search of
// the queue: under a flood of requests the queue is seldom empty, and the
// dispatcher then delivers beside the device thread.
bool answerMustQueue(const BufferFifoBase& output);

// Carries out one client request (a ValueRecord) on the device state, with
// the state lock held, and sees that it is answered: a request that its
// handler did not answer gets a failure in place of its value, since its
// client was told that one would come (written like a reply, so `capture`,
// watching the request, keeps it aside when it keeps replies). Returns the
// handler's status.
QV_STATUS carryOutRequest(DeviceAccess& device, const uint8_t* record, uint32_t length,
                          const DirectReplyCapture& capture);

// The reply that a read of an endpoint gets now, with the tags given: what a
// session reading it is answered while a set of it waits for its write.
// Empty when the endpoint cannot be read. On the device thread, or under the
// state lock.
std::vector<uint8_t> currentReply(DeviceAccess& device, uint32_t endpointId, uint16_t sequenceTag,
                                  uint16_t sessionTag);

// The replies that reads of a write request's endpoint, and of every endpoint
// its handler may change with it, get now (with the request's tags): what
// the instrument holds until it has taken the write. On the device thread.
std::vector<OutputHold::ValueBefore> valuesBeforeWrite(DeviceAccess& device, uint32_t endpointId,
                                                       uint16_t sequenceTag, uint16_t sessionTag);

// After a write request's handler, under its `answers`: an endpoint beside
// the written one whose reply changed without a change record of it (a value
// derived from what the write stored) has its change pushed, as one the
// handler made, so that its subscribers learn it and its readers keep the
// value before until the instrument has taken the write. On the device
// thread.
void pushQuietChanges(DeviceAccess& device, uint32_t endpointId, const std::vector<OutputHold::ValueBefore>& before,
                      const OutputHold::Answers& answers);

}  // namespace tarnix
