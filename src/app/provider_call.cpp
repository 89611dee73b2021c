/*
 * Sends a generation request to the provider and tries again with keys from the pool until one
 * attempt succeeds or the deadline passes. `call_with_rotation` runs the loop: it acquires a key,
 * has `post_to_provider` make a single request, sorts the reply with `is_auth_error` and
 * `is_busy_error`, and reports the outcome to the pool, which chooses the next key. Transport
 * failures come back as replies with a special status, so they go through the same sorting as HTTP
 * errors. In gateway mode the call is handed on and the pool is not used.
 */
#include "app/provider_call.h"

#include "app/gateway_glue.h"
#include "app/key_pool.h"
#include "app/relay_glue.h"
#include "app/service.h"
#include "app/tables.h"
#include "core/config_file.h"
#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/http_client.h"

#include <algorithm>
#include <stdexcept>

namespace app {

namespace json = boost::json;

namespace {

constexpr std::size_t ERR_MESSAGE_CHARS = 300;
constexpr std::size_t UNPARSABLE_BODY_CHARS = 200;

// The name a failure goes by in "{type}: {text}"; fixed here so that
// messages do not change with the HTTP library.
std::string_view failure_type(platform::HttpFailure::Kind kind) {
    using Kind = platform::HttpFailure::Kind;
    switch (kind) {
    case Kind::timeout: return "Timeout";
    case Kind::connect: return "ConnectError";
    case Kind::resolve: return "ResolveError";
    case Kind::proxy: return "ProxyError";
    case Kind::tls: return "TlsError";
    case Kind::other: break;
    }
    return "HttpError";
}

// A member's value as people read it: text as it is, anything else as JSON.
std::string as_text(const json::value& v) {
    return v.is_string() ? std::string(v.get_string()) : core::to_json(v);
}

// A member that is present and not empty, zero, false or null.
const json::value* given(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v && core::json_truthy(*v) ? v : nullptr;
}

// Providers sometimes quote the key they were given in their error text;
// every text shown to people or kept in the pool's view carries the mask.
std::string without_key(std::string text, const std::string& key) {
    // An empty search text matches at every position, so the loop below would go on inserting the
    // mask.
    if (key.empty()) return text;
    const std::string mask = KeyPool::mask(key);
    // The search resumes behind the inserted mask, so the mask itself is never searched again.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + mask.size()))
        text.replace(at, key.size(), mask);
    return text;
}

std::string http_error_text(int status, std::string_view msg) {
    return "HTTP " + std::to_string(status) + "：" + std::string(msg);
}

}  // namespace

ProviderReply post_to_provider(Service& s, std::string_view path, const json::object& payload, const std::string& key,
                               double read_timeout_s) {
    // Never a direct connection when the relay is required: nothing is sent
    // and the key is not charged.
    if (relay_required(s) && !ensure_relay(s)) return {ProviderReply::CHANNEL_DOWN, std::string(CHANNEL_ERR)};

    platform::HttpCall call;
    call.method = "POST";
    call.url = s.pool->base_url() + std::string(path);
    call.headers = {
        {"Authorization", "Bearer " + key},
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
    };
    call.body = core::to_json(payload);
    call.connect_timeout_s = PROVIDER_CONNECT_TIMEOUT_S;
    call.read_timeout_s = read_timeout_s;
    call.proxy = s.relay.proxies();  // unset while the relay does not run: the platform's own settings
    // Remembered from the call itself, because the relay's state may have changed by the time a
    // failure is handled.
    const bool through_relay = call.proxy.has_value();

    try {
        platform::HttpReply reply = platform::http_fetch(call);
        return {static_cast<int>(reply.status), core::utf8_replace_invalid(reply.body)};
    } catch (const platform::HttpFailure& e) {
        using Kind = platform::HttpFailure::Kind;
        // A timeout is sorted out first and leaves the relay running: a slow answer does not show
        // that the channel is broken.
        if (e.kind() == Kind::timeout) return {ProviderReply::NOT_COMPLETED, std::string(READ_TIMEOUT_MSG)};
        // Through socks5h the only peer we connect to is the relay itself, so
        // a refused connection means the relay's port is gone.
        if (e.kind() == Kind::proxy || (through_relay && e.kind() == Kind::connect)) {
            // Stopping the relay clears the way for a fresh start: when it is required, the next
            // attempt goes through `ensure_relay` again before it sends anything.
            stop_relay(s);
            return {ProviderReply::NOT_COMPLETED, std::string(CHANNEL_BROKEN_MSG)};
        }
        return {ProviderReply::NOT_COMPLETED, std::string(failure_type(e.kind())) + ": " + e.what()};
    }
}

// Finds the most readable text in an error body. {"error":{"code":1301}} gives "1301",
// {"error":"x"} and {"message":"x"} give "x", and an `error` object with neither member gives the
// whole body, even when a `message` stands beside it. A body that is not a JSON object is trimmed
// and used as it is. Each result is cut to 300 characters.
std::string err_message(std::string_view body) {
    json::value parsed;
    try {
        parsed = core::parse_json(body);
    } catch (const std::exception&) {
        return core::utf8_prefix(core::trim(body), ERR_MESSAGE_CHARS);
    }
    if (!parsed.is_object()) return core::utf8_prefix(core::trim(body), ERR_MESSAGE_CHARS);
    const json::object& o = parsed.get_object();
    std::string text;
    const json::value* error = o.if_contains("error");
    if (error && error->is_object()) {
        const json::object& e = error->get_object();
        if (const json::value* m = given(e, "message")) text = as_text(*m);
        else if (const json::value* c = given(e, "code")) text = as_text(*c);
        else text = std::string(body);
    } else if (error && error->is_string()) {
        text = std::string(error->get_string());
    } else if (const json::value* m = given(o, "message")) {
        text = as_text(*m);
    } else {
        text = std::string(body);
    }
    return core::utf8_prefix(text, ERR_MESSAGE_CHARS);
}

bool is_auth_error(int status, std::string_view msg) {
    if (status == 401 || status == 403) return true;
    if (msg.find("无效的密钥") != std::string_view::npos) return true;
    // Both words must occur, in any order and any case, so "Invalid API Key" matches while
    // "invalid size" does not.
    std::string lower = core::ascii_lower(std::string(msg));
    return lower.find("invalid") != std::string::npos && lower.find("key") != std::string::npos;
}

bool is_busy_error(int status, std::string_view msg) {
    // The status alone decides for 429 and 503; the texts catch providers that report a full queue
    // under another status.
    if (status == 429 || status == 503) return true;
    std::string lower = core::ascii_lower(std::string(msg));
    return lower.find("queue is full") != std::string::npos || lower.find("rate limit") != std::string::npos;
}

json::object call_with_rotation(Service& s, std::string_view path, const json::object& payload, double deadline,
                                double attempt_timeout_s, const core::OnEvent& on_event, const std::string& token) {
    if (s.gateway_mode) return gateway_call(s.gw, path, payload, deadline, on_event, token);

    Pool& pool = *s.pool;
    const KeyPoolTimings& time = pool.timings();
    int attempts = 0;
    // This text is used when no attempt failed before the time ran out, for instance when the
    // deadline had already passed on entry.
    std::string last_error(UNKNOWN_ERROR_MSG);
    while (time.clock() < deadline) {
        Acquired got = pool.acquire();
        if (!got.key) {
            // A negative wait means that no key will become usable again, so waiting for the
            // deadline would be pointless.
            if (got.wait < 0) throw core::OvrinAuth(std::string(NO_KEY_LEFT_MSG));
            // The pause ends at the deadline at the latest: with a wait of 30 s and 12 s left it
            // lasts 12 s. The inner `max` keeps the upper bound from falling below 0, which
            // `std::clamp` requires.
            time.pause(std::clamp(got.wait, 0.0, std::max(0.0, deadline - time.clock())));
            continue;
        }
        const std::string& key = *got.key;
        ++attempts;
        const std::string label = pool.channel_label(key);
        core::emit(on_event, core::attempt_event(attempts, label));

        const double started = time.clock();
        // With 240 s per attempt and 100 s left, the attempt gets 100 s. Close to the deadline the
        // minimum applies instead, so an attempt may run past it, but never longer than
        // `attempt_timeout_s`.
        const double read_timeout =
            std::min(attempt_timeout_s, std::max(MIN_ATTEMPT_READ_TIMEOUT_S, deadline - started));
        ProviderReply reply = post_to_provider(s, path, payload, key, read_timeout);
        const double elapsed = core::round1(time.clock() - started);

        // Nothing was sent and each key would need the same channel, so the loop ends here without
        // a report against the key.
        if (reply.status == ProviderReply::CHANNEL_DOWN) throw std::runtime_error(reply.body);
        if (reply.status == 200) {
            // The key did its part once the status is 200, so it is reported "ok" before the body
            // is parsed. An unreadable answer ends the call and is not tried again.
            pool.report(key, "ok");
            core::emit(on_event, core::success_event(attempts, label, elapsed));
            json::value answer;
            try {
                answer = core::parse_json(reply.body);
            } catch (const std::exception&) {}
            // Callers read members of the answer; anything but an object is as unreadable as no JSON.
            if (!answer.is_object())
                throw std::runtime_error(std::string(UNPARSABLE_ANSWER_MSG) +
                                         core::utf8_prefix(without_key(reply.body, key), UNPARSABLE_BODY_CHARS));
            return std::move(answer.get_object());
        }

        // The key is masked before the text is cut; the other way round, a key split by the cut
        // would no longer be found and part of it would remain.
        const std::string msg = err_message(without_key(reply.body, key));
        // Tested before busy, so a text that matches both marks the key dead.
        if (is_auth_error(reply.status, msg)) {
            pool.report(key, "dead", msg);
            last_error = std::string(DEAD_KEY_PREFIX) + msg;
            core::emit(on_event, core::error_event(attempts, label, core::DEAD_KEY_MSG, elapsed));
        } else if (is_busy_error(reply.status, msg)) {
            // There is no pause here: the next `acquire` either gives a key or says how long to
            // wait. Only the plain failure below pauses by itself.
            pool.report(key, "busy", msg);
            last_error = std::string(BUSY_PREFIX) + msg;
            core::emit(on_event, core::busy_event(core::BUSY_KEY_MSG, label, attempts));
        } else {
            pool.report(key, "fail", msg);
            last_error = http_error_text(reply.status, msg);
            core::emit(on_event, core::error_event(attempts, label, last_error, elapsed));
            time.pause(time.fail_pause_s);
        }
    }
    // Reached only when the deadline has passed. The message carries the last failure and the
    // number of requests tried; rounds spent waiting for a key are not counted.
    throw std::runtime_error(last_error + "（已尝试 " + std::to_string(attempts) + " 次）");
}

}  // namespace app
