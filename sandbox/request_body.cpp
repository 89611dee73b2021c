#include "sandbox/request_body.h"

#include "core/json.h"

#include <boost/json/parse.hpp>

namespace sandbox {

namespace json = boost::json;

std::optional<json::object> body_object(const StubRequest& r) {
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    if (ec || !v.is_object()) return std::nullopt;
    // Moved out, so the parsed tree is not copied.
    return std::move(v.get_object());
}

bool reference_image(const json::value& v) {
    if (!v.is_string()) return false;
    std::string_view s = v.get_string();
    return s.starts_with("data:image/") || s.starts_with("http://") || s.starts_with("https://");
}

std::string content_text(const json::value& content) {
    if (content.is_string()) return std::string(content.get_string());
    std::string out;
    if (!content.is_array()) return out;
    for (const auto& part : content.get_array()) {
        // Parts that yield no text add nothing, not even a space: [{"text": "a"}, 7, {"text":
        // "b"}] gives "a b".
        if (!part.is_object()) continue;
        if (const json::string* t = core::string_member(part.get_object(), "text")) {
            if (!out.empty()) out += ' ';
            out += *t;
        }
    }
    return out;
}

}  // namespace sandbox
