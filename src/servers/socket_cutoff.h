// A socket cut off at a deadline, or as soon as the caller gives up, from
// outside the thread that is blocked on it: shutdown(2) ends every wait,
// read and write on the socket at once, whatever library is waiting there
// (libssh's waits are each bounded on their own, not as one call). One
// process-wide watcher thread keeps the deadlines; a stop requested through
// the std::stop_token cuts at once, on the thread that requests it.
//
// Threads: a SocketCutoff is made and dropped by the thread that uses the
// socket; the watcher thread and a thread requesting the stop may cut it at
// any moment in between, and never after it is dropped.
#pragma once

#include "servers/socket_io.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>

namespace servers {

using SteadyTime = std::chrono::steady_clock::time_point;

class SocketCutoff {
public:
    // Watches the socket `fd` until `deadline` or a stop through `stop`. A
    // descriptor of its own (a duplicate) is kept, so that the socket, and
    // never another file that takes the number, is cut even when the user
    // has closed `fd` meanwhile. A deadline already past, or a stop already
    // requested, cuts at once. Throws std::system_error when no descriptor
    // or no watcher thread can be had.
    SocketCutoff(int fd, SteadyTime deadline, std::stop_token stop = {});
    ~SocketCutoff();
    SocketCutoff(const SocketCutoff&) = delete;
    SocketCutoff& operator=(const SocketCutoff&) = delete;

    // Stops watching: no cut comes after it. Whether one came before.
    // Called by the destructor too; safe to call twice.
    bool finish();

    // Called by the watcher or by the stop: shuts the socket down once.
    void cut(bool stopped);

    int fd() const { return dup_.get(); }  // the duplicate, open while the cutoff lives

    bool was_cut() const { return cut_.load(); }      // the deadline passed or the caller gave up
    bool stopped() const { return stopped_.load(); }  // ... and it was the caller giving up

private:
    struct StopCut {
        SocketCutoff* self;
        void operator()() const { self->cut(true); }
    };

    Fd dup_;
    SteadyTime deadline_;
    std::atomic<bool> cut_{false};
    std::atomic<bool> stopped_{false};
    bool watched_ = false;  // in the watcher's table; guarded by the watcher's lock
    // Dropped first when the cutoff goes, so that a stop coming meanwhile has
    // either run to its end or never runs.
    std::optional<std::stop_callback<StopCut>> on_stop_;
};

}  // namespace servers
