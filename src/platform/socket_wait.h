// Waits on a socket the caller owns, and its shut-down from another thread:
// for the HTTP front, whose sockets are Boost.Asio's, handed here by their
// native handle. Stateless; any thread.
#pragma once

#include <cstdint>

namespace platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // a SOCKET
#else
using NativeSocket = int;
#endif

enum class SocketWait { readable, writable };

// Waits up to `timeout_ms` (below zero: without end) for the socket to be
// ready, waiting again when a signal cuts the wait short. 1 when ready, 0 at
// the time-out, -1 when the wait failed, with `error` the system's code.
int wait_socket(NativeSocket s, SocketWait what, int timeout_ms, int* error);

// Shuts both directions: a thread blocked on the socket wakes, its peer sees
// the end. The socket stays its owner's to close.
void shutdown_socket(NativeSocket s);

}  // namespace platform
