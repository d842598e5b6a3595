#pragma once

namespace tarnix {
namespace platform {

// One step of a spin that waits for another CPU: tells the CPU that this is a
// spin (it saves power and leaves the core's other thread more room).
inline void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace platform
}  // namespace tarnix
