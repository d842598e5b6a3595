#pragma once
#include <cstddef>

namespace tarnix {
namespace platform {

// How many descriptors this process may have open at once (its soft limit);
// 1024 when it cannot be told, a million when there is no limit.
std::size_t descriptorLimit();

}  // namespace platform
}  // namespace tarnix
