#include "app/http/connection.h"

#include "app/http/admission.h"
#include "app/http/handler.h"
#include "core/log.h"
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

bool write(TimedStream& stream, const HttpResponse& a) {
    // The answer goes out as the route made it: no Connection header is
    // added, whether or not the connection ends after it (the HTTP layer's
    // own error answers carry theirs).
    netio::Response res;
    res.status = a.status;
    res.server = "Tavrel-Predict/1.0";
    res.headers = a.headers;
    res.body = a.body;
    res.keep_alive = true;
    return netio::write_response(stream, res);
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
                write(stream, error_answer(431, "Request Header Fields Too Large"));
            else if (got == netio::HeadStatus::deadline) write(stream, error_answer(408, "Request Timeout"));
            else write(stream, error_answer(400, "Bad Request"));
            return;
        }
        if (r.method != "GET" && r.method != "POST") {
            write(stream, *answer_for(front, r));
            return;
        }
        // Before any byte of the body: a foreign page's request ends here.
        if (auto refused = refuse_foreign(r, port)) {
            log_request(r);
            write(stream, *refused);
            return;
        }
        if (got == netio::HeadStatus::bad_length) {
            // Answered like a body that cannot be read; the stream after it
            // cannot be trusted, so the connection ends.
            r.body_error = "Content-Length 不是整数：" + std::string(r.header("Content-Length").value_or(""));
            if (auto answer = answer_for(front, r)) write(stream, *answer);
            return;
        }
        bool keep_alive = head.keep_alive();
        const bool has_body = head.content_length() > 0 || head.chunked();
        if (r.method == "POST" && has_body) {
            // The body takes memory only as its bytes arrive; a chunked one
            // reads as empty.
            const netio::BodyStatus body = reader.read_body(r.body);
            if (body == netio::BodyStatus::failed) {
                log_request(r);
                write(stream, error_answer(400, "Bad Request"));
                return;
            }
            if (body == netio::BodyStatus::ended_early) keep_alive = false;  // parse what is in hand
        }
        auto answer = answer_for(front, r);
        if (!answer || !write(stream, *answer)) return;
        // A GET is answered without its body, which is then read and dropped
        // so that the next request is found where it starts.
        if (r.method == "GET" && has_body && reader.discard_body() != netio::BodyStatus::complete) return;
        if (!keep_alive) return;
    }
}

}  // namespace app
