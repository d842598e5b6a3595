#pragma once
#include <chrono>

namespace tarnix {
namespace platform {

// True when a key press (a byte of input) waits on standard input. The byte
// stays unread. The end of input, a closed or missing standard input and a
// terminal line not yet ended with Enter are not key presses.
bool consoleKeyWaiting();

// Waits at most `limit` for a key press as consoleKeyWaiting() tells it:
// true as soon as one waits. Without input that could bring one (its end, a
// closed or missing standard input) it waits the whole `limit`.
bool waitForConsoleKey(std::chrono::milliseconds limit);

}  // namespace platform
}  // namespace tarnix
