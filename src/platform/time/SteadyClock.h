#pragma once
#include <chrono>
#include <cstdint>
#include <ctime>

namespace tarnix {
namespace platform {

// Monotonic time for measuring intervals; unaffected by changes of the wall
// clock. The origin is arbitrary, only differences are meaningful.
inline uint64_t monotonicMicros() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

inline uint64_t monotonicMillis() { return monotonicMicros() / 1000; }

// The steady clock's time as the kernel last ticked it (a few milliseconds
// behind at most), for marks that limits of seconds judge: it reads a value
// the kernel keeps where steady_clock::now() reads the hardware clock, which
// in a virtual machine costs a good part of a short request's work. The
// steady clock is CLOCK_MONOTONIC, so both give comparable times.
inline std::chrono::steady_clock::time_point coarseSteadyNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

}  // namespace platform
}  // namespace tarnix
