// The user's request that the program stop: Ctrl+C in its console, or the
// system asking it to end (SIGTERM on POSIX; Ctrl+Break, the console window
// closing, log-off or shut-down on Windows). One watcher per process, set up
// by the entry before it serves.
#pragma once

#include <functional>

namespace platform {

enum class StopRequest {
    interrupt,  // Ctrl+C
    terminate,  // the system, or the user through it, ends the program
};

// Calls `on_stop` once, for the first request, on a thread that is not a
// signal handler (it may lock, allocate and print) and not the caller's.
// After that first request a second one ends the process the platform's
// default way, so a stop that hangs can still be cut short. False when the
// watch could not be set up, or when one is already set up.
bool watch_stop_requests(std::function<void(StopRequest)> on_stop);

}  // namespace platform
