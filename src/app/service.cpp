/*
 * Builds the service in one pass through the constructor's initialiser list, where later members
 * take earlier ones as arguments. The paths come first because settings, product data, keys and
 * history are all located through them. An exception from any step abandons construction, and the
 * members already built are destroyed in reverse order.
 */
#include "app/service.h"

#include "core/json.h"
#include "local_engine/local_config.h"
#include "platform/console.h"
#include "platform/system_info.h"
#include "product/product.h"

namespace app {

namespace {

// Runs inside the initialiser of the first member, so the console mode and the data directories
// are in place before any other member is built.
Paths prepare_paths(const LoadOptions& o) {
    platform::use_utf8_console();
    auto root = o.root.empty() ? platform::executable_path().parent_path() : o.root;
    Paths p = make_paths(root, o.res_dir);
    create_data_dirs(p);
    return p;
}

// Only the key pool gets keys.json and the timings; in gateway mode neither is used.
std::unique_ptr<Pool> make_pool(bool gateway_mode, const Paths& p, const KeyPoolTimings& timings) {
    if (gateway_mode) return std::make_unique<GatewayPool>();
    return std::make_unique<KeyPool>(p.config_dir / "keys.json", timings);
}

}  // namespace

// Members are initialised in declaration order, which is the start-up order.
Service::Service(const LoadOptions& o)
    : paths(prepare_paths(o)),
      codec(o.codec_module.empty() ? default_codec_module() : o.codec_module),
      tvl(load_tvl_cfg(paths, o.account_base.empty() ? tavrel::account_base_from_env() : o.account_base)),
      account(tvl.account_base, paths.state_file),
      servers(tvl.cfg),
      relay(servers, o.relay_timeouts),
      product(product::load(paths.config_dir / "product.json")),
      product_info(product::public_info(product)),
      gateway_mode(decide_gateway_mode(tvl.cfg, paths.config_dir)),
      gw(gateway_base(tvl.cfg, tvl.account_base)),
      pool(make_pool(gateway_mode, paths, o.key_pool)),
      quality(product),
      local_cfg(local_engine::load_config(local_config_path(paths))),
      cloud_concurrency(app::cloud_concurrency(product)),
      sessions(session_ttl(tvl.cfg)),
      lanes(cloud_concurrency),
      store(paths, codec),
      history(paths.history_file) {}

// An absent key means false. A present one is judged by truthiness, so it need not be a JSON
// boolean.
bool Service::ops_mode() const {
    auto it = product.find("ops_mode");
    return it != product.end() && core::json_truthy(it->value());
}

}  // namespace app
