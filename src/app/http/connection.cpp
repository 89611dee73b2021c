#include "app/http/connection.h"

#include "app/http/admission.h"
#include "app/http/handler.h"
#include "core/agent_name.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "netio/response_writer.h"

#include <optional>
#include <string>

namespace app {

namespace {

using netio::TimedStream;

HttpRequest request_from(const netio::RequestHead& h) {
    HttpRequest r;
    r.method = std::string(h.method());
    r.target = std::string(h.target());
    r.headers.reserve(h.size());
    for (netio::HeaderField f : h) r.headers.emplace_back(std::string(f.name), std::string(f.value));
    r.content_length = h.content_length();
    return r;
}

// The peer's bytes as one printable line: every byte outside printable
// ASCII (control characters, line breaks, UTF-8) as \xHH.
std::string printable(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

void log_request(const HttpRequest& r) {
    if (silenced_in_log(r.target)) return;
    core::log_line("  " + (r.method.empty() ? "-" : printable(r.method)) + " " +
                   (r.target.empty() ? "-" : printable(r.target)));
}

// The HTTP layer's own error answer; the connection closes after it.
HttpResponse error_answer(int status, std::string_view reason) {
    std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + std::to_string(status) +
                       "</title></head><body><h1>" + std::to_string(status) + " " + std::string(reason) +
                       "</h1></body></html>\n";
    HttpResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "text/html; charset=utf-8"},
                 {"Connection", "close"},
                 {"Content-Length", std::to_string(body.size())}};
    r.body = std::move(body);
    return r;
}

// Writes one answer. It has a deadline as a body coming in has: the time
// its length takes at the least rate a peer must keep up, so that a peer
// that reads a byte now and then holds no thread for long.
bool write(TimedStream& stream, const HttpResponse& a, const netio::ReaderLimits& limits) {
    // The answer goes out as the route made it: no Connection header is
    // added, whether or not the connection ends after it (the HTTP layer's
    // own error answers carry theirs).
    netio::Response res;
    res.status = a.status;
    res.server = core::AGENT_NAME;
    res.headers = a.headers;
    res.body = a.body_bytes();
    res.sealed = a.kept ? a.kept->sealed.get() : nullptr;  // a kept page goes out from its sealed file
    res.keep_alive = true;
    const std::uint64_t size = a.streamed ? a.streamed->size() : res.body.size();
    stream.set_deadline(TimedStream::Clock::now() + netio::body_allowance(limits, size));
    const bool sent = a.streamed ? netio::write_response(stream, res, *a.streamed) : netio::write_response(stream, res);
    stream.set_deadline(std::nullopt);
    if (!sent) {
        // A peer that stopped reading or took too long gets nothing more:
        // what still waits in the socket's queue is dropped at the close
        // (a reset), not trickled out to it after its deadline.
        boost::system::error_code ignored;
        stream.socket().set_option(boost::asio::socket_base::linger(true, 0), ignored);
    }
    return sent;
}

HttpResponse too_large(std::uint64_t limit) {
    return front_refusal(413, "请求体太大：此接口最多接受 " + std::to_string(limit) + " 字节");
}

HttpResponse over_budget() {
    return front_refusal(503, "服务正忙：同时收到的请求数据过多，请稍后重试", {{"Retry-After", "5"}});
}

// After an answer that left a body unread, the peer may still be sending it,
// and closing on unread bytes resets the connection, which can destroy the
// answer before the peer has read it. So the sending side ends first, and
// what still comes is dropped for a moment (bounded in time and bytes).
void close_gently(TimedStream& stream) {
    constexpr auto LINGER = std::chrono::seconds(2);
    constexpr std::uint64_t LINGER_BYTES = 64 << 20;
    boost::system::error_code ec;
    stream.socket().shutdown(TimedStream::socket_type::shutdown_send, ec);
    if (ec) return;
    stream.set_deadline(TimedStream::Clock::now() + LINGER);
    char sink[16 * 1024];
    for (std::uint64_t dropped = 0; dropped < LINGER_BYTES;) {
        std::size_t n = stream.read_some(boost::asio::buffer(sink), ec);
        if (ec) break;
        dropped += n;
    }
    stream.set_deadline(std::nullopt);
}

// The answer to one request, logged; nothing when a route failed unexpectedly
// (then the connection closes without an answer).
std::optional<HttpResponse> answer_for(Front& front, const HttpRequest& r) {
    std::optional<HttpResponse> answer;
    if (r.method != "GET" && r.method != "POST") {
        answer = error_answer(501, "Unsupported method");
    } else {
        try {
            answer = Handler(front, r).handle();
        } catch (const std::exception& e) {
            core::log_failure(r.method + " " + r.target, e);
            return std::nullopt;
        }
    }
    log_request(r);
    return answer;
}

}  // namespace

void serve_requests(Front& front, int port, TimedStream& stream, const netio::ReaderLimits& limits) {
    netio::RequestReader reader(stream, limits);
    netio::RequestHead head;
    for (;;) {
        const netio::HeadStatus got = reader.read_head(head);
        if (got == netio::HeadStatus::closed) return;
        HttpRequest r = request_from(head);
        if (got != netio::HeadStatus::request && got != netio::HeadStatus::bad_length) {
            // What arrived is not a request this layer can answer in kind.
            log_request(r);
            if (got == netio::HeadStatus::too_large)
                write(stream, error_answer(431, "Request Header Fields Too Large"), limits);
            else if (got == netio::HeadStatus::deadline) write(stream, error_answer(408, "Request Timeout"), limits);
            else write(stream, error_answer(400, "Bad Request"), limits);
            return;
        }
        const bool has_body = head.content_length() > 0 || head.chunked();
        // Ends the connection after an answer that leaves the body unread.
        auto end_with = [&](HttpResponse answer) {
            bool says_close = false;
            for (const auto& [k, v] : answer.headers) says_close = says_close || core::iequals(k, "Connection");
            if (!says_close) answer.headers.emplace_back("Connection", "close");
            if (write(stream, answer, limits) && has_body) close_gently(stream);
        };
        auto refuse = [&](HttpResponse answer) {
            log_request(r);
            end_with(std::move(answer));
        };
        if (r.method != "GET" && r.method != "POST") return end_with(*answer_for(front, r));
        // Before any byte of the body: a foreign page's request ends here.
        if (auto refused = refuse_foreign(r, port)) return refuse(*refused);
        if (got == netio::HeadStatus::bad_length) {
            // Answered like a body that cannot be read; the stream after it
            // cannot be trusted, so the connection ends.
            r.body_error = "Content-Length 不是整数：" + std::string(r.header("Content-Length").value_or(""));
            if (auto answer = answer_for(front, r)) write(stream, *answer, limits);
            return;
        }
        bool keep_alive = head.keep_alive();
        netio::BodyBudget::Share share(front.bodies);
        netio::BodyRules rules{.share = &share};
        if (has_body) {
            // Where the request goes, and how much body it may bring, is
            // known from the head: a request for no route, or one the
            // session gate refuses, is answered before a byte of its body
            // is read, and a body longer than its route takes is refused.
            BodyPlan plan = Handler(front, r).plan_body();
            if (plan.answer) return refuse(*plan.answer);
            rules.most = plan.limit;
            if (head.content_length() > plan.limit) return refuse(too_large(plan.limit));
            // A GET's body is dropped as it comes and takes none of the budget.
            if (r.method == "POST" && head.content_length() > front.bodies.available()) return refuse(over_budget());
        }
        if (r.method == "POST" && has_body) {
            // The body takes memory only as its bytes arrive; a chunked one
            // reads as empty.
            switch (reader.read_body(r.body, rules)) {
            case netio::BodyStatus::complete: break;
            case netio::BodyStatus::ended_early:
                keep_alive = false;  // parse what is in hand
                break;
            case netio::BodyStatus::too_large: return refuse(too_large(rules.most));
            case netio::BodyStatus::over_budget:
                r.body = std::string();
                share.release();
                return refuse(over_budget());
            case netio::BodyStatus::deadline:
                log_request(r);
                write(stream, error_answer(408, "Request Timeout"), limits);
                return;
            case netio::BodyStatus::failed:
                log_request(r);
                write(stream, error_answer(400, "Bad Request"), limits);
                return;
            }
        }
        auto answer = answer_for(front, r);
        // The body is done with once the route has answered.
        r.body = std::string();
        share.release();
        if (!answer || !write(stream, *answer, limits)) return;
        // A GET is answered without its body, which is then read and dropped
        // so that the next request is found where it starts.
        if (r.method == "GET" && has_body && reader.discard_body(rules) != netio::BodyStatus::complete) return;
        if (!keep_alive) return;
    }
}

}  // namespace app
