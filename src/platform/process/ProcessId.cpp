#include "platform/process/ProcessId.h"

#include <unistd.h>

namespace tarnix {
namespace platform {

long processId() { return static_cast<long>(::getpid()); }

}  // namespace platform
}  // namespace tarnix
