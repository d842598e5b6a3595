#pragma once
// The folder the program's log files go into (core/LogDirectory.cpp).
#include <string>

namespace tarnix {
namespace logging {

// Where the program logs: the folder named after it under the temporary
// folder, which the programs of every user share; where this one cannot log
// there, the one in its working directory (`instead`). An empty path when
// none is usable.
struct LogDirectory {
    std::string path;
    bool instead = false;
};

// Finds (and makes) the log folder; what stood in the way is said on
// standard error.
LogDirectory logDirectory(const std::string& programName);

// Makes the folder again where it is gone, as logDirectory made it (the
// shared one with the temporary folder's mode, with its probe file);
// whether the program can log there.
bool remakeLogDirectory(const LogDirectory& directory, const std::string& programName);

}  // namespace logging
}  // namespace tarnix
