#include "netio/response_writer.h"

#include "core/text.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>

namespace netio {

namespace {

// The Date text changes once a second; each connection thread keeps the last
// one it wrote rather than formatting it for every answer.
std::string_view date_now() {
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
    if (!r.keep_alive && !has(r.headers, "Connection")) add_header(head, "Connection", "close");
    if (!has(r.headers, "Content-Length")) add_header(head, "Content-Length", std::to_string(body_size));
    head.append("\r\n");
    return head;
}

}  // namespace

bool write_response(TimedStream& stream, const Response& r) {
    const std::string head = head_of(r, r.body.size());
    std::array<boost::asio::const_buffer, 2> pieces{boost::asio::buffer(head),
                                                    boost::asio::buffer(r.body.data(), r.body.size())};
    boost::system::error_code ec;
    boost::asio::write(stream, pieces, ec);
    return !ec;
}

bool write_response(TimedStream& stream, const Response& r, BodySource& body) {
    const std::uint64_t size = body.size();
    const std::string head = head_of(r, size);
    boost::system::error_code ec;
    boost::asio::write(stream, boost::asio::buffer(head), ec);
    if (ec) return false;
    auto piece = std::make_unique<char[]>(STREAM_PIECE);
    for (std::uint64_t left = size; left > 0;) {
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
