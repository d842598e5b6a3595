#pragma once
#include <chrono>

namespace tarnix {
namespace platform {

// The three priority classes a component asks for.
enum class ThreadPriority { Lowest = -1, Normal = 0, TimeCritical = 1 };

// Applies the priority class to the calling thread. Returns false when the
// system refused (typically time-critical in an unprivileged process); the
// thread then keeps running at a priority no worse than normal.
//
// Linux mapping, chosen so that an unprivileged process can always move a
// thread back up to normal (new threads inherit their creator's nice value,
// and its policy unless startNewThreadsAsNormal was called):
//   Lowest       -> SCHED_BATCH at the process's base nice value
//   Normal       -> SCHED_OTHER at the process's base nice value
//   TimeCritical -> SCHED_OTHER at base nice - 10 (needs CAP_SYS_NICE or a
//                   large enough RLIMIT_NICE)
bool setCurrentThreadPriority(ThreadPriority priority);

// Asks the system to run the calling thread in time slices of `slice`
// (at least 100 µs), keeping its policy and nice value: where the scheduler
// takes a thread's slice as the time it may run before a thread ready
// beside it goes first, this is how soon the others go first; a thread that
// gives way before its slice has run out is charged the rest of it. False
// where the system refused; elsewhere the system may take it and do nothing
// with it. A priority set afterwards (setCurrentThreadPriority) keeps it.
bool setCurrentThreadTimeSlice(std::chrono::microseconds slice);
// The calling thread's time slice as the system keeps it; zero where it
// keeps none for it or cannot tell.
std::chrono::nanoseconds currentThreadTimeSlice();

// From now on every new thread of the process starts as a normal one
// (SCHED_OTHER), whatever its creator's policy: a thread at the lowest
// priority (a batch thread, which takes no CPU from a running one when it
// wakes) made threads that waited for the time slices of a busy machine's
// threads before they first ran, and so before they could ask for their own
// priority (the listener's session threads, with a crowd of newcomers waiting
// for their greetings). Called while the process has one thread.
void startNewThreadsAsNormal();

}  // namespace platform
}  // namespace tarnix
