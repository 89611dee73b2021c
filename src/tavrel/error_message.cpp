#include "tavrel/error_message.h"

#include "core/json.h"
#include "core/utf8.h"
#include "tavrel/account_client.h"

namespace tavrel {

namespace json = boost::json;

namespace {

json::value lenient_parse(std::string_view body) {
    try {
        return core::parse_json(core::utf8_replace_invalid(body));
    } catch (const std::exception&) {
        // An empty object has no "detail", so an HTML error page is handled like an answer without
        // one.
        return json::object();
    }
}

// "请求参数校验失败：email（field required）；..." for a 422 list, or nothing.
std::optional<std::string> validation_items(const json::array& list) {
    // {"loc":["body","email"],"msg":"field required"} becomes "email（field required）"; "body" is
    // dropped since it names no field.
    std::string joined;
    int items = 0;
    for (const auto& el : list) {
        if (!el.is_object()) continue;
        const auto& o = el.get_object();
        std::string where;
        if (const json::array* loc = core::array_member(o, "loc")) {
            for (const auto& part : *loc) {
                if (part.is_string() && part.get_string() == "body") continue;
                if (!where.empty()) where += ".";
                where += core::as_text(part);
            }
        }
        if (where.empty()) where = "?";
        std::string why;
        for (const char* key : {"msg", "type"}) {
            if (const json::value* v = core::truthy_member(o, key)) {
                why = core::as_text(*v);
                break;
            }
        }
        if (items++) joined += "；";
        joined += where + "（" + why + "）";
    }
    // A list without a single object yields nothing, and the caller falls back to the fixed 422
    // text.
    if (!items) return std::nullopt;
    return "请求参数校验失败：" + joined;
}

}  // namespace

std::optional<std::string> code_text(int status) {
    switch (status) {
    case 401: return "邮箱或密码错误";
    case 403: return "邮箱未验证，请先到 " + account_host() + " 完成验证";
    case 422: return "请求缺少字段或格式错误";
    case 423: return "账户已被锁定，请联系管理员";
    case 429: return "请求过于频繁，稍后再试";
    default: return std::nullopt;
    }
}

std::string error_message(int status, std::string_view body) {
    json::value parsed = lenient_parse(body);
    const json::value* detail = nullptr;
    if (parsed.is_object()) detail = core::json_member(parsed.get_object(), "detail");

    std::string server;
    if (detail && detail->is_object()) {
        const auto& d = detail->get_object();
        for (const char* key : {"message", "code"}) {
            if (const json::value* v = core::truthy_member(d, key)) {
                server = core::as_text(*v);
                break;
            }
        }
    } else if (detail && detail->is_string()) {
        server = std::string(detail->get_string());
    }

    if (status == 422 && detail && detail->is_array())
        if (auto items = validation_items(detail->get_array())) return *items;
    if (auto fixed = code_text(status)) return *fixed;
    // A 500 whose detail is "x" shows "x"; one with an unreadable body ends as "账户服务 HTTP 500".
    if (!server.empty()) return server;
    return "账户服务 HTTP " + std::to_string(status);
}

}  // namespace tavrel
