#include "platform/process/DescriptorLimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace tarnix {
namespace platform {
namespace {

// The size of this process's descriptor table, as the kernel tells it.
std::size_t descriptorTableSize() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 7, "FDSize:") == 0) return std::stoul(line.substr(7));
    return 0;
}

TEST(DescriptorTable, ReservedUpToTheLimitWithNoDescriptorLeftOpen) {
    const std::size_t open = openDescriptorCount();
    reserveDescriptorTable();
    EXPECT_GE(descriptorTableSize(), std::min(descriptorLimit(), kReservedDescriptorTable));
    EXPECT_EQ(openDescriptorCount(), open);
}

}  // namespace
}  // namespace platform
}  // namespace tarnix
