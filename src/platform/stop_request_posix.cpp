#include "platform/stop_request.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

namespace platform {

namespace {

constexpr int WATCHED[] = {SIGINT, SIGTERM};

std::atomic<bool> watching{false};
int wake_fd = -1;  // the pipe's write end, set before the handler is

void restore_defaults() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int signo : WATCHED) sigaction(signo, &dfl, nullptr);
}

// Async-signal-safe only: the default actions come back, so that a second
// request ends the process, and one byte tells the watcher which came.
void on_signal(int signo) {
    const int saved = errno;
    restore_defaults();
    const char kind = signo == SIGINT ? 'i' : 't';
    [[maybe_unused]] auto n = ::write(wake_fd, &kind, 1);
    errno = saved;
}

}  // namespace

bool watch_stop_requests(std::function<void(StopRequest)> on_stop) {
    if (watching.exchange(true)) return false;
    int fds[2];
    // The write end never blocks a handler. Both ends stay open for the
    // process's life once the handlers are in place, since a handler may
    // still run after the watcher has gone (two signals at once on two
    // threads), and a write to a pipe without a reader would end the process
    // by SIGPIPE.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        watching = false;
        return false;
    }
    // Undoes the set-up; the watcher, if it runs, sees the end of the pipe
    // and closes its end itself.
    auto give_up = [&](bool watcher_started) {
        if (!watcher_started) ::close(fds[0]);
        ::close(fds[1]);
        wake_fd = -1;
        watching = false;
        return false;
    };
    if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) return give_up(false);
    // The watcher first: no handler is put in place without one to hear it.
    try {
        std::thread([read_fd = fds[0], on_stop = std::move(on_stop)] {
            char kind = 0;
            ssize_t n;
            do n = ::read(read_fd, &kind, 1);
            while (n < 0 && errno == EINTR);
            if (n == 0) ::close(read_fd);  // the set-up was given up
            if (n != 1 || !on_stop) return;
            try {
                on_stop(kind == 'i' ? StopRequest::interrupt : StopRequest::terminate);
            } catch (...) {
                // The stop goes on without whatever the callback meant to add.
            }
        }).detach();
    } catch (const std::system_error&) {
        return give_up(false);  // no thread to be had
    }
    wake_fd = fds[1];
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int signo : WATCHED) sigaddset(&sa.sa_mask, signo);  // one handler at a time
    sa.sa_flags = SA_RESTART;
    for (int signo : WATCHED) {
        if (sigaction(signo, &sa, nullptr) != 0) {
            restore_defaults();
            return give_up(true);
        }
    }
    return true;
}

}  // namespace platform
