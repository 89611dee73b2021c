#include "app/channel/provider_client.h"

#include "app/channel/channel_messages.h"
#include "app/channel/key_pool.h"
#include "app/channel/relay_guard.h"
#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/http_client.h"

namespace app {

namespace json = boost::json;

namespace {

constexpr std::size_t ERR_MESSAGE_CHARS = 300;

}  // namespace

ProviderReply ProviderClient::post_to_provider(std::string_view path, const json::object& payload,
                                               const std::string& key, double read_timeout_s) const {
    // Never a direct connection when the relay is required: nothing is sent
    // and the key is not charged.
    if (relay_.required() && !relay_.ensure()) return {Delivery::channel_down, 0, std::string(CHANNEL_ERR)};

    platform::HttpCall call;
    call.method = "POST";
    call.url = pool_.base_url() + std::string(path);
    call.headers = {
        {"Authorization", "Bearer " + key},
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
    };
    call.body = core::to_json(payload);
    call.connect_timeout_s = PROVIDER_CONNECT_TIMEOUT_S;
    call.read_timeout_s = read_timeout_s;
    // The attempt's time is all the answer gets, however it trickles in.
    call.deadline = platform::deadline_after(read_timeout_s);
    call.max_body_bytes = path == "/images/generations" ? IMAGE_ANSWER_MAX_BYTES : TEXT_ANSWER_MAX_BYTES;
    call.proxy = relay_.proxies();  // unset while the relay does not run: the platform's own settings
    const bool through_relay = call.proxy.has_value();

    try {
        platform::HttpReply reply = platform::http_fetch(call);
        // An error's text is read from the start of its body; a success must be whole.
        if (reply.truncated && reply.status >= 200 && reply.status <= 299)
            return {Delivery::not_completed, 0, std::string(ANSWER_TOO_LARGE_MSG)};
        return {Delivery::answered, static_cast<int>(reply.status), core::utf8_replace_invalid(reply.body)};
    } catch (const platform::HttpFailure& e) {
        using Kind = platform::HttpFailure::Kind;
        if (e.kind() == Kind::timeout) return {Delivery::not_completed, 0, std::string(READ_TIMEOUT_MSG)};
        // Through socks5h the only peer we connect to is the relay itself, so
        // a refused connection means the relay's port is gone.
        if (e.kind() == Kind::proxy || (through_relay && e.kind() == Kind::connect)) {
            relay_.stop();
            return {Delivery::not_completed, 0, std::string(CHANNEL_BROKEN_MSG)};
        }
        return {Delivery::not_completed, 0, std::string(e.name()) + ": " + e.what()};
    }
}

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
        if (const json::value* m = core::truthy_member(e, "message")) text = core::as_text(*m);
        else if (const json::value* c = core::truthy_member(e, "code")) text = core::as_text(*c);
        else text = std::string(body);
    } else if (error && error->is_string()) {
        text = std::string(error->get_string());
    } else if (const json::value* m = core::truthy_member(o, "message")) {
        text = core::as_text(*m);
    } else {
        text = std::string(body);
    }
    return core::utf8_prefix(text, ERR_MESSAGE_CHARS);
}

bool is_auth_error(int status, std::string_view msg) {
    if (status == 401 || status == 403) return true;
    if (msg.find("无效的密钥") != std::string_view::npos) return true;
    std::string lower = core::ascii_lower(std::string(msg));
    return lower.find("invalid") != std::string::npos && lower.find("key") != std::string::npos;
}

bool is_busy_error(int status, std::string_view msg) {
    if (status == 429 || status == 503) return true;
    std::string lower = core::ascii_lower(std::string(msg));
    return lower.find("queue is full") != std::string::npos || lower.find("rate limit") != std::string::npos;
}

}  // namespace app
