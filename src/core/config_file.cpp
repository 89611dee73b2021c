#include "core/config_file.h"

#include "core/json.h"
#include "core/text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace core {

std::optional<boost::json::object> read_json_object_file(const std::filesystem::path& path) {
    std::error_code fec;
    if (!std::filesystem::exists(path, fec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError(path.string() + ": 无法读取（" + std::strerror(errno) + "）");
    std::ostringstream buf;
    buf << in.rdbuf();
    std::string text = buf.str();
    std::string_view body(text);
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);  // editors on Windows add one
    boost::json::value value;
    try {
        value = parse_json(body);
    } catch (const std::runtime_error& e) {
        throw ConfigError(path.string() + ": 不是合法的 JSON（" + e.what() + "）");
    }
    if (!value.is_object()) throw ConfigError(path.string() + ": 顶层必须是一个 JSON 对象");
    return std::move(value.get_object());
}

double number_setting(const boost::json::value* value, double fallback, std::string_view where, std::string_view what) {
    // A JSON 0 counts as unset, so a caller whose fallback is not 0 cannot be given 0 that way.
    if (!value || !json_truthy(*value)) return fallback;
    if (value->is_bool()) return 1.0;
    // The reader makes NaN of a zero with a huge exponent (0e9999): a zero,
    // which like 0 gives the fallback.
    if (auto n = json_number(*value)) return std::isnan(*n) ? fallback : *n;
    if (value->is_string()) {
        auto text = trim(value->get_string());
        double d = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        // The whole text must be the number: "1.5s" stops at the s and is refused, as are "inf"
        // and "nan", which from_chars itself accepts.
        if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(d)) return d;
    }
    throw ConfigError(std::string(where) + ": " + std::string(what) + " 不是数字：" + to_json(*value));
}

double number_setting(const boost::json::object& obj, std::string_view key, double fallback, std::string_view where) {
    return number_setting(obj.if_contains(key), fallback, where, key);
}

std::string text_setting(const boost::json::object& obj, std::string_view key, std::string_view where) {
    const boost::json::value* v = truthy_member(obj, key);
    if (!v) return {};
    if (!v->is_string())
        throw ConfigError(std::string(where) + ": " + std::string(key) + " 必须是文本，而不是 " + to_json(*v));
    return std::string(v->get_string());
}

// Objects present on both sides are merged by key, and anything deeper is replaced whole:
// {"a":{"x":1,"y":{"p":1}}} overlaid with {"a":{"y":{"q":2}}} gives {"a":{"x":1,"y":{"q":2}}}. A
// null in the overlay replaces the base value too.
void merge_one_level(boost::json::object& base, const boost::json::object& overlay) {
    for (const auto& [key, value] : overlay) {
        auto it = base.find(key);
        if (it != base.end() && it->value().is_object() && value.is_object()) {
            auto& target = it->value().get_object();
            for (const auto& [k, v] : value.get_object()) target[k] = v;
        } else {
            base[key] = value;
        }
    }
}

}  // namespace core
