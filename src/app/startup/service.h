// The service context: every process-wide object of one running service,
// built in the order the start-up fixes and owned here for as long as the
// service lives. Only the start-up and the routes know it: every other module
// gets the collaborators it needs through its constructor. A test builds a
// fresh one in a temporary directory.
#pragma once

#include "app/channel/channel_routing.h"
#include "app/channel/cloud_channel.h"
#include "app/channel/key_pool.h"
#include "app/channel/provider_client.h"
#include "app/channel/quality.h"
#include "app/channel/relay_guard.h"
#include "app/gallery/gallery_index.h"
#include "app/jobs/job_launcher.h"
#include "app/jobs/job_registry.h"
#include "app/jobs/job_runner.h"
#include "app/jobs/lane.h"
#include "app/jobs/result_download.h"
#include "app/session/sessions.h"
#include "app/startup/paths.h"
#include "app/startup/settings.h"
#include "app/store/history.h"
#include "app/store/image_codec_handle.h"
#include "app/store/image_store.h"
#include "app/store/thumb_store.h"
#include "gateway/gateway.h"
#include "local_engine/local_config.h"
#include "product/product.h"
#include "servers/server_inspection.h"
#include "servers/server_list.h"
#include "servers/socks_relay.h"
#include "tavrel/account_client.h"

#include <filesystem>
#include <memory>
#include <string>

namespace app {

struct LoadOptions {
    servers::RelayTimeouts relay_timeouts;  // the relay's limits (tests shorten them)
    KeyPoolTimings key_pool;                // the key pool's cool-downs and clock (tests shorten them)
    gateway::GatewayOptions gateway;        // the gateway client's poll interval and back-off (tests shorten them)
    servers::InspectionLimits inspection;   // the server inspection's limits (tests shorten them)
    std::filesystem::path root;             // ROOT; the executable's directory when empty
    std::filesystem::path res_dir;          // RES_DIR; found below ROOT when empty
    std::string account_base;               // from the environment; account_base_from_env() when empty
    std::filesystem::path codec_module;     // default_codec_module() when empty
};

struct Service {
    // Loads the service; contacts nothing over the network. Throws
    // core::ConfigError for a setting that stops start-up.
    explicit Service(const LoadOptions& options);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const Paths paths;
    const ServiceSettings settings;   // TVL_CFG and what follows from it
    const product::Settings product;  // PRODUCT
    ImageCodecHandle codec;
    tavrel::AccountClient account;
    const servers::ServerList servers;        // SERVERS
    servers::ServerInspector inspector;       // probe_all, probe_server, with ACCOUNT_HEALTH
    servers::SocksRelay relay;                // RELAY
    gateway::Gateway gw;                      // GW
    const std::unique_ptr<Pool> pool;         // POOL
    const local_engine::LocalSettings local;  // LOCAL_CFG
    RelayGuard relay_guard;                   // brings the relay up; the warm-up thread
    const ProviderClient provider;            // one request to the provider's API
    const CloudChannel cloud;                 // call_with_rotation
    const QualityTiers quality;               // the tier table and aliases
    ChannelRouting routing;                   // image_call, the local status cache, channel checks
    Sessions sessions;                        // SESSIONS, with SESSION_TTL
    JobRegistry jobs;                         // JOBS, with JOBS_LOCK
    Lanes lanes;                              // LANES
    ImageStore store;                         // data/uploads and data/outputs
    ThumbStore thumbs;                        // data/thumbs, pictures of both
    const ResultDownloader downloads;         // result images fetched into data/outputs
    GalleryIndex gallery;                     // data/gallery.sqlite; its thread runs from start_background()
    History history;                          // data/history.jsonl, with HISTORY_LOCK; wakes the gallery
    const JobRunner runner;                   // the work of a job in its slot
    JobLauncher launcher;                     // new_job; last, so its job threads end before the rest goes

    // Starts what works beside the requests once the service serves: the
    // relay's warm-up and the gallery's index. Returns at once.
    void start_background();

    bool gateway_mode() const { return settings.gateway_mode; }
    const boost::json::object& tvl_cfg() const { return settings.tvl_cfg; }
    const boost::json::object& product_info() const { return product.public_info; }
};

}  // namespace app
