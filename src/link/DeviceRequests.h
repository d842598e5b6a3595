#pragma once
#include "core/QVStatus.h"

#include <cstdint>

namespace tarnix {

class BufferFifoBase;
class DeviceAccess;
class DirectReplyCapture;

// Whether a change (a record that is no reply alone: the dispatcher pushes it
// to the subscribers of its endpoint) waits in the device's output FIFO. An
// answer handed to a session straight away must not pass it; replies to
// other sessions do not matter. Only while the device thread cannot write
// the FIFO: on that thread, or under the state lock.
bool changeQueued(const BufferFifoBase& output);

// Whether an answer to session `sessionTag` handed to it at once would pass a
// record in the device's output FIFO that must reach it first: a change (its
// push to the subscribers), or another answer to that session (the values of
// one request leave in the order of its nodes). Replies to other sessions do
// not matter. Only while the device thread cannot write the FIFO.
bool answerWouldPass(const BufferFifoBase& output, uint16_t sessionTag);

// Carries out one client request (a ValueRecord) on the device state, with
// the state lock held, and sees that it is answered: a request that its
// handler did not answer gets a failure in place of its value, since its
// client was told that one would come (written like a reply, so `capture`,
// watching the request, keeps it aside when it keeps replies). Returns the
// handler's status.
QV_STATUS carryOutRequest(DeviceAccess& device, const uint8_t* record, uint32_t length,
                          const DirectReplyCapture& capture);

}  // namespace tarnix
