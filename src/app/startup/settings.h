// The service settings of config/tavrel.json (`TVL_CFG`) and every value the
// start-up derives from the settings files and the environment, typed once
// while the service loads. Failures are core::ConfigError with a one-line
// message that names the file or variable.
#pragma once

#include "app/channel/relay_guard.h"
#include "app/startup/paths.h"

#include <boost/json/object.hpp>

#include <string>

namespace app {

struct ServiceSettings {
    boost::json::object tvl_cfg;  // TVL_CFG as merged, `known_hosts` made absolute
    std::string account_base;     // the account base URL after any override
    double session_ttl = 43200;   // SESSION_TTL, seconds
    RelaySettings relay;          // `relay`
    bool gateway_mode = true;     // GATEWAY_MODE
    std::string gateway_base;     // the gateway's base URL
    std::string account_health;   // ACCOUNT_HEALTH: `account_health`, else "/health" under the built-in account base
};

// Defaults (`keys` {}, `relay` {}, `session_hours` 12) with the file's top-level
// members replacing them whole; `known_hosts` resolved below ROOT; a non-empty
// `account_api_base` replaces `env_account_base` (trailing "/" removed);
// gateway mode is `gateway`.`enabled` when present, else "no keys.json";
// `account_health` follows neither the environment nor `account_api_base`.
ServiceSettings load_service_settings(const Paths& paths, const std::string& env_account_base);

// OVRIN_PORT as a decimal integer; 8765 when unset.
int port_from_env();

}  // namespace app
