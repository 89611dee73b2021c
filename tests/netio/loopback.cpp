/*
 * Joins a plain blocking client socket to an asio server socket in one thread, then drives the
 * client end with direct system calls. The constructor completes the connection, so the other
 * calls can start at once. Sending in pieces is built on send, which loops over partial writes.
 * Both reads poll before each receive, so their timeout limits a silence and not the whole call.
 */
#include "loopback.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace netio_test {

namespace net = boost::asio;
using tcp = net::ip::tcp;

Loopback::Loopback() : server_(ioc_) {
    tcp::acceptor acceptor(ioc_, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
    client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // pieces leave one by one
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(acceptor.local_endpoint().port());
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes this connect from the listening queue, before accept is called.
    // Accepting first would block this single thread for ever.
    if (::connect(client_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("connect");
    acceptor.accept(server_);
}

Loopback::~Loopback() {
    if (client_ >= 0) ::close(client_);
}

bool Loopback::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error, where SIGPIPE would end the
        // test process.
        ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool Loopback::send_in_pieces(std::string_view bytes, std::chrono::milliseconds gap) {
    for (char c : bytes) {
        if (!send(std::string_view(&c, 1))) return false;
        std::this_thread::sleep_for(gap);
    }
    return true;
}

void Loopback::shutdown_write() {
    ::shutdown(client_, SHUT_WR);
}

void Loopback::reset() {
    linger off{1, 0};  // close with a reset, not an orderly end
    ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::close(client_);
    // Keeps the destructor from closing a descriptor number that may have been reused since.
    client_ = -1;
}

std::string Loopback::read_until_closed(std::chrono::milliseconds timeout) {
    std::string got;
    char buf[16384];
    for (;;) {
        pollfd pfd{client_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return got;
        ssize_t n = ::recv(client_, buf, sizeof buf, 0);
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

std::string Loopback::read_exactly(std::size_t want, std::chrono::milliseconds timeout) {
    std::string got;
    while (got.size() < want) {
        pollfd pfd{client_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return got;
        // Asks only for what is still missing, so later bytes stay in the socket for the next
        // read: with 10 of 26 in hand, it takes at most 16.
        std::string buf(want - got.size(), '\0');
        ssize_t n = ::recv(client_, buf.data(), buf.size(), 0);
        if (n <= 0) return got;
        got.append(buf.data(), static_cast<std::size_t>(n));
    }
    return got;
}

}  // namespace netio_test
