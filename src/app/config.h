// The service settings of config/tavrel.json (`TVL_CFG`) and every value the
// start-up derives from the settings files and the environment. Pure
// functions, called while the service loads; failures are core::ConfigError
// with a one-line message that names the file or variable.
#pragma once

#include "app/paths.h"

#include <boost/json/object.hpp>

#include <string>

namespace app {

struct TvlSettings {
    boost::json::object cfg;   // TVL_CFG, `known_hosts` made absolute
    std::string account_base;  // the account base URL after any override
};

// Defaults (`keys` {}, `relay` {}, `session_hours` 12) with the file's top-level
// members replacing them whole; `known_hosts` resolved below ROOT; a non-empty
// `account_api_base` replaces `env_account_base` (trailing "/" removed).
TvlSettings load_tvl_cfg(const Paths& paths, const std::string& env_account_base);

double session_ttl(const boost::json::object& tvl_cfg);     // SESSION_TTL, seconds
int cloud_concurrency(const boost::json::object& product);  // CLOUD_CONCURRENCY, >= 1

// GATEWAY_MODE: `gateway`.`enabled` when present, else "no keys.json".
bool decide_gateway_mode(const boost::json::object& tvl_cfg, const std::filesystem::path& config_dir);

// `gateway`.`base`, or the account base followed by "/predict/v1".
std::string gateway_base(const boost::json::object& tvl_cfg, const std::string& account_base);

// OVRIN_PORT as a decimal integer; 8765 when unset.
int port_from_env();

// Reads `value` as a number the way settings are read: false, null, 0, "" and
// empty containers give `fallback`; true is 1; text must hold a decimal number.
// Throws core::ConfigError("<where>: <what> ...") otherwise.
double number_setting(const boost::json::value* value, double fallback, const std::string& where,
                      const std::string& what);

}  // namespace app
