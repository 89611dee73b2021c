/*
 * Wraps the socket calls for two styles of caller. Threads that may wait use recv_exact and
 * send_all, which loop until the whole count is through and report a limit set by set_io_timeout
 * as false. A polling thread calls set_nonblocking first and then uses send_some and recv_some,
 * where 0 means try again later and an empty optional means the connection is over. All four
 * repeat a call that a signal interrupted.
 */
#include "servers/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace servers {

// The held descriptor is closed before the new number is stored, so a caller must not pass the one
// already held. With the default of -1 this only closes, which is how the destructor uses it.
void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Fd listen_on_loopback(int* port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose at bind; getsockname below reads the choice back into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), SOMAXCONN) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::system_error(errno, std::generic_category(), "listen");
    *port = ntohs(addr.sin_port);
    return fd;
}

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void set_quickack(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void set_io_timeout(int fd, double seconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    // The fraction becomes microseconds: 2.5 gives 2 s and 500000 us.
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// For n = 4, a first recv of 1 byte moves got to 1 and the next call asks for 3 at that offset.
// After false, the contents of out are not to be used.
bool recv_exact(int fd, std::size_t n, std::string* out) {
    out->resize(n);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, out->data() + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;  // closed, or the time limit
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would by default end the process.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::size_t> send_some(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A full socket is no failure: with 60 of 100 bytes taken the result is 60, and the
            // caller keeps the other 40 for later.
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return std::nullopt;
        }
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

// size must be above 0, since a zero-length recv returns 0 and would read as a closed peer.
std::optional<std::size_t> recv_some(int fd, char* buf, std::size_t size) {
    while (true) {
        ssize_t n = ::recv(fd, buf, size, 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) return std::nullopt;  // the peer closed
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return std::nullopt;
    }
}

WakePipe::WakePipe() {
    int fds[2];
    // Both ends must be non-blocking: notify may meet a full pipe, and drain ends only when a read
    // finds the pipe empty.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "无法创建唤醒管道");
    read_.reset(fds[0]);
    write_.reset(fds[1]);
}

void WakePipe::notify() {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(write_.get(), &b, 1);
}

// Many notifications collapse into one wake-up: after 100 of them the reads return 64, then 36,
// then fail on the empty pipe.
void WakePipe::drain() {
    char buf[64];
    while (::read(read_.get(), buf, sizeof buf) > 0) {}
}

}  // namespace servers
