// The socket plumbing of the relay, shared by the SOCKS dialogue threads and
// the link's I/O thread: a descriptor owner, the loopback listener, blocking
// reads and writes under a time limit, the non-blocking sends and receives
// of the I/O thread and its wake-up pipe. Stateless functions; an Fd or a
// WakePipe belongs to whoever holds it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace servers {

// Owns one file descriptor and closes it exactly once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A TCP listener on 127.0.0.1 on a port the system picks (address reuse
// allowed); `port` receives it. Throws std::system_error.
Fd listen_on_loopback(int* port);

void set_nonblocking(int fd);                 // and TCP_NODELAY: relayed bytes go out at once
void set_quickack(int fd);                    // acknowledge at once; Linux forgets it after a while
void set_io_timeout(int fd, double seconds);  // each blocking read and write; 0 removes the limit

// Blocking: exactly n bytes into `out`; false when the peer closed, fell
// silent past the time limit or failed.
bool recv_exact(int fd, std::size_t n, std::string* out);
// Blocking: every byte; false when the peer is gone or the time limit passed.
bool send_all(int fd, std::string_view bytes);

// Non-blocking: the bytes the socket took now (0 when it is full); nothing
// when the peer is gone.
std::optional<std::size_t> send_some(int fd, std::string_view bytes);
// Non-blocking: the bytes read now (0 when none are there); nothing when
// the peer closed or failed.
std::optional<std::size_t> recv_some(int fd, char* buf, std::size_t size);

// A pipe that wakes a thread waiting in poll(): any thread notifies, the
// waiting thread drains. Throws std::system_error when no pipe can be had.
class WakePipe {
public:
    WakePipe();
    int read_fd() const { return read_.get(); }
    void notify();  // never blocks: a full pipe already wakes the reader
    void drain();

private:
    Fd read_;
    Fd write_;
};

}  // namespace servers
