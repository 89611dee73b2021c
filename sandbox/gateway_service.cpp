/*
 * Imitates an image gateway over HTTP: it answers health, chat, job submission and job polling
 * below a configurable prefix, and its callers steer the outcomes. No worker runs behind it.
 * Submitting stores a job with its start time and duration, and each poll works out the state from
 * the time elapsed, drawing the picture at the first poll that finds the job done. The listening
 * server and answer() go through the same routes and share one State, whose mutex is held for
 * short reads and writes but not while a picture is drawn or the token validator runs.
 */
#include "sandbox/gateway_service.h"

#include "core/base64.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/text.h"
#include "sandbox/png_image.h"
#include "sandbox/request_body.h"
#include "sandbox/stub_server.h"

#include <boost/json.hpp>

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>

namespace sandbox {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// Shared by the route pattern and by job(), which cuts this many characters off the path to get
// the id, so the two must stay in step.
constexpr std::string_view JOBS = "/images/jobs/";

// Gives two hex digits per random byte, so 12 bytes make 24 characters and 16 make 32.
std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it already has; any other error throws.
    for (std::size_t got = 0; got < bytes;) {
        ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned char because a negative char would index outside HEX. 0xAF
    // gives 'a' (10), then 'f' (15).
    for (unsigned char c : raw) {
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
    return out;
}

// The token of an "Authorization: Bearer T" header, or nothing.
std::optional<std::string> bearer(const StubRequest& r) {
    auto h = r.header("Authorization");
    if (!h) return std::nullopt;
    std::string_view v = core::trim(*h);
    // The trailing space is part of the scheme. A header of "Bearer " with no token is trimmed to
    // six characters, fewer than the seven here, and so yields nothing.
    constexpr std::string_view scheme = "bearer ";
    if (v.size() <= scheme.size() || !core::iequals(v.substr(0, scheme.size()), scheme)) return std::nullopt;
    std::string_view token = core::trim(v.substr(scheme.size()));
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

// The detail is an object with a code and a message here, but a plain string in unauthorized(), so
// a client has to cope with both shapes.
StubReply detail(int status, std::string_view code, std::string_view message) {
    return StubReply::json(status, {{"detail", {{"code", code}, {"message", message}}}});
}

StubReply unauthorized() {
    return StubReply::json(401, {{"detail", "会话无效或已过期"}});
}

// chat() reads "role" and "content" with at(), which throws on a missing key, so each message must
// pass this check first. The parts of an array content are not looked at here.
bool valid_message(const json::value& m) {
    if (!m.is_object()) return false;
    const json::object& o = m.get_object();
    const json::value* content = o.if_contains("content");
    return core::string_member(o, "role") && content && (content->is_string() || content->is_array());
}

// Counts the steps from a separator into a word, so runs of separators count once: "a  b" gives 2.
// Only space, newline and tab separate, so a Chinese sentence written without spaces counts as one
// word.
std::int64_t word_count(std::string_view s) {
    std::int64_t n = 0;
    bool in_word = false;
    for (char c : s) {
        bool space = c == ' ' || c == '\n' || c == '\t';
        if (!space && !in_word) ++n;
        in_word = !space;
    }
    return n;
}

}  // namespace

struct GatewayService::State {
    struct Job {
        std::string id, tier, prompt;
        ImageSize size;
        // Progress is measured on the steady clock, so a change of the system time does not
        // disturb it; the wall times are only reported through timings().
        Clock::time_point submitted;
        double submitted_wall = 0;  // seconds since the epoch, as JobTiming
        // Stays 0 until a poll has drawn the picture, so it marks the first "done" answer and not
        // the moment the duration ran out. A job that fails keeps 0.
        double done_wall = 0;
        // Copied from job_seconds at submission, so a later set_job_seconds() leaves this job
        // alone.
        std::chrono::duration<double> takes{0};
        std::optional<JobFailure> failure;
        std::string b64_json;  // drawn at the first "done" answer
    };

    explicit State(const GatewayServiceOptions& o)
        : prefix(o.prefix), image_scale(o.image_scale), upstream(o.upstream), job_seconds(o.job_seconds) {}

    std::string below_prefix(const std::string& path) const;
    bool authorized(const StubRequest& r) const;

    StubReply filter(const StubRequest& r, const StubHandler& next);
    StubReply health(const StubRequest& r);
    StubReply chat(const StubRequest& r);
    StubReply submit(const StubRequest& r);
    StubReply job(const StubRequest& r);

    const std::string prefix;  // fixed at construction
    const int image_scale;     // fixed at construction
    CannedAnswers answers;     // keyed by path below the prefix; its own lock

    mutable std::mutex lock;  // guards every member below
    std::set<std::string> tokens;
    std::function<bool(const std::string&)> token_validator;  // called without the lock
    bool healthy = true;
    std::string upstream;
    double job_seconds;
    std::optional<JobFailure> failure;  // for the next `failures_left` jobs
    int failures_left = 0;              // -1: every job
    std::unordered_map<std::string, Job> jobs;
    // Submission order, which the unordered map does not keep. Ids stay here after forget_jobs()
    // has emptied the map.
    std::vector<std::string> job_order;
};

// A path that does not start with the prefix comes back unchanged.
std::string GatewayService::State::below_prefix(const std::string& path) const {
    if (path.starts_with(prefix)) return path.substr(prefix.size());
    return path;
}

bool GatewayService::State::authorized(const StubRequest& r) const {
    auto token = bearer(r);
    if (!token) return false;
    std::function<bool(const std::string&)> valid;
    {
        std::lock_guard guard(lock);
        if (tokens.contains(*token)) return true;
        // Copied so that it can be called after the lock is released: the mutex is not recursive,
        // and a validator that called a setter of this service would otherwise deadlock.
        valid = token_validator;
    }
    return valid && valid(*token);
}

// Every request is recorded first; a canned answer for its path, if any,
// then takes the place of the routes.
StubReply GatewayService::State::filter(const StubRequest& r, const StubHandler& next) {
    return answers.filter(r, below_prefix(r.path), next);
}

// Needs no token, and answers 200 even when healthy is false; only the "ok" field tells the
// difference.
StubReply GatewayService::State::health(const StubRequest&) {
    std::lock_guard guard(lock);
    return StubReply::json(200, {{"ok", healthy}, {"upstream", upstream}});
}

StubReply GatewayService::State::chat(const StubRequest& r) {
    if (!authorized(r)) return unauthorized();
    auto body = body_object(r);
    if (!body) return detail(400, "bad_json", "请求体不是 JSON 对象");
    const json::value* messages = body->if_contains("messages");
    if (!messages || !messages->is_array() || messages->get_array().empty())
        return detail(400, "bad_messages", "messages 必须是非空列表");
    for (const auto& m : messages->get_array())
        if (!valid_message(m)) return detail(400, "bad_messages", "每条消息都要有 role 和 content");
    // Only a JSON integer of at least 1 passes: 1.0 is parsed as a double and refused, and so is
    // null.
    if (const json::value* v = body->if_contains("max_tokens"); v && !(v->is_int64() && v->get_int64() >= 1))
        return detail(400, "bad_max_tokens", "max_tokens 必须是正整数");
    if (const json::value* v = body->if_contains("temperature")) {
        bool number = v->is_double() || v->is_int64();
        // An integer such as 2 is accepted as well as 0.7, and both ends of the range are allowed.
        // The -1 only fills in for values that are not numbers, which are refused anyway.
        double t = v->is_double() ? v->get_double() : v->is_int64() ? double(v->get_int64()) : -1;
        if (!number || t < 0 || t > 2) return detail(400, "bad_temperature", "temperature 必须在 0 到 2 之间");
    }
    std::string quality = "fast";
    if (const json::value* v = body->if_contains("quality")) {
        if (!v->is_string() || (v->get_string() != "fast" && v->get_string() != "quality"))
            return detail(400, "bad_quality", "quality 只能是 fast 或 quality");
        quality = v->get_string();
    }

    std::string asked, all;
    for (const auto& m : messages->get_array()) {
        std::string text = content_text(m.get_object().at("content"));
        all += text + ' ';
        // Each user message overwrites the one before, so the reply is built from the last one,
        // while `all` gathers the text of every role for the token count.
        if (m.get_object().at("role") == "user") asked = text;
    }
    std::string content = quality == "quality"
                              ? "A richly detailed image of " + asked +
                                    ", carefully composed, soft directional lighting, a harmonious colour palette "
                                    "and fine textures."
                              : "An image of " + asked + ", clear composition, natural lighting.";
    // Words stand in for tokens. A single user message "a cat" in fast quality counts 2, its reply
    // "An image of a cat, clear composition, natural lighting." counts 9, and the total is 11.
    std::int64_t prompt_tokens = word_count(all), completion_tokens = word_count(content);
    json::object answer{
        {"id", "chatcmpl-" + random_hex(12)},
        {"object", "chat.completion"},
        {"created", static_cast<std::int64_t>(std::time(nullptr))},
        {"model", "tavrel-text-" + quality},
        {"quality", quality},
        {"choices",
         json::array{json::object{
             {"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}},
        {"usage",
         {{"prompt_tokens", prompt_tokens},
          {"completion_tokens", completion_tokens},
          {"total_tokens", prompt_tokens + completion_tokens}}},
    };
    return StubReply::json(200, answer);
}

StubReply GatewayService::State::submit(const StubRequest& r) {
    if (!authorized(r)) return unauthorized();
    auto body = body_object(r);
    if (!body) return detail(400, "bad_json", "请求体不是 JSON 对象");
    const json::string* tier = core::string_member(*body, "tier");
    if (!tier || (*tier != "low" && *tier != "high" && *tier != "max")) return detail(400, "bad_tier", "不支持的档位");
    const json::string* prompt = core::string_member(*body, "prompt");
    if (!prompt || core::trim(*prompt).empty()) return detail(400, "empty_prompt", "提示词不能为空");
    const json::string* size = core::string_member(*body, "size");
    const json::string* ratio = core::string_member(*body, "ratio");
    std::optional<ImageSize> dims;
    // Both fields must be present; a missing one leaves dims empty and gets the same bad_size
    // answer as an unsupported pair.
    if (size && ratio) dims = image_size(*size, *ratio, image_scale);
    if (!dims) return detail(400, "bad_size", "不支持的尺寸或比例");
    if (const json::value* images = body->if_contains("images")) {
        if (!images->is_array()) return detail(400, "bad_image", "images 必须是列表");
        for (const auto& i : images->get_array())
            if (!reference_image(i)) return detail(400, "bad_image", "参考图必须是 data URI 或 http(s) 地址");
    }

    Job job;
    job.id = random_hex(16);
    job.tier = *tier;
    job.prompt = *prompt;
    job.size = *dims;
    job.submitted = Clock::now();
    job.submitted_wall = core::wall_now();
    // Held to the end of the function, so taking a failure from the count and storing the job
    // happen as one step, and jobs submitted at the same time cannot use up the same one.
    std::lock_guard guard(lock);
    job.takes = std::chrono::duration<double>(job_seconds);
    if (failures_left != 0) {
        job.failure = failure;
        // With failures_left at 2, the first job lowers it to 1 and the second to 0, which also
        // drops the failure, already copied into that job. At -1 nothing is counted down and every
        // job fails.
        if (failures_left > 0 && --failures_left == 0) failure.reset();
    }
    std::string id = job.id;
    jobs.emplace(id, std::move(job));
    job_order.push_back(id);
    return StubReply::json(200, {{"job_id", id}, {"status", "queued"}});
}

StubReply GatewayService::State::job(const StubRequest& r) {
    if (!authorized(r)) return unauthorized();
    // The route only matches paths that begin with the prefix and JOBS, so the path is long enough
    // for this cut.
    std::string id = below_prefix(r.path).substr(JOBS.size());
    Job job;
    {
        std::lock_guard guard(lock);
        auto it = jobs.find(id);
        if (it == jobs.end()) return detail(404, "job_not_found", "任务不存在或已过期");
        // Works on a copy so that the lock is free during the drawing below.
        job = it->second;
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - job.submitted).count();
    double takes = job.takes.count();
    // The first quarter of the duration is "queued" and the rest "running". With 8 seconds, a poll
    // at 1 second says queued and one at 4 says running with progress 50. A duration of 0 skips
    // both states.
    if (elapsed < takes / 4) return StubReply::json(200, {{"job_id", id}, {"status", "queued"}});
    if (elapsed < takes) {
        std::int64_t progress = std::lround(100 * elapsed / takes);
        return StubReply::json(200, {{"job_id", id}, {"status", "running"}, {"progress", progress}});
    }
    // Looked at only once the full duration has passed, so a failing job is queued and running
    // like any other before it reports its error.
    if (job.failure) {
        return StubReply::json(200, {{"job_id", id},
                                     {"status", "error"},
                                     {"code", job.failure->code},
                                     {"message", job.failure->message},
                                     {"retryable", job.failure->retryable}});
    }
    // An empty string means not drawn yet; later polls reuse the stored text.
    if (job.b64_json.empty()) {
        // Drawn outside the lock; two polls at once may both draw the same picture.
        job.b64_json = core::base64_encode(draw_png(job.prompt, job.size));
        const double now = core::wall_now();
        std::lock_guard guard(lock);
        // Looked up again because forget_jobs() may have removed the job during the drawing. This
        // poll still answers with its own copy.
        if (auto it = jobs.find(id); it != jobs.end()) {
            it->second.b64_json = job.b64_json;
            // When two polls drew at once, the first to get here sets the time and the second
            // leaves it.
            if (it->second.done_wall == 0) it->second.done_wall = now;
        }
    }
    return StubReply::json(200, {{"job_id", id},
                                 {"status", "done"},
                                 {"tier", job.tier},
                                 {"width", job.size.width},
                                 {"height", job.size.height},
                                 {"b64_json", job.b64_json}});
}

// The handlers keep a plain pointer to the State, which lives on the heap at a fixed address and
// has to outlast them.
GatewayService::GatewayService(GatewayServiceOptions options) : state_(std::make_unique<State>(options)) {
    State* s = state_.get();
    auto bind = [s](StubReply (State::*handler)(const StubRequest&)) {
        return [s, handler](const StubRequest& r) { return (s->*handler)(r); };
    };
    const std::string& p = s->prefix;
    StubRoutes routes;
    routes.on("GET", p + "/health", bind(&State::health))
        .on("POST", p + "/chat/completions", bind(&State::chat))
        .on("POST", p + "/images/generations", bind(&State::submit))
        .on("GET", p + std::string(JOBS) + "*", bind(&State::job))
        .filter([s](const StubRequest& r, const StubHandler& next) { return s->filter(r, next); });
    // This copy serves answer() and must be made before the routes are moved into the server.
    // Without `listen` it is the only way in.
    routes_ = std::make_unique<const StubRoutes>(routes);
    if (options.listen) server_ = std::make_unique<StubServer>(std::move(routes), options.port);
}

GatewayService::~GatewayService() {
    // The server goes first, since its handlers use the State, which is destroyed only after this
    // body ends.
    server_.reset();
}

int GatewayService::port() const {
    return server_ ? server_->port() : 0;
}

// Without a server this is the prefix alone, with no origin in front.
std::string GatewayService::base_url() const {
    return (server_ ? server_->origin() : std::string()) + state_->prefix;
}

StubReply GatewayService::answer(const StubRequest& r) const {
    return routes_->dispatch(r);
}

void GatewayService::add_token(const std::string& token) {
    std::lock_guard guard(state_->lock);
    state_->tokens.insert(token);
}

// An empty function removes the validator, and then only tokens given to add_token() are accepted.
void GatewayService::set_token_validator(std::function<bool(const std::string&)> valid) {
    std::lock_guard guard(state_->lock);
    state_->token_validator = std::move(valid);
}

void GatewayService::set_health(bool ok, std::string upstream) {
    std::lock_guard guard(state_->lock);
    state_->healthy = ok;
    state_->upstream = std::move(upstream);
}

void GatewayService::set_job_seconds(double seconds) {
    std::lock_guard guard(state_->lock);
    state_->job_seconds = seconds;
}

// Replaces whatever failure was still pending. A count of 0 cancels it, and any negative count
// becomes -1, which lasts until the next call.
void GatewayService::fail_jobs(JobFailure f, int times) {
    std::lock_guard guard(state_->lock);
    state_->failure = times == 0 ? std::nullopt : std::optional<JobFailure>(std::move(f));
    state_->failures_left = times < 0 ? -1 : times;
}

// Later polls for these jobs get 404 and timings() skips them, but job_ids() still lists them
// because job_order is kept.
void GatewayService::forget_jobs() {
    std::lock_guard guard(state_->lock);
    state_->jobs.clear();
}

void GatewayService::misbehave(const std::string& path, Misbehaviour m, int times) {
    state_->answers.set(path, std::move(m), times);
}

void GatewayService::clear_misbehaviour() {
    state_->answers.clear();
}

std::vector<Received> GatewayService::received() const {
    return state_->answers.received();
}

std::vector<JobTiming> GatewayService::timings() const {
    std::lock_guard guard(state_->lock);
    std::vector<JobTiming> out;
    out.reserve(state_->job_order.size());
    for (const auto& id : state_->job_order) {
        auto it = state_->jobs.find(id);
        if (it == state_->jobs.end()) continue;  // forgotten
        out.push_back({id, it->second.prompt, it->second.submitted_wall, it->second.done_wall});
    }
    return out;
}

std::vector<std::string> GatewayService::job_ids() const {
    std::lock_guard guard(state_->lock);
    return state_->job_order;
}

}  // namespace sandbox
