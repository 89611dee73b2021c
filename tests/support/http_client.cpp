/*
 * Talks HTTP over a loopback TCP socket and takes the answers apart by hand. fill() is the one
 * place that reads the socket: it appends to buffer_, and read_response() cuts the header and then
 * the body off the front, so bytes beyond one answer stay for the next call. http_request() wraps
 * this into one exchange on a connection of its own.
 */
#include "support/http_client.h"

#include "core/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace testing_support {

std::optional<std::string> RawResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (core::iequals(k, name)) return v;
    return std::nullopt;
}

int RawResponse::count(std::string_view name) const {
    int n = 0;
    for (const auto& [k, v] : headers) n += core::iequals(k, name);
    return n;
}

std::vector<std::string> RawResponse::header_names() const {
    std::vector<std::string> names;
    for (const auto& [k, v] : headers) names.push_back(k);
    return names;
}

HttpConnection::HttpConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
}

HttpConnection::~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
}

void HttpConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part of the bytes, so the loop drops what was sent and goes on.
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // whole test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void HttpConnection::shutdown_write() {
    ::shutdown(fd_, SHUT_WR);
}

bool HttpConnection::fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // Silence throws, while an ended stream returns false below; closed_by_peer() relies on that
    // difference.
    if (r == 0) throw std::runtime_error("timed out waiting for the service");
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
}

RawResponse HttpConnection::read_response(std::chrono::milliseconds timeout, bool skip_interim) {
    std::size_t end;
    // The timeout bounds each wait for more bytes, not the whole answer, so a slow but steady
    // sender can take longer.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(timeout)) throw std::runtime_error("stream ended before the header: " + buffer_);
    RawResponse r;
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    r.status_line = head.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the version takes eight characters and a space follows, so the code
    // starts at index 9.
    r.status = std::stoi(r.status_line.substr(9, 3));
    // A header of just the status line has no line break left, and the loop is then skipped.
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        std::string line = head.substr(pos, next - pos);
        auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
        pos = next + 2;
    }
    // An interim answer has no body, so the next header follows directly in buffer_. The nested
    // call skips again, which covers several of them in a row.
    if (r.status == 100) return skip_interim ? read_response(timeout) : r;  // the real one follows
    if (auto len = r.header("Content-Length")) {
        std::size_t n = std::stoul(*len);
        while (buffer_.size() < n)
            if (!fill(timeout)) throw std::runtime_error("stream ended inside the body");
        r.body = buffer_.substr(0, n);
        buffer_.erase(0, n);
    } else {
        // Without a length only the end of the stream marks the end of the body; a peer that stays
        // open and quiet makes fill() throw.
        while (fill(timeout)) {}
        r.body = std::move(buffer_);
        buffer_.clear();
    }
    return r;
}

bool HttpConnection::closed_by_peer(std::chrono::milliseconds timeout) {
    try {
        // Bytes that still arrive are kept in buffer_ and start the wait afresh, so false means
        // the connection was quiet for one whole timeout.
        while (fill(timeout)) {}
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::string host_for(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

RawResponse http_request(int port, std::string_view method, std::string_view target,
                         std::vector<std::pair<std::string, std::string>> headers, std::string_view body) {
    HttpConnection c(port);
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    // A length or host named by the caller, in any letter case, suppresses the default one, so a
    // test can send a wrong value on purpose.
    bool has_length = false, has_host = false;
    for (const auto& [k, v] : headers) {
        has_length = has_length || core::iequals(k, "Content-Length");
        has_host = has_host || core::iequals(k, "Host");
    }
    if (!has_host) req += "Host: " + host_for(port) + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty() && !has_length) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Asks the service to close afterwards, which also ends an answer that carries no
    // Content-Length.
    req += "Connection: close\r\n\r\n";
    req += body;
    c.send(req);
    return c.read_response();
}

}  // namespace testing_support
