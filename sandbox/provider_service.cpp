/*
 * Runs an HTTP server that answers image generation and chat completion requests, serves the
 * pictures it drew by URL, and can be told per bearer token to answer differently. The filter sees
 * a request first: it records it, refuses API calls without a token, and takes the behaviour at
 * the front of that token's queue, if there is one. The request then goes to its route handler or
 * gets a canned or dropped reply. Server threads and callers share one State under one mutex,
 * which is not held while a picture is drawn. The server must stop before State is destroyed,
 * since its handlers hold a plain pointer to it.
 */
#include "sandbox/provider_service.h"

#include "core/base64.h"
#include "core/json.h"
#include "core/text.h"
#include "sandbox/png_image.h"
#include "sandbox/request_body.h"
#include "sandbox/stub_server.h"

#include <boost/json.hpp>

#include <ctime>
#include <deque>
#include <map>
#include <mutex>

namespace sandbox {

namespace json = boost::json;

namespace {

constexpr std::string_view API = "/v1";
// Lies outside the API prefix, so downloads need no token and use up no queued behaviour.
constexpr std::string_view FILES = "/files/";

StubReply api_error(int status, std::string_view message, std::string_view type) {
    return StubReply::json(status, {{"error", {{"message", message}, {"type", type}}}});
}

StubReply bad_request(std::string_view message) {
    return api_error(400, message, "invalid_request_error");
}

// The token of an "Authorization: Bearer T" header (scheme in any case), or "".
std::string bearer_of(const StubRequest& r) {
    auto h = r.header("Authorization");
    if (!h) return {};
    std::string_view v = core::trim(*h);
    constexpr std::string_view scheme = "bearer ";
    // The header is already trimmed, so a bare "Bearer" is too short and gives no token, while
    // "bearer   abc" gives "abc".
    if (v.size() <= scheme.size() || !core::iequals(v.substr(0, scheme.size()), scheme)) return {};
    return std::string(core::trim(v.substr(scheme.size())));
}

// A member's text, or `fallback` when it is absent, empty or not text.
std::string text_or(const json::object& o, std::string_view key, std::string_view fallback) {
    const json::string* s = core::string_member(o, key);
    return s && !s->empty() ? std::string(*s) : std::string(fallback);
}

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

ProviderBehaviour ProviderBehaviour::image_url() {
    return {};
}

ProviderBehaviour ProviderBehaviour::image_b64() {
    ProviderBehaviour b;
    b.b64_json = true;
    return b;
}

// The filter sends this reply without running the route handler, so the request is not validated
// and no image is drawn or numbered.
ProviderBehaviour ProviderBehaviour::canned(int status, std::string body, std::string content_type) {
    ProviderBehaviour b;
    b.kind = Kind::canned;
    b.status = status;
    b.body = std::move(body);
    b.content_type = std::move(content_type);
    return b;
}

ProviderBehaviour ProviderBehaviour::error_message(int status, std::string_view message) {
    return canned(status, core::to_json(json::object{{"error", {{"message", message}, {"type", "api_error"}}}}));
}

// Carries a code but no message, unlike error_message, so a client can be tested against either
// shape.
ProviderBehaviour ProviderBehaviour::error_code(int status, std::string_view code) {
    return canned(status, core::to_json(json::object{{"error", {{"code", code}}}}));
}

// Pairs status 200 with an HTML type, so a client notices the problem only if it looks beyond the
// status.
ProviderBehaviour ProviderBehaviour::not_json(std::string text) {
    return canned(200, std::move(text), "text/html; charset=utf-8");
}

// Changes nothing but the delay, which the filter puts on the reply after the handler has made it.
ProviderBehaviour ProviderBehaviour::slow(int delay_ms) {
    ProviderBehaviour b;
    b.delay_ms = delay_ms;
    return b;
}

ProviderBehaviour ProviderBehaviour::drop() {
    ProviderBehaviour b;
    b.kind = Kind::drop;
    return b;
}

ProviderBehaviour ProviderBehaviour::invalid_key() {
    return error_message(401, "invalid api key");
}

ProviderBehaviour ProviderBehaviour::queue_full() {
    return error_message(503, "queue is full, please retry later");
}

ProviderBehaviour ProviderBehaviour::rate_limit() {
    return error_message(429, "rate limit reached for requests");
}

std::optional<std::string> ProviderRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (core::iequals(k, name)) return v;
    return std::nullopt;
}

struct ProviderService::State {
    // One behave() call. The front entry of a queue answers until its count runs out, then the
    // next one takes over; an entry with -1 holds back those behind it until the queue is cleared.
    struct Queued {
        ProviderBehaviour behaviour;
        int remaining = 1;  // -1: until cleared
    };

    explicit State(const ProviderServiceOptions& o) : image_scale(o.image_scale) {}

    StubReply filter(const StubRequest& r, const StubHandler& next);
    StubReply images(const StubRequest& r, bool b64);
    StubReply chat(const StubRequest& r);
    StubReply file(const StubRequest& r);

    const int image_scale;  // fixed at construction

    mutable std::mutex lock;                           // guards every member below
    std::string origin;                                // set once the server listens
    std::map<std::string, std::deque<Queued>> queues;  // by key
    std::vector<ProviderRequest> received;
    // Entries are added by images() and not removed, so an image URL keeps working as long as the
    // service lives.
    std::map<std::string, std::string> files;  // name -> PNG bytes
    // Counts images of both forms, so file names can skip numbers: a base64 answer followed by a
    // URL answer gives task-1, then task-2 with img-2.png.
    int next_image = 0;
    // Counts successful downloads, not images drawn; fetching one file twice adds 2.
    int images_served = 0;
};

// Records every request; an API request then gets what its key's queue says.
StubReply ProviderService::State::filter(const StubRequest& r, const StubHandler& next) {
    const bool api = r.path.starts_with(API);
    const std::string bearer = bearer_of(r);
    std::optional<ProviderBehaviour> b;
    {
        // This scope must end before a handler is called: images() and file() take the same mutex,
        // which is not recursive.
        std::lock_guard guard(lock);
        // API paths are stored without their prefix, so "/v1/chat/completions" becomes
        // "/chat/completions", while a file path is stored whole. bearers() relies on this
        // difference.
        received.push_back({r.method, api ? r.path.substr(API.size()) : r.path, bearer, r.headers, r.body});
        if (api && !bearer.empty()) {
            if (auto q = queues.find(bearer); q != queues.end() && !q->second.empty()) {
                Queued& front = q->second.front();
                // Copied, because pop_front may destroy the entry and another thread may clear the
                // queue once the lock is released.
                b = front.behaviour;
                // With a count of 2, the first request leaves 1 and the second reaches 0 and
                // removes the entry. A count of -1 fails the first test and so is never used up.
                if (front.remaining > 0 && --front.remaining == 0) q->second.pop_front();
            }
        }
    }
    // Comes after the recording, so refused calls also show up in received().
    if (api && bearer.empty()) return api_error(401, "missing api key", "authentication_error");
    if (!b) return next(r);
    StubReply reply;
    switch (b->kind) {
    case ProviderBehaviour::Kind::generate:
        // The registered route passes false for b64, so a base64 answer has to call images()
        // directly. Other paths have no base64 form and take their usual handler.
        reply = b->b64_json && r.path == std::string(API) + "/images/generations" ? images(r, true) : next(r);
        break;
    case ProviderBehaviour::Kind::canned: reply = StubReply::text(b->status, b->body, b->content_type); break;
    case ProviderBehaviour::Kind::drop: reply = StubReply::drop(); break;
    }
    // Applied to all three kinds, so a generated answer can be delayed, cut or trickled just like
    // a canned one.
    reply.delay_ms = b->delay_ms;
    reply.cut_after_body_bytes = b->cut_after_body_bytes;
    reply.filler_bytes = b->filler_bytes;
    reply.trickle_bytes = b->trickle_bytes;
    reply.trickle_every_ms = b->trickle_every_ms;
    return reply;
}

// Checks the whole request before drawing, so a refused one uses up no image number. `b64` is a
// starting value: the request's response_format can switch it on but not off.
StubReply ProviderService::State::images(const StubRequest& r, bool b64) {
    auto body = body_object(r);
    if (!body) return bad_request("request body is not a JSON object");
    const json::string* prompt = core::string_member(*body, "prompt");
    if (!prompt || core::trim(*prompt).empty()) return bad_request("prompt is required");
    // Absent or empty members fall back to 1K and 1:1, which at an image scale of 16 is 64 × 64.
    // Text that is present but not valid is refused below.
    std::optional<ImageSize> dims =
        image_size(text_or(*body, "size", "1K"), text_or(*body, "ratio", "1:1"), image_scale);
    if (!dims) return bad_request("unsupported size or ratio");
    if (const json::value* extra = body->if_contains("extra_body")) {
        if (!extra->is_object()) return bad_request("extra_body must be an object");
        const json::object& e = extra->get_object();
        if (const json::value* images = e.if_contains("image")) {
            if (!images->is_array()) return bad_request("image must be a list");
            // Reference images are only checked for form; the picture depends on the prompt and
            // the dimensions alone.
            for (const auto& i : images->get_array())
                if (!reference_image(i)) return bad_request("each image must be a data URI or an http(s) URL");
        }
        if (text_or(e, "response_format", "url") == "b64_json") b64 = true;
    }

    // Drawn before the lock is taken, so a large image does not hold up other requests.
    std::string png = draw_png(*prompt, *dims);
    json::object item;
    std::string task;
    if (b64) {
        item["b64_json"] = core::base64_encode(png);
        std::lock_guard guard(lock);
        task = "task-" + std::to_string(++next_image);
    } else {
        // One lock covers the number, the stored file and the origin, so two threads cannot take
        // the same name, and the file exists before its URL is sent.
        std::lock_guard guard(lock);
        task = "task-" + std::to_string(++next_image);
        std::string name = "img-" + std::to_string(next_image) + ".png";
        files.emplace(name, std::move(png));
        item["url"] = origin + std::string(FILES) + name;
    }
    item["revised_prompt"] = *prompt;
    return StubReply::json(200, {{"created", now_seconds()}, {"task_id", task}, {"data", json::array{item}}});
}

// Builds a fixed sentence around the last user message: "a cat" gives "A detailed picture of a
// cat, soft light, fine detail." Every message is checked, including those that do not affect the
// answer.
StubReply ProviderService::State::chat(const StubRequest& r) {
    auto body = body_object(r);
    if (!body) return bad_request("request body is not a JSON object");
    const json::value* messages = body->if_contains("messages");
    if (!messages || !messages->is_array() || messages->get_array().empty())
        return bad_request("messages must be a non-empty list");
    std::string asked;
    for (const auto& m : messages->get_array()) {
        if (!m.is_object() || !core::string_member(m.get_object(), "role") || !m.get_object().contains("content"))
            return bad_request("each message needs a role and a content");
        // Overwritten at each user message, so the last one wins; without any, it stays empty.
        if (m.get_object().at("role") == "user") asked = content_text(m.get_object().at("content"));
    }
    std::string content = "A detailed picture of " + asked + ", soft light, fine detail.";
    json::object answer{
        {"id", "chatcmpl-sandbox"},
        {"object", "chat.completion"},
        {"created", now_seconds()},
        {"model", text_or(*body, "model", "ovrin-text")},
        {"choices",
         json::array{json::object{
             {"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}},
    };
    return StubReply::json(200, answer);
}

// Looks the name up in memory, not on disk. A miss is answered with 404 and not counted.
StubReply ProviderService::State::file(const StubRequest& r) {
    std::string name = r.path.substr(FILES.size());
    std::lock_guard guard(lock);
    auto it = files.find(name);
    if (it == files.end()) return api_error(404, "no such file", "not_found");
    ++images_served;
    return StubReply::text(200, it->second, "image/png");
}

// The handlers capture the plain State pointer, so State is made first. The origin is filled in
// last, as it comes from the running server.
ProviderService::ProviderService(ProviderServiceOptions options) : state_(std::make_unique<State>(options)) {
    State* s = state_.get();
    StubRoutes routes;
    const std::string api(API);
    routes.on("POST", api + "/images/generations", [s](const StubRequest& r) { return s->images(r, false); })
        .on("POST", api + "/chat/completions", [s](const StubRequest& r) { return s->chat(r); })
        .on("GET", std::string(FILES) + "*", [s](const StubRequest& r) { return s->file(r); })
        .filter([s](const StubRequest& r, const StubHandler& next) { return s->filter(r, next); });
    server_ = std::make_unique<StubServer>(std::move(routes), options.port);
    std::lock_guard guard(s->lock);  // published to the server threads through the lock
    s->origin = server_->origin();
}

ProviderService::~ProviderService() {
    // Stops the server while State still exists, because a handler still running would use it.
    server_.reset();
}

int ProviderService::port() const {
    return server_->port();
}

std::string ProviderService::origin() const {
    return server_->origin();
}

std::string ProviderService::base_url() const {
    return origin() + std::string(API);
}

void ProviderService::behave(const std::string& key, ProviderBehaviour b, int times) {
    // An entry with a count of 0 would fail the filter's "remaining > 0" test, never be removed,
    // and so act like -1.
    if (times == 0) return;
    std::lock_guard guard(state_->lock);
    // Appends, so several calls for one key play out in order. Any negative count is stored as -1.
    state_->queues[key].push_back({std::move(b), times < 0 ? -1 : times});
}

// Drops what is left of the key's queue, so its next request gets the ordinary answer. The
// recorded requests and stored images stay.
void ProviderService::clear(const std::string& key) {
    std::lock_guard guard(state_->lock);
    state_->queues.erase(key);
}

void ProviderService::clear_all() {
    std::lock_guard guard(state_->lock);
    state_->queues.clear();
}

// Returns a copy made under the lock, so the caller can walk it while server threads add more.
std::vector<ProviderRequest> ProviderService::received() const {
    std::lock_guard guard(state_->lock);
    return state_->received;
}

// One entry per request in order of arrival, with downloads left out. A call without a token
// appears as an empty string.
std::vector<std::string> ProviderService::bearers() const {
    std::lock_guard guard(state_->lock);
    std::vector<std::string> out;
    for (const auto& r : state_->received)
        if (!r.path.starts_with(FILES)) out.push_back(r.bearer);
    return out;
}

int ProviderService::images_served() const {
    std::lock_guard guard(state_->lock);
    return state_->images_served;
}

}  // namespace sandbox
