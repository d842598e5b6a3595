/*
 * Implements the header's two calls on the C library's allocator: giving back free pool memory,
 * and capping pools at one per CPU.
 */
#include "platform/process/FreeMemory.h"

#include <malloc.h>
#include <unistd.h>

namespace tarnix {
namespace platform {

void returnFreeMemory() { ::malloc_trim(0); }

void limitMemoryPools() {
    // sysconf returns -1 when it cannot tell the count, so the cap falls back to a single pool.
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    ::mallopt(M_ARENA_MAX, cpus > 0 ? int(cpus) : 1);
}

}  // namespace platform
}  // namespace tarnix
