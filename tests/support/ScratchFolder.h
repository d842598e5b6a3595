#pragma once
// Folders that tests and benchmarks make for their programs' files: under the
// temporary folder ($TMPDIR, else /tmp), as the programs' own, so that two
// users or two checkouts run them side by side.
#include "platform/fs/TempDirectory.h"

#include <cstdlib>
#include <string>

namespace tarnix {
namespace test {

// A new folder "<prefix>-XXXXXX" (the X a unique text) under the temporary
// folder; empty when none can be made.
inline std::string makeScratchFolder(const std::string& prefix) {
    std::string pattern = platform::userTempDirectory() + "/" + prefix + "-XXXXXX";
    return ::mkdtemp(&pattern[0]) ? pattern : std::string();
}

}  // namespace test
}  // namespace tarnix
