/*
 * Waits on one socket with poll and shuts it down in both directions.
 */
#include "platform/socket_wait.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {

int wait_socket(NativeSocket s, SocketWait what, int timeout_ms, int* error) {
    pollfd pfd{s, static_cast<short>(what == SocketWait::readable ? POLLIN : POLLOUT), 0};
    int r;
    do {
        r = ::poll(&pfd, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    *error = r < 0 ? errno : 0;
    // With one descriptor poll gives 0 or 1; an error or hang-up on the socket also counts as
    // ready.
    return r < 0 ? -1 : r;
}

void shutdown_socket(NativeSocket s) {
    ::shutdown(s, SHUT_RDWR);
}

}  // namespace platform
