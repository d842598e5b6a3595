#pragma once
#include "core/QVStatus.h"

#include <cstdint>

namespace tarnix {

class DeviceAccess;
class DirectReplyCapture;

// Carries out one client request (a ValueRecord) on the device state, with
// the state lock held, and sees that it is answered: a request that its
// handler did not answer gets a failure in place of its value, since its
// client was told that one would come (written like a reply, so `capture`,
// watching the request, keeps it aside when it keeps replies). Returns the
// handler's status.
QV_STATUS carryOutRequest(DeviceAccess& device, const uint8_t* record, uint32_t length,
                          const DirectReplyCapture& capture);

}  // namespace tarnix
