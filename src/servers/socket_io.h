// The socket plumbing of the servers module, the one place it calls the
// system's socket functions: a descriptor owner, the loopback listener,
// blocking reads and writes under a time limit, the non-blocking sends and
// receives of the relay's I/O thread, its poll set and wake-up pipe, and the
// steps of a TCP connect (name look-up, connect, its wait). Stateless
// functions; an Fd or a WakePipe belongs to whoever holds it.
#pragma once

#include <poll.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct addrinfo;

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

// The next connection on `listen_fd`, closed on exec; -1 with errno set
// when none came.
int accept_client(int listen_fd);
// Closes a descriptor nobody owns as an Fd (one a library was handed).
void close_fd(int fd);
// A second descriptor for the same open file, closed on exec; an empty Fd
// with errno set when none can be had.
Fd duplicate(int fd);
// Shuts both directions of a socket: any thread blocked on it wakes.
void shutdown_both(int fd);
// Whether two descriptors are the same open file.
bool same_file(int a, int b);
// Sends what the socket takes now without blocking or SIGPIPE; the rest is dropped.
void send_without_waiting(int fd, std::string_view bytes);

// poll() over `fds`, retried when a signal cuts it short; an error's text, or
// nothing.
std::optional<std::string> poll_all(std::vector<pollfd>& fds, int timeout_ms);

// An IPv4 (4 bytes) or IPv6 (16 bytes) address as text.
std::string address_text(const unsigned char* bytes, bool v6);

// The name look-up of a TCP connect.
struct AddrInfoFree {
    void operator()(addrinfo* a) const;
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;
struct Resolved {
    AddrList list;    // the addresses, in the resolver's order
    std::string why;  // empty, or why there are none
};
bool is_numeric_address(const std::string& host);
Resolved resolve_tcp(const std::string& host, int port);  // blocks as long as the resolver does
const addrinfo* next_address(const addrinfo* a);

// One connect step: a non-blocking socket for `a` with its connect begun; the
// socket is empty and `why` set when it failed at once, and `pending` says
// whether it must still be waited for with wait_connected.
Fd begin_connect(const addrinfo& a, bool* pending, std::string* why);
// One poll() for a begun connect to be writable: what poll() returned, and
// `err` its errno when that is below zero.
int poll_writable(int fd, int timeout_ms, int* err);
// How the connect ended: 0 when connected, else its errno.
int connect_result(int fd);
// Blocking again, with TCP_NODELAY, once connected.
void finish_connect(int fd);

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
