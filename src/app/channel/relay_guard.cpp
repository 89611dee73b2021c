#include "app/channel/relay_guard.h"

#include "core/log.h"
#include "gateway/gateway.h"
#include "servers/socks_relay.h"

namespace app {

RelayGuard::RelayGuard(bool gateway_mode, RelaySettings settings, boost::json::object access,
                       servers::SocksRelay& relay, const gateway::Gateway& gw)
    : gateway_mode_(gateway_mode), settings_(std::move(settings)), access_(std::move(access)), relay_(relay), gw_(gw) {}

RelayGuard::~RelayGuard() = default;

bool RelayGuard::required() const {
    return !gateway_mode_ && settings_.required;
}

bool RelayGuard::alive() const {
    return relay_.active() && relay_.status().at("ssh_alive").as_bool();
}

bool RelayGuard::connected() const {
    return gateway_mode_ ? gw_.health() : alive();
}

bool RelayGuard::ensure() {
    if (gateway_mode_) return gw_.health();
    if (alive()) return true;
    try {
        // Of many threads that find it down at once, one starts it; the
        // others wait on the relay's lock and find it running.
        if (relay_.start_unless_alive(settings_.default_server, access_)) core::say("  生成通道已连接");
        return true;
    } catch (const std::exception& e) {
        core::warn(std::string("生成通道连接失败： ") + e.what());
        return false;
    }
}

void RelayGuard::start_warm_up() {
    // The guard owns the thread and joins it when it goes; the process itself
    // may end first.
    if (gateway_mode_) {
        warm_up_ = std::jthread([this] { gw_.health(); });
    } else if (settings_.auto_start) {
        warm_up_ = std::jthread([this] { ensure(); });
    }
}

void RelayGuard::stop() {
    relay_.stop();
}

std::optional<std::string> RelayGuard::proxies() const {
    return relay_.proxies();
}

}  // namespace app
