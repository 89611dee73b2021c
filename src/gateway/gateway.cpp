/*
 * Talks JSON over HTTP to a gateway: a cached health probe, a single chat call, and image
 * generation as a submitted job that is polled until it ends. Each of these goes through req,
 * which turns transport failures into GatewayError and leaves the reading of status and body to
 * read_answer. generate decides from that error's status and retryable flag whether to poll on,
 * submit again or give up. Deadlines and cache ages are measured on now(), so a caller's deadline
 * must come from the same clock.
 */
#include "gateway/gateway.h"

#include "core/agent_name.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/text.h"
#include "gateway/gateway_answer.h"
#include "platform/http_client.h"
#include "platform/random.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>

namespace gateway {

namespace json = boost::json;

namespace {

// Applied before the jitter, so a factor above 1 can carry the wait past 60 seconds.
constexpr double BACKOFF_CAP_S = 60;
constexpr int BACKOFF_DOUBLINGS = 3;

// Uniform in [low, high), from 53 bits of the system's secure random source.
double random_factor(double low, double high) {
    std::uint64_t bits = 0;
    platform::secure_random(&bits, sizeof bits);
    // Dropping 11 of 64 bits leaves 53, which a double holds exactly, so the unit is at most 1 -
    // 2^-53 and never 1.
    double unit = static_cast<double>(bits >> 11) * 0x1p-53;
    double f = low + (high - low) * unit;
    // With low equal to high, nextafter returns that same value, so a fixed factor works too.
    return f < high ? f : std::nextafter(high, low);  // rounding may reach `high` itself
}

// The job id as one path segment: it comes from the gateway's answer, and the
// request that carries it also carries the user's token, so no character of
// it may turn into a separator, a query or a dot segment.
std::string path_segment(std::string_view id) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    // Dots are encoded only when the id has nothing else: ".." becomes "%2E%2E", while "job.1"
    // stays as it is.
    bool only_dots = id.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    for (unsigned char c : id) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '~' || (c == '.' && !only_dots);
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The loop variable is unsigned so that bytes from 0x80 up still index within HEX. "/"
            // is 0x2F and gives "%2F".
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

}  // namespace

// Paths passed to req begin with "/", so the base must not end with one: "host/api//" and
// "/health" join as "host/api/health".
Gateway::Gateway(std::string base_url, GatewayOptions options)
    : base_(core::strip_trailing_slashes(base_url)), options_(std::move(options)) {}

double Gateway::now() const {
    return options_.clock ? options_.clock() : core::wall_now();
}

// Makes one attempt and never retries. Without a deadline, timeout_s limits the whole call as well
// as the reads; with one, the time left does: a deadline of 1000 at time 940 leaves 60 seconds.
json::object Gateway::req(std::string_view method, std::string_view path, const std::string& token,
                          const json::object* payload, double timeout_s, std::size_t max_bytes,
                          std::optional<double> deadline) const {
    platform::HttpCall call;
    call.method = std::string(method);
    call.url = base_ + std::string(path);
    call.headers = {{"Accept", "application/json"},
                    {"Content-Type", "application/json"},
                    {"User-Agent", std::string(core::AGENT_NAME)}};
    // An empty token sends no Authorization header, as in the health probe.
    if (!token.empty()) call.headers.emplace_back("Authorization", "Bearer " + token);
    if (payload) call.body = core::to_json(*payload);  // UTF-8, non-ASCII as it is
    call.connect_timeout_s = CONNECT_TIMEOUT_S;
    call.read_timeout_s = timeout_s;
    // The time left on this client's clock, counted from the wall clock's now.
    call.deadline = platform::deadline_after(deadline ? *deadline - now() : timeout_s);
    call.max_body_bytes = max_bytes;
    // `proxy` stays unset: the environment's ordinary proxy settings apply.

    platform::HttpReply reply;
    try {
        reply = platform::http_fetch(call);
    } catch (const platform::HttpFailure& e) {
        // Status 0 marks a failure without a usable HTTP answer. Both transport failures are
        // retryable, unlike an answer that is too large, which would likely be so again.
        if (e.kind() == platform::HttpFailure::Kind::timeout)
            throw GatewayError(0, "timeout", std::string(TIMEOUT_MSG), true);
        throw GatewayError(0, "network", std::string(NETWORK_MSG), true);
    }
    // An error's text is read from the start of its body; a success must be whole.
    if (reply.truncated && reply.status >= 200 && reply.status <= 299)
        throw GatewayError(0, "network", std::string(ANSWER_TOO_LARGE_MSG), false);
    return read_answer(reply.status, reply.body);
}

// Failed probes are cached like good ones. The lock is not held during the request, so a slow
// gateway does not block readers of the cache.
bool Gateway::health(double max_age_s) const {
    const auto cached = health_.with_lock([&](const Health& h) -> std::optional<bool> {
        // An empty h.ok means nothing has been probed yet. With a result stored at 100 and a
        // maximum age of 30, 129 uses it and 130 probes again.
        if (h.ok && now() - h.at < max_age_s) return *h.ok;
        return std::nullopt;
    });
    if (cached) return *cached;
    bool ok = false;
    std::string upstream = "unknown";
    try {
        json::object answer = req("GET", "/health", {}, nullptr, HEALTH_TIMEOUT_S);
        const json::value* v = answer.if_contains("ok");
        ok = v && core::json_truthy(*v);
        // A failed probe or an answer without this text stores "unknown" over any earlier name.
        if (std::string u = core::member_text(answer, "upstream"); !u.empty()) upstream = std::move(u);
    } catch (const GatewayError&) {
        ok = false;
    }
    // Two callers that missed the cache together both probe; the later store wins.
    health_.with_lock([&](Health& h) { h = Health{ok, now(), std::move(upstream)}; });
    return ok;
}

// Sends no request: the value is whatever the last finished health probe stored.
std::string Gateway::upstream() const {
    return health_.with_lock([](const Health& h) { return h.upstream; });
}

json::object Gateway::chat(const std::string& token, const json::array& messages, int max_tokens,
                           std::optional<double> temperature, std::string_view quality, double timeout_s) const {
    // A max_tokens of 0 means 600, but an explicit temperature of 0 is sent as 0, since only an
    // absent one gets the default.
    json::object body{{"messages", messages},
                      {"max_tokens", max_tokens ? max_tokens : 600},
                      {"temperature", temperature.value_or(0.3)},
                      {"quality", quality}};
    return req("POST", "/chat/completions", token, &body, timeout_s);
}

// With a base of 10 seconds, attempts 1 to 4 wait 10, 20, 40 and 60 (80 capped) before jitter;
// later ones stay at 60. The clamp also keeps the shift within 0 to 3.
double Gateway::backoff(int n) const {
    int doublings = std::clamp(n - 1, 0, BACKOFF_DOUBLINGS);
    double wait = std::min(BACKOFF_CAP_S, options_.backoff_base_s * static_cast<double>(1 << doublings));
    return wait * random_factor(options_.jitter_low, options_.jitter_high);
}

json::object Gateway::generate(const std::string& token, std::string_view tier, std::string_view prompt,
                               std::string_view size, std::string_view ratio, const json::array& images,
                               double deadline, const core::OnEvent& on_event, std::optional<double> poll_s) const {
    using Steady = std::chrono::steady_clock;
    const double poll = poll_s.value_or(options_.poll_s);
    const json::object submission{
        {"tier", tier}, {"prompt", prompt}, {"size", size}, {"ratio", ratio}, {"images", images}};

    // Counts submissions, including those after a lost job; it drives the back-off.
    int attempt = 0;
    for (;;) {
        ++attempt;
        core::emit(on_event, core::attempt_event(attempt, core::GATEWAY_LABEL));
        // Restarted for each submission, so the reported time leaves out earlier attempts and
        // their waits. The steady clock keeps it free of wall clock changes.
        const Steady::time_point started = Steady::now();

        json::object submitted;
        try {
            submitted = req("POST", "/images/generations", token, &submission, SUBMIT_TIMEOUT_S, JSON_ANSWER_MAX_BYTES,
                            deadline);
        } catch (const GatewayError& e) {
            // Drawn once, so the wait tested against the deadline is the one slept. With 30
            // seconds left and a wait of 20, it goes on only if the margin is under 10.
            double wait = backoff(attempt);
            if (!e.retryable() || now() + wait + RESUBMIT_MARGIN_S >= deadline) throw;
            core::emit(on_event, core::busy_event(e.message(), core::GATEWAY_LABEL));
            core::sleep_seconds(wait);
            continue;
        }
        const std::string job_id = core::member_text(submitted, "job_id");
        // Outside the try above, so this goes to the caller despite its retryable flag.
        if (job_id.empty()) throw GatewayError(502, "no_job", std::string(NO_JOB_MSG), true);
        const std::string job_path = "/images/jobs/" + path_segment(job_id);

        bool submit_again = false;
        while (!submit_again) {
            // Failed polls and unfinished statuses both come back here, which is what finally ends
            // a job that never settles.
            if (now() > deadline) throw GatewayError(0, "timeout", std::string(GENERATE_TIMEOUT_MSG), true);
            core::sleep_seconds(poll);

            json::object job;
            try {
                job = req("GET", job_path, token, nullptr, POLL_TIMEOUT_S, options_.job_answer_max_bytes, deadline);
            } catch (const GatewayError& e) {
                // Tested before retryable(), so a lost job is submitted again whatever that flag
                // says, and without a back-off.
                if (e.status() == 404) {
                    // The gateway no longer knows the job (after a restart, say).
                    if (now() + LOST_JOB_MARGIN_S >= deadline)
                        throw GatewayError(404, "job_lost", std::string(JOB_LOST_MSG), true);
                    submit_again = true;
                    continue;
                }
                // The job may still be running, so it is polled again after the usual pause rather
                // than submitted twice.
                if (e.retryable()) continue;
                throw;
            }

            const std::string status = core::member_text(job, "status");
            if (status == "done") {
                double elapsed = std::chrono::duration<double>(Steady::now() - started).count();
                core::emit(on_event, core::success_event(attempt, core::GATEWAY_LABEL, elapsed));
                std::string reported = core::member_text(job, "tier");
                json::object image{
                    {"b64_json", core::member_text(job, "b64_json")}, {"url", ""}, {"revised_prompt", ""}};
                return {{"data", json::array{std::move(image)}},
                        {"task_id", job_id},
                        {"tier", reported.empty() ? std::string(tier) : reported}};
            }
            if (status == "error") {
                std::string message = core::member_text(job, "message");
                if (message.empty()) message = JOB_FAILED_MSG;
                const json::value* r = job.if_contains("retryable");
                // A missing flag counts as not retryable.
                bool retryable = r && core::json_truthy(*r);
                double wait = backoff(attempt);
                if (retryable && now() + wait + RESUBMIT_MARGIN_S < deadline) {
                    core::emit(on_event, core::busy_event(message, core::GATEWAY_LABEL));
                    core::sleep_seconds(wait);
                    submit_again = true;
                    continue;
                }
                std::string code = core::member_text(job, "code");
                // The flag is passed on even when only lack of time prevented another submission,
                // so the caller can still tell the two kinds of failure apart.
                throw GatewayError(502, code.empty() ? "error" : code, message, retryable);
            }
            // Any other status: still waiting or running.
        }
    }
}

}  // namespace gateway
