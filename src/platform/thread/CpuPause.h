#pragma once
#include <chrono>

namespace tarnix {
namespace platform {

// One step of a spin that waits for another CPU: tells the CPU that this is a
// spin (it saves power and leaves the core's other thread more room).
inline void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

namespace detail {

template <class Done>
bool pauseAndLookUntil(Done& done, std::chrono::steady_clock::time_point end, int pausesPerLook) {
    do {
        for (int i = 0; i < pausesPerLook; ++i) cpuPause();
        if (done()) return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

}  // namespace detail

// Spins until `done()` holds or `end` has passed, pausing the CPU
// `pausesPerLook` times between two looks; whether it held. For waits of
// microseconds on a thread that runs on another CPU, which a yield or a
// sleep would stretch to a scheduler's slice on a busy machine. The clock is
// read only once the first look failed.
template <class Done>
bool spinUntil(Done done, std::chrono::steady_clock::time_point end, int pausesPerLook = 1) {
    return done() || detail::pauseAndLookUntil(done, end, pausesPerLook);
}

// The same, for at most `limit` from now.
template <class Done>
bool spinFor(Done done, std::chrono::nanoseconds limit, int pausesPerLook = 1) {
    return done() || detail::pauseAndLookUntil(done, std::chrono::steady_clock::now() + limit, pausesPerLook);
}

}  // namespace platform
}  // namespace tarnix
