#include "platform/stop_request.h"

#include <windows.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace platform {

namespace {

std::atomic<bool> watching{false};
std::atomic<bool> requested{false};
std::function<void(StopRequest)> callback;  // set once, before the handler is

void run_callback(StopRequest why) noexcept {
    try {
        if (callback) callback(why);
    } catch (...) {
        // The stop goes on without whatever the callback meant to add.
    }
}

// The system calls this on a thread it starts for each event.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: break;
    default: return FALSE;
    }
    // A second request goes on to the default handler, which ends the process.
    if (requested.exchange(true)) return FALSE;
    const StopRequest why = event == CTRL_C_EVENT ? StopRequest::interrupt : StopRequest::terminate;
    // The callback runs on a thread of ours: the system may hand events to
    // the handlers one at a time, so a stop that hangs here would hold back
    // the second Ctrl+C that is meant to cut it short.
    try {
        std::thread(run_callback, why).detach();
    } catch (const std::system_error&) {
        run_callback(why);  // no thread to be had: this one will do
    }
    // For these the system ends the process as soon as the handler returns:
    // waiting here leaves the stop its time (the system's own limit, a few
    // seconds, still applies).
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
    return TRUE;
}

}  // namespace

bool watch_stop_requests(std::function<void(StopRequest)> on_stop) {
    if (watching.exchange(true)) return false;
    callback = std::move(on_stop);
    // A process started in a process group of its own has Ctrl+C turned
    // off; a console user expects it to work.
    SetConsoleCtrlHandler(nullptr, FALSE);
    if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
        callback = nullptr;
        watching = false;
        return false;
    }
    return true;
}

}  // namespace platform
