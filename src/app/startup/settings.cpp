#include "app/startup/settings.h"

#include "core/config_file.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/environment.h"
#include "tavrel/account_client.h"

#include <charconv>
#include <cstdlib>

namespace app {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view FILE_NAME = "config/tavrel.json";

// Settings truth for `gateway`.`enabled`: only false, null, 0 and "" switch
// it off (an empty list or object counts as true).
bool enabled_value(const json::value& v) {
    if (v.is_null()) return false;
    if (v.is_bool()) return v.get_bool();
    if (auto n = core::json_number(v)) return *n != 0.0;
    // Text is not interpreted: "false" and "0" are non-empty strings and so switch the gateway on.
    if (v.is_string()) return !v.get_string().empty();
    return true;
}

RelaySettings relay_settings(const json::object& cfg) {
    // Stands in when there is no relay object, so the reads below fall to their defaults without a
    // null check each.
    static const json::object none;
    const json::object* relay = core::object_member(cfg, "relay");
    if (!relay) relay = &none;
    RelaySettings r;
    r.required = core::member_truthy(*relay, "required", true);
    r.auto_start = core::member_truthy(*relay, "auto_start", true);
    r.default_server = core::json_string(*relay, "default_server");
    if (r.default_server.empty()) r.default_server = "backend";
    return r;
}

}  // namespace

ServiceSettings load_service_settings(const Paths& paths, const std::string& env_account_base) {
    const fs::path file = paths.config_dir / "tavrel.json";
    ServiceSettings s;
    s.tvl_cfg = {{"keys", json::object()}, {"relay", json::object()}, {"session_hours", 12}};
    if (auto loaded = core::read_json_object_file(file))
        for (auto& [key, value] : *loaded) s.tvl_cfg[key] = std::move(value);

    std::string known = core::text_setting(s.tvl_cfg, "known_hosts", file.string());
    if (known.empty()) known = "config/known_hosts";
    fs::path known_path(known);
    // Written back into the merged object, so code that reads tvl_cfg sees the resolved path too;
    // the fallback becomes config/known_hosts below paths.root.
    s.tvl_cfg["known_hosts"] = (known_path.is_absolute() ? known_path : paths.root / known_path).string();

    s.account_base = env_account_base;
    std::string override_base = core::text_setting(s.tvl_cfg, "account_api_base", file.string());
    if (!override_base.empty()) s.account_base = core::strip_trailing_slashes(override_base);

    s.session_ttl = core::number_setting(s.tvl_cfg, "session_hours", 12.0, FILE_NAME) * 3600.0;
    s.relay = relay_settings(s.tvl_cfg);

    const json::object* gw = core::object_member(s.tvl_cfg, "gateway");
    const json::value* enabled = gw ? gw->if_contains("enabled") : nullptr;
    std::error_code ec;
    // An `enabled` that is present decides even when it is null, which means off. With the
    // error_code overload a failed look-up counts as "no keys.json" and gives gateway mode instead
    // of an exception.
    s.gateway_mode = enabled ? enabled_value(*enabled) : !fs::exists(paths.config_dir / "keys.json", ec);
    s.gateway_base = gw ? core::text_setting(*gw, "base", std::string(FILE_NAME) + ": gateway") : "";
    // env_account_base arrives with its slashes untouched, so they are removed here to avoid a
    // double slash before "predict".
    if (s.gateway_base.empty()) s.gateway_base = core::strip_trailing_slashes(s.account_base) + "/predict/v1";
    // The inspection's account probe is fixed to the built-in account
    // service unless set on its own.
    s.account_health = core::text_setting(s.tvl_cfg, "account_health", file.string());
    if (s.account_health.empty()) s.account_health = tavrel::default_account_base() + "/health";
    return s;
}

int port_from_env() {
    const auto env = platform::environment_variable("OVRIN_PORT");
    if (!env) return 8765;
    auto text = core::trim(*env);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw core::ConfigError(std::string("OVRIN_PORT 不是十进制整数：\"") + *env + "\"");
    if (port < 0 || port > 65535) throw core::ConfigError(std::string("OVRIN_PORT 不是有效端口（0–65535）：") + *env);
    return static_cast<int>(port);
}

}  // namespace app
