// The service context: every process-wide object of one running service,
// built in the order the start-up fixes and owned here for as long as the
// service lives. Routes and job threads reach the objects through it; a test
// builds a fresh one in a temporary directory.
#pragma once

#include "app/config.h"
#include "app/history.h"
#include "app/image_codec.h"
#include "app/image_store.h"
#include "app/jobs.h"
#include "app/key_pool.h"
#include "app/lanes.h"
#include "app/page_cache.h"
#include "app/paths.h"
#include "app/quality.h"
#include "app/sessions.h"
#include "gateway/gateway.h"
#include "servers/server_list.h"
#include "servers/socks_relay.h"
#include "tavrel/account_client.h"

#include <boost/json/object.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace app {

struct LoadOptions {
    servers::RelayTimeouts relay_timeouts;  // the relay's limits (tests shorten them)
    KeyPoolTimings key_pool;                // the key pool's cool-downs and clock (tests shorten them)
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
    ImageCodecHandle codec;
    const TvlSettings tvl;  // TVL_CFG and the account base URL
    tavrel::AccountClient account;
    const servers::ServerList servers;       // SERVERS
    std::mutex relay_lock;                   // RELAY_LOCK: serialises bringing the relay up
    servers::SocksRelay relay;               // RELAY
    const boost::json::object product;       // PRODUCT
    const boost::json::object product_info;  // public_info(PRODUCT)
    const bool gateway_mode;                 // GATEWAY_MODE
    gateway::Gateway gw;                     // GW
    const std::unique_ptr<Pool> pool;        // POOL
    const QualityTiers quality;              // the tier table and aliases
    const boost::json::object local_cfg;     // LOCAL_CFG
    const int cloud_concurrency;             // CLOUD_CONCURRENCY
    Sessions sessions;                       // SESSIONS, with SESSION_TTL
    Jobs jobs;                               // JOBS
    Lanes lanes;                             // LANES
    PageCache pages;                         // the files of WEB_DIR, as last read
    ImageStore store;                        // data/uploads and data/outputs
    History history;                         // data/history.jsonl, with HISTORY_LOCK
    std::jthread warm_up;                    // the start-up warm-up; joined before the rest goes

    const boost::json::object& tvl_cfg() const { return tvl.cfg; }
    bool ops_mode() const;
};

}  // namespace app
