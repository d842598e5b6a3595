#pragma once

namespace tarnix {
namespace platform {

// This process's id, as the system's process tools show it.
long processId();

}  // namespace platform
}  // namespace tarnix
