#include "app/startup/service.h"

#include "platform/console.h"
#include "platform/file_io.h"
#include "platform/http_client.h"
#include "platform/system_info.h"

namespace app {

namespace {

Paths prepare_paths(const LoadOptions& o) {
    // The HTTP library (and the TLS library under it) is set up here, on the
    // starting thread, before any thread of the service can make a first
    // request: set up lazily by a job thread, it could run while the process
    // is already tearing the TLS library down.
    platform::http_global_init();
    platform::use_utf8_console();
    auto root = o.root.empty() ? platform::executable_path().parent_path() : o.root;
    Paths p = make_paths(root, o.res_dir);
    create_data_dirs(p);
    // What writers killed halfway left behind (the known_hosts file lives in
    // config/ unless the settings move it).
    for (const auto& dir : {p.data_dir, p.upload_dir, p.output_dir, p.data_dir / "thumbs", p.root / "config"})
        platform::remove_orphaned_temporaries(dir);
    return p;
}

std::unique_ptr<Pool> make_pool(bool gateway_mode, const Paths& p, const KeyPoolTimings& timings) {
    if (gateway_mode) return std::make_unique<GatewayPool>();
    return std::make_unique<KeyPool>(p.config_dir / "keys.json", timings);
}

}  // namespace

// Members are initialised in declaration order, which is the start-up order.
Service::Service(const LoadOptions& o)
    : paths(prepare_paths(o)),
      settings(load_service_settings(paths, o.account_base.empty() ? tavrel::account_base_from_env() : o.account_base)),
      product(product::load(paths.config_dir / "product.json")),
      codec(o.codec_module.empty() ? default_codec_module() : o.codec_module),
      account(settings.account_base, paths.state_file),
      servers(settings.tvl_cfg),
      inspector(servers, settings.account_health, o.inspection),
      relay(servers, o.relay_timeouts),
      gw(settings.gateway_base, o.gateway),
      pool(make_pool(settings.gateway_mode, paths, o.key_pool)),
      local(local_engine::load_config(local_config_path(paths))),
      relay_guard(settings.gateway_mode, settings.relay, settings.tvl_cfg, relay, gw),
      provider(*pool, relay_guard),
      cloud(settings.gateway_mode, *pool, provider, gw),
      quality(product.default_quality, product.cloud_tier),
      routing(
          quality, cloud, relay_guard, local, [this]() -> const codec::ImageCodec* { return codec.get(); },
          product.cloud_concurrency),
      sessions(settings.session_ttl),
      lanes(product.cloud_concurrency),
      store(paths.upload_dir, paths.output_dir, codec),
      thumbs(paths.upload_dir, paths.output_dir, paths.data_dir / "thumbs", codec),
      downloads(store, relay_guard),
      gallery({.history = paths.history_file,
               .database = paths.data_dir / "gallery.sqlite",
               .marks = paths.data_dir / "gallery_marks.jsonl"}),
      history(paths.history_file, [this] { gallery.history_appended(); }),
      runner(routing, store, downloads, history,
             {.gateway_mode = settings.gateway_mode,
              .product_name = product.name,
              .relay_active = [this] { return relay.active(); }}),
      launcher(
          jobs, lanes, [this](Job& job) { runner.run_job(job); },
          [this](std::string_view q) { return routing.is_local(boost::json::string(q)); }) {}

void Service::start_background() {
    relay_guard.start_warm_up();
    gallery.start();
}

}  // namespace app
