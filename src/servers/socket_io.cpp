#include "servers/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace servers {

// The held descriptor is closed before the new number is stored, so a caller must not pass the one
// already held. With the default of -1 this only closes, which is how the destructor uses it.
void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int accept_client(int listen_fd) {
    return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

void close_fd(int fd) {
    ::close(fd);
}

Fd duplicate(int fd) {
    return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

void shutdown_both(int fd) {
    ::shutdown(fd, SHUT_RDWR);
}

bool same_file(int a, int b) {
    struct stat sa {
    }, sb{};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void send_without_waiting(int fd, std::string_view bytes) {
    [[maybe_unused]] ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::optional<std::string> poll_all(std::vector<pollfd>& fds, int timeout_ms) {
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR)
        return std::string("poll: ") + std::strerror(errno);
    return std::nullopt;
}

std::string address_text(const unsigned char* bytes, bool v6) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
    return text;
}

void AddrInfoFree::operator()(addrinfo* a) const {
    ::freeaddrinfo(a);
}

bool is_numeric_address(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

Resolved resolve_tcp(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    const int error = errno;
    Resolved r;
    if (rc == 0) r.list.reset(found);
    else r.why = rc == EAI_SYSTEM ? std::strerror(error) : ::gai_strerror(rc);
    return r;
}

const addrinfo* next_address(const addrinfo* a) {
    return a->ai_next;
}

Fd begin_connect(const addrinfo& a, bool* pending, std::string* why) {
    *pending = false;
    Fd fd(::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol));
    if (!fd) {
        *why = std::strerror(errno);
        return {};
    }
    if (::connect(fd.get(), a.ai_addr, a.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            *why = std::strerror(errno);
            return {};
        }
        *pending = true;
    }
    return fd;
}

int poll_writable(int fd, int timeout_ms, int* err) {
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    *err = n < 0 ? errno : 0;
    return n;
}

int connect_result(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    return err;
}

void finish_connect(int fd) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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
