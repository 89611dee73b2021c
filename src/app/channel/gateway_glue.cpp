/*
 * Turns a provider-style payload into one gateway call. `gateway_call` checks the token, picks
 * image or text by the path, and translates a GatewayError into the error kinds callers handle.
 * The two helpers read the payload's members and put defaults in place of missing ones, so a
 * sparse payload still yields a full argument list. Nothing is retried here and no state is kept
 * between calls.
 */
#include "app/channel/gateway_glue.h"

#include "app/channel/channel_messages.h"
#include "app/errors/ovrin_auth.h"
#include "core/json.h"
#include "gateway/gateway.h"
#include "gateway/gateway_answer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace app {

namespace json = boost::json;

namespace {

constexpr int CHAT_TIMEOUT_MIN_S = 30;
constexpr int CHAT_TIMEOUT_MAX_S = 120;

// A member as text, or `fallback` when it is absent or empty.
std::string text_or(const json::object& o, std::string_view key, std::string_view fallback) {
    std::string s = core::member_text(o, key);
    return s.empty() ? std::string(fallback) : s;
}

json::object generate_image(const gateway::Gateway& gw, const json::object& payload, double deadline,
                            const core::OnEvent& on_event, const std::string& token) {
    // Both arms of the conditional below are const lvalues, so choosing between `none` and the
    // payload's images copies neither array.
    static const json::array none;
    const json::object* extra_body = core::object_member(payload, "extra_body");
    const json::array* images = extra_body ? core::array_member(*extra_body, "image") : nullptr;
    return gw.generate(token, text_or(payload, "tier", "low"), text_or(payload, "prompt", ""),
                       text_or(payload, "size", "1K"), text_or(payload, "ratio", "1:1"), images ? *images : none,
                       deadline, on_event);
}

json::object complete_text(const gateway::Gateway& gw, const json::object& payload, double deadline,
                           const std::string& token) {
    static const json::array none;
    const json::array* messages = core::array_member(payload, "messages");
    int max_tokens = 600;
    if (const json::value* v = payload.if_contains("max_tokens")) {
        // A missing, non-numeric or below-1 value keeps 600; 250.9 becomes 250. The cap comes
        // before the cast because converting a double too large for int is undefined.
        if (auto n = core::json_number(*v); n && *n >= 1) max_tokens = static_cast<int>(std::min(*n, 1e9));
    }
    std::optional<double> temperature;
    if (const json::value* v = payload.if_contains("temperature")) temperature = core::json_number(*v);
    std::string_view quality = core::member_text(payload, "model") == TEXT_MODEL_FALLBACK ? "quality" : "fast";
    return gw.chat(token, messages ? *messages : none, max_tokens, temperature, quality,
                   chat_read_timeout(deadline, gw.now()));
}

}  // namespace

int chat_read_timeout(double deadline, double now) {
    // 45.9 s left gives 45, 300 gives 120, and 10 or a deadline already past gives 30, so the
    // time-out can reach beyond the deadline.
    double left = std::trunc(deadline - now);
    return static_cast<int>(std::clamp(left, double(CHAT_TIMEOUT_MIN_S), double(CHAT_TIMEOUT_MAX_S)));
}

json::object gateway_call(const gateway::Gateway& gw, std::string_view path, const json::object& payload,
                          double deadline, const core::OnEvent& on_event, const std::string& token) {
    if (token.empty()) throw OvrinAuth(std::string(gateway::LOGIN_EXPIRED));
    try {
        if (path == "/images/generations") return generate_image(gw, payload, deadline, on_event, token);
        if (path == "/chat/completions") return complete_text(gw, payload, deadline, token);
    } catch (const gateway::GatewayError& e) {
        if (e.status() == 401) throw OvrinAuth(e.message());
        // Failures other than 401 carry a fixed 500 in place of the gateway's own status; its
        // message and retry hint are kept.
        throw UserError(e.message(), 500, e.retryable());
    }
    throw UserError(std::string(UNKNOWN_CHANNEL_REQUEST));
}

}  // namespace app
