// The requests other threads hand to the relay link's I/O thread (open a
// channel, attach a local socket) and the queue they wait in. Any thread
// posts and the wake-up pipe rouses the I/O thread, which takes them; once
// the I/O thread has closed the inbox, a request is refused on the spot.
#pragma once

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "servers/socket_io.h"

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace servers {

struct RelayCommand {
    enum class Kind { open, attach } kind = Kind::open;
    std::uint64_t id = 0;  // the connection's
    std::string host;      // open: the destination
    int port = 0;
    std::promise<std::string> opened;  // open: "" once the channel is open, else why not
    Fd fd;                             // attach: the local socket
    std::string first;                 // attach: sent before anything from the channel

    // Answers an open with `why`; an attach still hears its dialogue end
    // (`first`), then the close.
    void refuse(const std::string& why);
};

class RelayInbox {
public:
    void post(std::unique_ptr<RelayCommand> cmd);      // any thread; refused when closed
    std::deque<std::unique_ptr<RelayCommand>> take();  // the I/O thread: everything waiting
    // The I/O thread, at its end: refuses what waits and every later post.
    void close(const std::string& why);

    int wake_fd() const { return wake_.read_fd(); }  // readable when something was posted
    void wake() { wake_.notify(); }
    void drain_wakeups() { wake_.drain(); }

private:
    WakePipe wake_;
    core::Mutex lock_;
    std::deque<std::unique_ptr<RelayCommand>> queue_ GUARDED_BY(lock_);  // posted, not yet taken
    bool closed_ GUARDED_BY(lock_) = false;                              // the I/O thread has ended
};

}  // namespace servers
