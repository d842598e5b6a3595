#pragma once

namespace tarnix {
namespace platform {

// Gives the free memory of the C library's pools back to the system. Sessions
// and devices allocate on threads of their own, and the pools those threads
// used keep what the ended ones freed; the server returns it once a device
// object has gone. It holds each pool's lock meanwhile.
void returnFreeMemory();

// Limits the C library's pools to one per CPU; called before a second thread
// exists. It makes a pool for each new thread, up to eight per CPU, and maps
// each pool's heap and grows it page by page: every step a change of the
// address space under its lock, which a crowd of new session threads queued
// for behind any holder that a busy machine had put off its CPU (a crowd of
// clients then waited hundreds of milliseconds for its greetings). Threads
// share the pools beyond that, which have grown already; small blocks come
// from each thread's own cache all the same.
void limitMemoryPools();

}  // namespace platform
}  // namespace tarnix
