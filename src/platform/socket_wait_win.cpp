/*
 * Waits on one socket with WSAPoll and shuts it down in both directions.
 */
#include "platform/socket_wait.h"

#include <winsock2.h>

namespace platform {

int wait_socket(NativeSocket s, SocketWait what, int timeout_ms, int* error) {
    WSAPOLLFD pfd{};
    pfd.fd = static_cast<SOCKET>(s);
    pfd.events = what == SocketWait::readable ? POLLRDNORM : POLLWRNORM;
    // Any negative time-out becomes -1, so -5 also waits without end.
    const int r = WSAPoll(&pfd, 1, timeout_ms < 0 ? -1 : timeout_ms);
    *error = r == SOCKET_ERROR ? WSAGetLastError() : 0;
    return r == SOCKET_ERROR ? -1 : (r > 0 ? 1 : 0);
}

void shutdown_socket(NativeSocket s) {
    ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
}

}  // namespace platform
