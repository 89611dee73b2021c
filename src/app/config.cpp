/*
 * Reads the service settings, fills in defaults and derives typed values from them: session
 * lifetime, concurrency limit, gateway switch and base, and port. load_tvl_cfg builds the object
 * that session_ttl, decide_gateway_mode and gateway_base are written to read. Numeric settings go
 * through number_setting and optional texts through text_setting; falsy values count as unset
 * there, and other values they cannot read end in a ConfigError.
 */
#include "app/config.h"

#include "core/config_file.h"
#include "core/json.h"
#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace app {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Text of an optional setting: nothing when absent or falsy; an error when it
// holds something other than text.
std::string text_setting(const json::object& obj, std::string_view key, const std::string& where) {
    auto it = obj.find(key);
    // The falsy test precedes the type test, so false or 0 counts as unset, while true or 5 is an
    // error.
    if (it == obj.end() || !core::json_truthy(it->value())) return {};
    if (!it->value().is_string())
        throw core::ConfigError(where + ": " + std::string(key) + " 必须是文本，而不是 " + core::to_json(it->value()));
    return std::string(it->value().get_string());
}

}  // namespace

double number_setting(const json::value* value, double fallback, const std::string& where, const std::string& what) {
    if (!value || !core::json_truthy(*value)) return fallback;
    // Only true gets this far, since false already gave the fallback above.
    if (value->is_bool()) return 1.0;
    if (auto n = core::json_number(*value)) return *n;
    if (value->is_string()) {
        auto text = core::trim(value->get_string());
        double d = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        // The whole trimmed text must be consumed: " 12.5 " gives 12.5, but "12h" stops at the h
        // and falls through to the error. The isfinite test turns away "inf" and "nan", which
        // from_chars itself accepts.
        if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(d)) return d;
    }
    throw core::ConfigError(where + ": " + what + " 不是数字：" + core::to_json(*value));
}

TvlSettings load_tvl_cfg(const Paths& paths, const std::string& env_account_base) {
    const fs::path file = paths.config_dir / "tavrel.json";
    TvlSettings s;
    s.cfg = {{"keys", json::object()}, {"relay", json::object()}, {"session_hours", 12}};
    if (auto loaded = core::read_json_object_file(file))
        for (auto& [key, value] : *loaded) s.cfg[key] = std::move(value);

    std::string known = text_setting(s.cfg, "known_hosts", file.string());
    if (known.empty()) known = "config/known_hosts";
    fs::path known_path(known);
    // The resolved path is written back into cfg, so readers of it need not know the root. A
    // relative path lands below paths.root; an absolute one stays as given.
    s.cfg["known_hosts"] = (known_path.is_absolute() ? known_path : paths.root / known_path).string();

    s.account_base = env_account_base;
    std::string override_base = text_setting(s.cfg, "account_api_base", file.string());
    if (!override_base.empty()) s.account_base = core::strip_trailing_slashes(override_base);

    session_ttl(s.cfg);  // a bad value stops start-up here, with the file named
    return s;
}

double session_ttl(const json::object& tvl_cfg) {
    auto it = tvl_cfg.find("session_hours");
    double hours =
        number_setting(it == tvl_cfg.end() ? nullptr : &it->value(), 12.0, "config/tavrel.json", "session_hours");
    // The default of 12 hours gives 43200 seconds.
    return hours * 3600.0;
}

int cloud_concurrency(const json::object& product) {
    auto it = product.find("cloud_concurrency");
    double n =
        number_setting(it == product.end() ? nullptr : &it->value(), 4.0, "config/product.json", "cloud_concurrency");
    // The fraction is dropped before the bounds are checked: 2.9 gives 2, while 0.5 becomes 0 and
    // is raised to 1. The upper bound has to be tested before the cast, because converting a
    // double outside the range of int is undefined.
    double truncated = std::trunc(n);
    if (truncated < 1) return 1;
    if (truncated > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(truncated);
}

bool decide_gateway_mode(const json::object& tvl_cfg, const fs::path& config_dir) {
    auto gw = tvl_cfg.find("gateway");
    if (gw != tvl_cfg.end() && gw->value().is_object()) {
        const auto& g = gw->value().get_object();
        if (auto en = g.find("enabled"); en != g.end()) {
            const auto& v = en->value();
            // Settings truth: only false, null, 0 and "" switch it off.
            if (v.is_null()) return false;
            if (v.is_bool()) return v.get_bool();
            if (auto n = core::json_number(v)) return *n != 0.0;
            if (v.is_string()) return !v.get_string().empty();
            return true;
        }
    }
    std::error_code ec;
    // Reached when no `enabled` member settled the matter. With the error_code overload a failed
    // lookup does not throw but yields false, so it counts as having no key file and selects
    // gateway mode.
    return !fs::exists(config_dir / "keys.json", ec);
}

std::string gateway_base(const json::object& tvl_cfg, const std::string& account_base) {
    auto gw = tvl_cfg.find("gateway");
    if (gw != tvl_cfg.end() && gw->value().is_object()) {
        std::string base = text_setting(gw->value().get_object(), "base", "config/tavrel.json: gateway");
        if (!base.empty()) return base;
    }
    return core::strip_trailing_slashes(account_base) + "/predict/v1";
}

int port_from_env() {
    const char* env = std::getenv("OVRIN_PORT");
    if (!env) return 8765;
    auto text = core::trim(env);
    // from_chars does not take a leading plus sign, so one is removed here: "+8080" gives 8080.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw core::ConfigError(std::string("OVRIN_PORT 不是十进制整数：\"") + env + "\"");
    // Parsing into a long long lets 70000 be reported as out of range; 0 is accepted.
    if (port < 0 || port > 65535) throw core::ConfigError(std::string("OVRIN_PORT 不是有效端口（0–65535）：") + env);
    return static_cast<int>(port);
}

}  // namespace app
