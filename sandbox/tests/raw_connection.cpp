/*
 * Talks to a local server over a bare socket, so that a test controls each byte it sends and sees
 * the raw answer, and counts the threads of the test process. Incoming bytes pass through fill
 * into buffer_, which the reading methods share. read_answers takes out just the answers asked for
 * and leaves the rest for the next call, read_until_closed hands over everything, and
 * closed_by_peer throws away what arrives. Read the answers you need before asking whether the
 * peer has closed.
 */
#include "raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

namespace sandbox_test {

using Clock = std::chrono::steady_clock;

RawConnection::RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        // The destructor does not run when a constructor throws, so the socket is closed here.
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
}

RawConnection::~RawConnection() {
    ::close(fd_);
}

void RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and end the test process instead of throwing. The call may also take just part of the
        // bytes, hence the loop.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("send failed");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

int RawConnection::fill(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    if (r == 0) return -1;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return 0;  // end of stream, or reset
    buffer_.append(buf, static_cast<std::size_t>(n));
    return static_cast<int>(n);
}

std::string RawConnection::read_until_closed(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A close and a time-out both end the loop, and the caller gets whatever arrived.
        if (fill(left) <= 0) break;
    }
    return std::exchange(buffer_, {});
}

std::string RawConnection::read_answers(int count, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // With the blank line found at 40 and a length of 3, an answer ends at 40 + 4 + 3 = 47. A head
    // without the header counts as having no body. `count` must be at least 1, since 0 means "not
    // yet".
    auto complete = [&]() -> std::size_t {  // length of `count` whole answers, or 0
        std::size_t at = 0;
        for (int i = 0; i < count; ++i) {
            auto end = buffer_.find("\r\n\r\n", at);
            if (end == std::string::npos) return 0;
            std::string head = buffer_.substr(at, end - at);
            auto cl = head.find("Content-Length: ");
            std::size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
            at = end + 4 + length;
            if (at > buffer_.size()) return 0;
        }
        return at;
    };
    for (;;) {
        // Checked before reading, because an earlier fill may already have brought in the next
        // answer.
        if (std::size_t n = complete()) {
            std::string out = buffer_.substr(0, n);
            buffer_.erase(0, n);
            return out;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) throw std::runtime_error("answers did not arrive in time: " + buffer_);
        int n = fill(left);
        if (n == 0) throw std::runtime_error("connection closed early: " + buffer_);
    }
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        int n = fill(left);
        if (n == 0) return true;
        if (n < 0) return false;
        // The close can follow behind data, so drop it and keep waiting.
        buffer_.clear();
    }
}

int thread_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Returns once two readings 50 ms apart agree, or the latest reading after about two seconds.
int settled_thread_count() {
    using namespace std::chrono_literals;
    int last = thread_count();
    for (const auto deadline = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(50ms);
        const int now = thread_count();
        if (now == last) return now;
        last = now;
    }
    return last;
}

}  // namespace sandbox_test
