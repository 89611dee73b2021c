/*
 * Turns one gateway answer into a JSON object or a thrown GatewayError. read_answer runs
 * parse_body before it looks at the status, so an error page that is not JSON still becomes a
 * GatewayError, with a code and message made from the status. Nothing is kept between calls.
 */
#include "gateway/gateway_answer.h"

#include "core/json.h"
#include "core/utf8.h"

#include <array>

namespace gateway {

namespace json = boost::json;

namespace {

constexpr std::size_t RAW_CHARS = 300;

}  // namespace

bool retryable_status(long status) {
    constexpr std::array<long, 7> again = {408, 425, 429, 500, 502, 503, 504};
    for (long s : again)
        if (s == status) return true;
    return false;
}

json::object parse_body(std::string_view body) {
    // Empty text is not valid JSON, so without this test it would come back as a "raw" member
    // instead of {}.
    if (body.empty()) return {};
    std::string text = core::utf8_replace_invalid(body);
    json::value v;
    try {
        v = core::parse_json(text);
    } catch (const std::exception&) {
        return {{"raw", core::utf8_prefix(text, RAW_CHARS)}};
    }
    if (v.is_object()) return std::move(v.get_object());
    return {{"items", std::move(v)}};
}

json::object read_answer(long status, std::string_view body) {
    json::object parsed = parse_body(body);
    if (status < 400) return parsed;

    std::string code, message;
    json::object extra;
    const json::value* detail = parsed.if_contains("detail");
    if (detail && detail->is_object()) {
        const json::object& d = detail->get_object();
        code = core::member_text(d, "code");
        message = core::member_text(d, "message");
        for (const auto& kv : d)
            if (kv.key() != "code" && kv.key() != "message") extra.emplace(kv.key(), kv.value());
    } else if (detail && detail->is_string()) {
        message = std::string(detail->get_string());
    } else {
        // A list body arrives wrapped as {"items": ...}, which has neither member.
        message = core::member_text(parsed, "error");
        if (message.empty()) message = core::member_text(parsed, "message");
    }
    // This must come before the general fallback below, which would otherwise fill the empty
    // message of a 401 first.
    if (status == 401 && message.empty()) message = LOGIN_EXPIRED;
    // A 503 without a code becomes "http_503" and is retryable.
    if (code.empty()) code = "http_" + std::to_string(status);
    if (message.empty()) message = "Tavrel 服务返回错误（" + std::to_string(status) + "）";
    throw GatewayError(static_cast<int>(status), std::move(code), message, retryable_status(status), std::move(extra));
}

}  // namespace gateway
