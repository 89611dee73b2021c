// `RelayGuard`: brings the cloud channel up for everyone who needs it. In
// key-pool mode that is the SSH-tunnelled relay: whether it is required,
// whether it is alive, and starting it once however many threads ask at the
// same time (the relay's own lock serialises the start); in gateway mode the
// relay is never used and the gateway's health answers instead. It owns the
// warm-up thread the service starts with and joins it when it goes.
// Any thread; `ensure` blocks its caller while the relay connects.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <thread>

namespace gateway {
class Gateway;
}
namespace servers {
class SocksRelay;
}

namespace app {

// The `relay` settings of config/tavrel.json.
struct RelaySettings {
    bool required = true;    // key-pool requests never go out directly while this holds
    bool auto_start = true;  // bring the relay up at start
    std::string default_server = "backend";
};

class RelayGuard {
public:
    // `access` is what starting the relay needs of the settings: the key
    // files (`keys`) and the known-hosts file (`known_hosts`).
    RelayGuard(bool gateway_mode, RelaySettings settings, boost::json::object access, servers::SocksRelay& relay,
               const gateway::Gateway& gw);
    ~RelayGuard();  // joins the warm-up thread
    RelayGuard(const RelayGuard&) = delete;
    RelayGuard& operator=(const RelayGuard&) = delete;

    bool gateway_mode() const { return gateway_mode_; }
    bool required() const;   // key-pool mode with `relay`.`required` on
    bool alive() const;      // running over a live SSH transport
    bool connected() const;  // gateway mode: the gateway's cached health; else alive(); starts nothing

    // True when the channel is usable; brings the relay up when it is down.
    // Prints "  生成通道已连接" or "  ! 生成通道连接失败： <reason>".
    bool ensure();

    // Returns at once; in gateway mode one health probe, otherwise (unless
    // `auto_start` is off) `ensure`, on the warm-up thread.
    void start_warm_up();

    void stop();  // stops the relay; never fails

    // "socks5h://127.0.0.1:PORT" while the relay runs: where requests that
    // must leave through it go.
    std::optional<std::string> proxies() const;

    const RelaySettings& settings() const { return settings_; }

private:
    const bool gateway_mode_;
    const RelaySettings settings_;
    const boost::json::object access_;
    servers::SocksRelay& relay_;
    const gateway::Gateway& gw_;
    std::jthread warm_up_;  // the start-up warm-up; joined before the rest goes
};

}  // namespace app
