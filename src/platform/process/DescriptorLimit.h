#pragma once
#include <cstddef>

namespace tarnix {
namespace platform {

// How many descriptors this process may have open at once (its soft limit);
// 1024 when it cannot be told, a million when there is no limit.
std::size_t descriptorLimit();

// How many descriptors this process has open now (the entries of
// /proc/self/fd, which it takes one more descriptor to read); the limit when
// they cannot be counted. Costs a system call per few dozen descriptors.
std::size_t openDescriptorCount();

}  // namespace platform
}  // namespace tarnix
