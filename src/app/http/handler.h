// `Handler`: turns one request into one answer, given the front. It owns
// the cookie, body, file and redirect rules and the GET and POST dispatch;
// the routes it dispatches to build their answers with its helpers. One
// instance per request, on the connection's thread; it touches no socket.
#pragma once

#include "app/http/front.h"
#include "app/http/http_message.h"
#include "app/session/sessions.h"

#include <boost/json/value.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace app {

inline constexpr std::string_view JSON_TYPE = "application/json; charset=utf-8";

// What a request's body may be, known from its head alone.
struct BodyPlan {
    // The answer the request gets without its body being read (a POST to no
    // route, or behind the session gate without a session); nothing when
    // the body is to be read.
    std::optional<HttpResponse> answer;
    std::uint64_t limit = DEFAULT_BODY_LIMIT;  // bytes the body may carry
};

class Handler {
public:
    Handler(Front& front, const HttpRequest& request);

    // The answer. A GET route's unexpected failure propagates: the caller
    // logs it and closes the connection without an answer.
    HttpResponse handle();

    // Before any byte of the body is read: whether to read it, and how much
    // of it at most. `handle` answers as this says.
    BodyPlan plan_body();

    const HttpRequest& request() const { return request_; }
    const std::string& path() const { return path_; }               // the target without its query
    std::optional<std::string> query(std::string_view name) const;  // first non-empty value
    const boost::json::value& body() const { return body_; }        // POST: the parsed body

    std::optional<std::string> cookie(std::string_view name) const;
    std::shared_ptr<Session> session();  // looked up afresh on every call

    HttpResponse send(int code, const boost::json::value& body, HeaderList extra = {}) const;
    HttpResponse send(int code, std::string body, std::string_view ctype, HeaderList extra = {}) const;
    // Bytes kept for many answers (never null), sent as they are.
    HttpResponse send(int code, std::shared_ptr<const KeptBody> kept, std::string_view ctype,
                      HeaderList extra = {}) const;
    HttpResponse serve_file(const std::filesystem::path& file, bool download = false) const;
    HttpResponse login_required() const;
    HttpResponse not_found() const;
    static HttpResponse redirect_to_login();
    static std::pair<std::string, std::string> set_cookie(std::string_view sid, bool clear = false);

    // The request body as JSON: an empty object for no body; throws
    // UserError (400) "请求体解析失败：" with the reader's or parser's words.
    static boost::json::value parse_body(const HttpRequest& request);

private:
    static HttpResponse answer_head(int code, std::size_t size, std::string_view ctype, HeaderList extra);
    HttpResponse do_get();
    HttpResponse do_post();
    HttpResponse serve_stored_file();
    HttpResponse stored_file_answer();
    // The stored file `name` directly inside the folder of `kind`
    // ("uploads" or "outputs"); 404 for any other kind.
    HttpResponse stored_file_of(std::string_view kind, std::string_view name);
    HttpResponse thumb_answer();
    // The POST route of the path behind its gate, or null with the answer
    // that refuses the request.
    const PostRoute* post_route(std::optional<HttpResponse>& refusal);
    HttpResponse serve_page(std::string_view name) const;

    Front& front_;
    const HttpRequest& request_;
    std::string path_;
    std::string query_;
    boost::json::value body_;
};

// Whether the request log skips this target.
bool silenced_in_log(std::string_view target);

}  // namespace app
