/*
 * Turns one request into one answer. The constructor splits the target into path and query;
 * handle() then takes a GET through pages, files and route tables in a fixed order, and a POST
 * through post_route, parse_body and the route's own function. The connection asks plan_body on a
 * separate Handler before it reads a body, and post_route serves both, so the early refusal and
 * the final one follow the same rules. An answer carries its bytes as an owned string, a shared
 * page from memory or a file streamed from disk.
 */
#include "app/http/handler.h"

#include "app/errors/user_error.h"
#include "app/http/stored_file.h"
#include "app/store/thumb_store.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/file_io.h"
#include "platform/mime_types.h"

#include <boost/url/parse_query.hpp>

#include <charconv>
#include <ctime>

namespace app {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// How long a request waits for a picture that others are making, or for a
// turn to make it, before it is answered 503.
constexpr std::chrono::seconds THUMB_WAIT{30};

// A time as HTTP headers write it.
std::string http_date_of(std::int64_t ns_since_epoch) {
    // The division drops the fraction, as HTTP dates have whole seconds: 1,500,000,000 ns gives
    // Thu, 01 Jan 1970 00:00:01 GMT. Two versions made within one second therefore share a date,
    // and only the ETag can tell them apart.
    std::time_t t = static_cast<std::time_t>(ns_since_epoch / 1'000'000'000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// Whether an If-None-Match list names `etag` (or is "*").
bool etag_listed(std::string_view list, std::string_view etag) {
    // For the list "a", W/"b" and the etag "b", the first piece differs; the second is trimmed,
    // loses its W/ and matches. Only the list's side loses that prefix, so the etag must be passed
    // without one. The split is at every comma, so an etag must not contain any.
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view one = core::trim(list.substr(0, comma));
        if (one.starts_with("W/")) one.remove_prefix(2);
        if (one == "*" || one == etag) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::string content_type(const fs::path& file) {
    // The extension is compared with its case, so .JS goes to the platform's table and not to the
    // first test.
    const auto ext = file.extension().string();
    if (ext == ".js") return "application/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".html") return "text/html; charset=utf-8";
    return platform::content_type_for(file);
}

}  // namespace

// The first header of that name wins. The view points into this request's own strings, so it must
// not outlive them or a change to the headers.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (core::iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

bool is_ops_path(std::string_view path) {
    // A plain prefix test: /api/keys also covers /api/keys/1, while /api/relay without its last
    // slash is not covered.
    for (auto prefix : OPS_PREFIXES)
        if (path.starts_with(prefix)) return true;
    return false;
}

bool silenced_in_log(std::string_view target) {
    // Found anywhere in the target, so /api/job, /api/jobs and /api/job?id=3 all stay out of the
    // log.
    return target.find("/api/job") != std::string_view::npos;
}

Handler::Handler(Front& front, const HttpRequest& request) : front_(front), request_(request) {
    std::string_view t = request.target;
    // The fragment goes first, so that a question mark inside it starts no query: /a?x=1#y?z gives
    // the path /a and the query x=1. The path is not percent-decoded, so routes are compared with
    // the bytes as sent.
    if (auto hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
    auto q = t.find('?');
    path_ = std::string(t.substr(0, q));
    if (q != std::string_view::npos) query_ = std::string(t.substr(q + 1));
}

std::optional<std::string> Handler::query(std::string_view name) const {
    auto parsed = boost::urls::parse_query(query_);
    // One malformed escape makes the whole query unreadable, and every parameter then counts as
    // absent.
    if (!parsed) return std::nullopt;
    boost::urls::encoding_opts opts(true);  // "+" is a space, as forms send it
    for (auto p : *parsed) {
        // A key without an equals sign is passed over, and so is a blank value: a=&a=2 gives 2 for
        // a.
        if (p.key.decode(opts) != name || !p.has_value) continue;
        std::string value = p.value.decode(opts);
        if (!value.empty()) return value;  // blank values count as absent
    }
    return std::nullopt;
}

std::optional<std::string> Handler::cookie(std::string_view name) const {
    std::string_view header = request_.header("Cookie").value_or("");
    while (true) {
        auto semi = header.find(';');
        std::string_view piece = core::trim(header.substr(0, semi));
        // Split at the first equals sign only, so a value may hold more of them: s=x=y gives x=y
        // for s. Names are compared with their case.
        auto eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == name) return std::string(piece.substr(eq + 1));
        if (semi == std::string_view::npos) return std::nullopt;
        header.remove_prefix(semi + 1);
    }
}

std::shared_ptr<Session> Handler::session() {
    // Null both when no cookie came and when the store gives no session for it; the gates below
    // test just for null.
    auto sid = cookie(COOKIE);
    return sid ? front_.config.sessions.get_session(*sid) : nullptr;
}

HttpResponse Handler::send(int code, const json::value& body, HeaderList extra) const {
    return send(code, core::to_json(body), JSON_TYPE, std::move(extra));
}

HttpResponse Handler::send(int code, std::string body, std::string_view ctype, HeaderList extra) const {
    // The length is taken here, before the move below empties the body.
    HttpResponse r = answer_head(code, body.size(), ctype, std::move(extra));
    r.body = std::move(body);
    return r;
}

HttpResponse Handler::send(int code, std::shared_ptr<const KeptBody> kept, std::string_view ctype,
                           HeaderList extra) const {
    HttpResponse r = answer_head(code, kept->bytes.size(), ctype, std::move(extra));
    // The page is shared and not copied; this pointer keeps its bytes alive until the answer has
    // been written, even if the cache lets go of them.
    r.kept = std::move(kept);
    return r;
}

HttpResponse Handler::answer_head(int code, std::size_t size, std::string_view ctype, HeaderList extra) {
    HttpResponse r;
    r.status = code;
    r.headers.reserve(3 + extra.size());
    r.headers.emplace_back("Content-Type", ctype);
    r.headers.emplace_back("Content-Length", std::to_string(size));
    r.headers.emplace_back("Cache-Control", "no-store");
    // Extra headers are added and replace nothing, so a Cache-Control among them would be a second
    // one beside no-store.
    for (auto& h : extra) r.headers.push_back(std::move(h));
    return r;
}

HttpResponse Handler::login_required() const {
    return send(401, json::object{{"error", "login_required"}, {"next", "/login"}});
}

HttpResponse Handler::not_found() const {
    return send(404, json::object{{"error", "not found"}});
}

HttpResponse Handler::redirect_to_login() {
    HttpResponse r;
    r.status = 302;
    r.headers = {{"Location", "/login"}, {"Content-Length", "0"}};
    return r;
}

std::pair<std::string, std::string> Handler::set_cookie(std::string_view sid, bool clear) {
    std::string value(COOKIE);
    // Max-Age=0 makes the browser drop the cookie. The path must equal the one it was set with, or
    // the browser would take it for another cookie and keep the old one.
    if (clear) value += "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
    else value += "=" + std::string(sid) + "; Path=/; HttpOnly; SameSite=Lax";
    return {"Set-Cookie", value};
}

HttpResponse Handler::serve_file(const fs::path& file, bool download) const {
    // Decides both where the bytes come from, memory or disk, and how long a browser may keep
    // them: pages not at all, stored files for 86400 seconds, a day.
    const bool below_web = file.string().starts_with(front_.config.web_dir.string());
    HttpResponse r;
    std::uint64_t size = 0;
    if (below_web) {
        // The pages are few and small: served from memory.
        auto page = front_.pages.get(file);
        if (!page) return not_found();
        size = page->bytes.size();
        r.kept = std::move(page);
    } else {
        // Stored images may be hundreds of megabytes and read by many at
        // once: sent from disk a piece at a time.
        auto stored = StoredFile::open(file);
        if (!stored) return not_found();
        // Read before the move into the answer, which leaves the pointer empty.
        size = stored->size();
        r.streamed = std::move(stored);
    }
    r.headers.emplace_back("Content-Type", content_type(file));
    r.headers.emplace_back("Content-Length", std::to_string(size));
    r.headers.emplace_back("Cache-Control", below_web ? "no-store" : "public, max-age=86400");
    if (download) r.headers.emplace_back("Content-Disposition", "attachment; filename=" + file.filename().string());
    return r;
}

HttpResponse Handler::serve_page(std::string_view name) const {
    // The name is joined to the directory without a check, so it must not be free text from a
    // request; do_get passes fixed names or a path it has just compared.
    return serve_file(front_.config.web_dir / name);
}

HttpResponse Handler::serve_stored_file() {
    HttpResponse r = stored_file_answer();
    // What a user or a page stored is never run in the service's origin: no
    // sniffing a script out of an image, and a document opened from here
    // (an SVG, an HTML file) runs in a sandbox of its own without script.
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // Added here, around stored_file_answer, so that each of its outcomes carries both headers,
    // also a 304 or a 404.
    r.headers.emplace_back("Content-Security-Policy", "sandbox");
    return r;
}

HttpResponse Handler::stored_file_answer() {
    // Must come before the split below, where thumbs would be an unknown kind and end as a 404.
    if (path_.starts_with("/files/thumbs/")) return thumb_answer();
    // For /files/uploads/a.png the rest is uploads/a.png, split into the kind uploads and the name
    // a.png. The substr relies on do_get sending only paths that begin with /files/ here.
    std::string_view rest = std::string_view(path_).substr(std::string_view("/files/").size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return not_found();
    return stored_file_of(rest.substr(0, slash), rest.substr(slash + 1));
}

HttpResponse Handler::stored_file_of(std::string_view kind, std::string_view name) {
    const fs::path* dir = kind == "uploads"   ? &front_.config.upload_dir
                          : kind == "outputs" ? &front_.config.output_dir
                                              : nullptr;
    // Only the two kinds above name a directory; for others no path is built from the request.
    if (!dir) return not_found();
    // Only files directly inside the directory: whatever precedes the last
    // separator, of either kind, is dropped.
    if (auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
    return serve_file(*dir / std::string(name), query("dl") == "1");
}

HttpResponse Handler::thumb_answer() {
    // The pictures are the user's images too, made on demand at some cost:
    // behind the session gate, unlike the files themselves.
    if (!session()) return login_required();
    std::string_view rest = std::string_view(path_).substr(std::string_view("/files/thumbs/").size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || !front_.config.thumbs) return not_found();
    std::string_view kind = rest.substr(0, slash);
    std::string_view name = rest.substr(slash + 1);
    // Without the codec no picture can be made: the lists show the image
    // itself, as the stored file's own route gives it.
    if (!front_.config.thumbs->can_make()) return stored_file_of(kind, name);
    // The limit is a point in time, so that waiting for others and waiting for a turn share the
    // same 30 seconds. The connection's thread is held meanwhile.
    auto got = front_.config.thumbs->get(kind, name, std::chrono::steady_clock::now() + THUMB_WAIT);
    // Busy is a passing state and gets a 503, so the client may ask again; the outcomes other than
    // ready become a 404.
    if (got.outcome == ThumbStore::Outcome::busy) return send(503, json::object{{"error", "缩略图正忙，请稍后再试"}});
    if (got.outcome != ThumbStore::Outcome::ready) return not_found();
    const std::string modified = http_date_of(got.modified_ns);
    HeaderList cache = {{"Cache-Control", "private, max-age=86400"}, {"ETag", got.etag}, {"Last-Modified", modified}};
    auto inm = request_.header("If-None-Match");
    // When If-None-Match is present it decides alone, even if it does not match. The date is
    // compared as text, which works for a browser that returns Last-Modified as it got it; a
    // different date, even a later one, brings the full picture.
    const bool fresh = inm ? etag_listed(*inm, got.etag) : request_.header("If-Modified-Since") == modified;
    HttpResponse r;
    if (fresh) {
        r.status = 304;
        // A 304 has no body, so the file is not opened, but it repeats the cache headers to renew
        // the browser's copy.
        r.headers = std::move(cache);
        return r;
    }
    auto stored = StoredFile::open(got.file);
    if (!stored) return not_found();  // replaced by a newer version since
    r.headers.emplace_back("Content-Type", "image/webp");
    r.headers.emplace_back("Content-Length", std::to_string(stored->size()));
    for (auto& h : cache) r.headers.push_back(std::move(h));
    r.streamed = std::move(stored);
    return r;
}

HttpResponse Handler::handle() {
    if (request_.method == "POST") return do_post();
    // Any method but POST ends up here; serve_requests has answered those other than GET and POST
    // with a 501 before.
    return do_get();
}

HttpResponse Handler::do_get() {
    const std::string& p = path_;
    if (p == "/login") return serve_page("login.html");
    if (p == "/ops") {
        // Tested before the session, so with operations mode off the page is a 404 whether or not
        // the user is logged in.
        if (!front_.config.ops_mode) return not_found();
        if (!session()) return redirect_to_login();
        return serve_page("ops.html");
    }
    if (p == "/" || p == "/index.html") {
        // A page sends the browser on to the login, while a path below /api/ gets a 401 in JSON
        // that a script can read.
        if (!session()) return redirect_to_login();
        return serve_page("index.html");
    }
    if (p == "/app.js" || p == "/style.css") return serve_page(p.substr(1));
    if (p == "/favicon.ico") return send(204, std::string(), "image/x-icon");
    if (p.starts_with("/files/")) return serve_stored_file();
    const RouteTables& routes = front_.config.routes;
    // Looked up before the gate, so a path listed in both tables is served without a session.
    if (auto it = routes.get_open.find(p); it != routes.get_open.end()) return it->second(*this);
    // The gate covers paths below /api/ only: a route in get_session must lie there to require a
    // session, or check for one itself. It comes before the operations test, so without a session
    // an operations path gives 401 even when that mode is off.
    if (p.starts_with("/api/") && !session()) return login_required();
    if (is_ops_path(p) && !front_.config.ops_mode) return not_found();
    if (auto it = routes.get_session.find(p); it != routes.get_session.end()) return it->second(*this);
    return not_found();
}

json::value Handler::parse_body(const HttpRequest& request) {
    // Set by the connection when Content-Length is no integer; tested first because the length and
    // the body mean nothing then.
    if (request.body_error) throw UserError("请求体解析失败：" + *request.body_error, 400);
    if (request.content_length == 0) return json::object();  // no length, 0 or less, or a chunked body
    std::size_t bad = 0;
    // Checked before parsing so that the message can name the byte where the text goes wrong.
    if (!core::utf8_valid(request.body, &bad))
        throw UserError("请求体解析失败：第 " + std::to_string(bad) + " 字节起不是有效的 UTF-8", 400);
    try {
        // Any JSON value is let through, an array or a number too, so a route must check that it
        // got an object.
        return core::parse_json(request.body);
    } catch (const std::runtime_error& e) {
        throw UserError(std::string("请求体解析失败：") + e.what(), 400);
    }
}

// Either returns the route and leaves refusal unset, or returns null and sets it; plan_body and
// do_post both rely on that. The pointer leads into the tables of the front's constant config, so
// it stays valid as long as the front does.
const PostRoute* Handler::post_route(std::optional<HttpResponse>& refusal) {
    const RouteTables& routes = front_.config.routes;
    const std::string& p = path_;
    if (auto it = routes.post_open.find(p); it != routes.post_open.end()) return &it->second;
    // The session is tested before the path is looked up, so without one an unknown path and a
    // known session route both give 401.
    if (!session()) refusal = login_required();
    else if (is_ops_path(p) && !front_.config.ops_mode) refusal = not_found();
    else if (auto it = routes.post_session.find(p); it != routes.post_session.end()) return &it->second;
    else refusal = not_found();
    return nullptr;
}

BodyPlan Handler::plan_body() {
    BodyPlan plan;
    if (request_.method != "POST") return plan;  // a GET's body is read and dropped
    // On a refusal plan.answer is filled and the limit keeps its default, so a caller must look at
    // the answer first.
    if (const PostRoute* route = post_route(plan.answer)) plan.limit = route->body_limit;
    return plan;
}

HttpResponse Handler::do_post() {
    // The route and the gate first: a request that goes nowhere is answered
    // without its body (the connection has not read it).
    std::optional<HttpResponse> refusal;
    // Asked again although plan_body may have done so: a POST without a body skips the plan, and
    // the session can end while a body is coming in.
    const PostRoute* route = post_route(refusal);
    if (!route) return std::move(*refusal);
    try {
        // Stored before the route runs, since the route is given only this Handler. A body that
        // cannot be parsed gets its answer here and is not logged as a failure.
        body_ = parse_body(request_);
    } catch (const UserError& e) {
        return send(e.status(), json::object{{"error", e.what()}});
    }
    try {
        return route->run(*this);
    } catch (const UserError& e) {
        // A failure the user is told about; a server-side one is traced too.
        if (e.status() >= 500) core::log_failure("POST " + request_.target, e);
        return send(e.status(), json::object{{"error", e.what()}});
    } catch (const std::exception& e) {
        // Only a POST turns an unexpected exception into a 500; one from a GET leaves handle(), is
        // logged by answer_for, and the connection closes without an answer.
        core::log_failure("POST " + request_.target, e);
        return send(500, json::object{{"error", e.what()}});
    }
}

}  // namespace app
