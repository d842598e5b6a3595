#include "platform/thread/CpuTurn.h"

#include "platform/thread/ThreadPriority.h"

#include <thread>

namespace tarnix {
namespace platform {

void CpuTurn::giveWay() {
    // Asked once: a thread that takes turns keeps its slice (where the
    // system refuses, it gives way all the same).
    thread_local const bool sliced = setCurrentThreadTimeSlice(kTurn);
    (void)sliced;
    std::this_thread::yield();
}

}  // namespace platform
}  // namespace tarnix
