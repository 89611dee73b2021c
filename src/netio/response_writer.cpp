/*
 * Sends one HTTP answer over a TimedStream, blocking the calling thread until it is out or has
 * failed. Both write_response forms build the head with head_of and differ in how the body
 * follows: gathered with the head, sent by the kernel from a sealed file, or copied through one
 * buffer from a BodySource. On the sealed path a running offset lets an ordinary write take over
 * at the byte where the file send stopped. A false result can leave part of an answer already
 * sent.
 */
#include "netio/response_writer.h"

#include "core/text.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <memory>

namespace netio {

namespace {

// The Date text changes once a second; each connection thread keeps the last
// one it wrote rather than formatting it for every answer.
std::string_view date_now() {
    // The text is built anew only when the second differs from the one kept here. The returned
    // view points into this thread's buffer, so a later call may overwrite it; http_date copies it
    // for that reason.
    thread_local std::time_t shown = -1;
    thread_local char text[40];
    std::time_t now = std::time(nullptr);
    if (now != shown) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        shown = now;
    }
    return text;
}

bool has(std::span<const Header> headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (core::iequals(k, name)) return true;
    return false;
}

void add_header(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

}  // namespace

std::string http_date() {
    return std::string(date_now());
}

namespace {

std::string head_of(const Response& r, std::uint64_t body_size) {
    namespace http = boost::beast::http;
    std::string head;
    // An estimate that saves regrowing the string; a low one costs only a reallocation. The 4 per
    // header is the colon, the space and the CR LF: "Vary" with "Origin" takes 4 + 6 + 4 = 14
    // bytes.
    std::size_t size = 128 + r.server.size();
    for (const auto& [k, v] : r.headers) size += k.size() + v.size() + 4;
    head.reserve(size);
    head.append("HTTP/1.1 ");
    head.append(std::to_string(r.status));
    head += ' ';
    head.append(http::obsolete_reason(static_cast<http::status>(r.status)));
    head.append("\r\n");
    add_header(head, "Server", r.server);
    add_header(head, "Date", date_now());
    for (const auto& [k, v] : r.headers) add_header(head, k, v);
    // HTTP/1.1 connections persist by default, so keep_alive needs no header of its own.
    if (!r.keep_alive && !has(r.headers, "Connection")) add_header(head, "Connection", "close");
    if (!has(r.headers, "Content-Length")) add_header(head, "Content-Length", std::to_string(body_size));
    head.append("\r\n");
    return head;
}

// The body from its sealed file; false with `ec` clear when the socket takes
// no bytes from a file (the caller writes them itself, from `*sent` on).
bool send_sealed(TimedStream& stream, const platform::SealedFile& file, std::uint64_t* sent,
                 boost::system::error_code& ec) {
    // The offset moves only by what was taken: if 60000 of 100000 bytes go, the next call asks for
    // 40000 from offset 60000. An empty file succeeds at once.
    while (*sent < file.size()) {
        bool would_block = false;
        int error = 0;
        const std::int64_t n =
            file.send_to(stream.socket().native_handle(), *sent, file.size() - *sent, &would_block, &error);
        if (n > 0) {
            *sent += static_cast<std::uint64_t>(n);
        } else if (would_block) {
            // A failed wait sets `ec`, which keeps the caller from falling back to an ordinary
            // write.
            if (!stream.wait(platform::SocketWait::writable, ec)) return false;
        } else {
            // These three errors, and a result of 0, leave `ec` clear, so the caller writes the
            // rest itself; any other error ends the answer.
            if (n < 0 && error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
                ec = boost::system::error_code(error, boost::system::system_category());
            return false;
        }
    }
    return true;
}

}  // namespace

bool write_response(TimedStream& stream, const Response& r) {
    // The sizes must agree because the fallback below continues in `body` at an offset counted in
    // the file. Otherwise the gathered write sends `body` alone.
    if (r.sealed && r.sealed->size() == r.body.size()) {
        const std::string head = head_of(r, r.body.size());
        boost::system::error_code ec;
        // The whole head must be out before the first file byte. A refusal here ends the answer,
        // with no fallback.
        for (std::string_view left = head; !left.empty();) {
            bool would_block = false;
            int error = 0;
            const std::int64_t n =
                platform::SealedFile::send_before(stream.socket().native_handle(), left, &would_block, &error);
            if (n > 0) left.remove_prefix(static_cast<std::size_t>(n));
            else if (!would_block) return false;
            else if (!stream.wait(platform::SocketWait::writable, ec)) return false;
        }
        std::uint64_t sent = 0;
        if (send_sealed(stream, *r.sealed, &sent, ec)) return true;
        if (ec) return false;
        boost::asio::write(stream, boost::asio::buffer(r.body.substr(static_cast<std::size_t>(sent))), ec);
        return !ec;
    }
    const std::string head = head_of(r, r.body.size());
    // Both buffers only point at their bytes; that is enough because the write blocks until it has
    // finished with them.
    std::array<boost::asio::const_buffer, 2> pieces{boost::asio::buffer(head),
                                                    boost::asio::buffer(r.body.data(), r.body.size())};
    boost::system::error_code ec;
    boost::asio::write(stream, pieces, ec);
    return !ec;
}

bool write_response(TimedStream& stream, const Response& r, BodySource& body) {
    // Asked once, so the announced length and the loop below work from the same number.
    const std::uint64_t size = body.size();
    const std::string head = head_of(r, size);
    boost::system::error_code ec;
    boost::asio::write(stream, boost::asio::buffer(head), ec);
    if (ec) return false;
    auto piece = std::make_unique<char[]>(STREAM_PIECE);
    for (std::uint64_t left = size; left > 0;) {
        // A size of 150000 is asked for as 65536, 65536 and 18928 bytes when each read fills its
        // piece; a shorter read just leaves more for later rounds.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, STREAM_PIECE));
        const std::size_t got = body.read({piece.get(), want});
        if (got == 0) return false;
        boost::asio::write(stream, boost::asio::buffer(piece.get(), got), ec);
        if (ec) return false;
        left -= got;
    }
    return true;
}

}  // namespace netio
