// `Front`: what the HTTP front knows of the service, fixed when the server
// is made: the session store (for the gate), where the pages and the stored
// images are, whether the operations routes are on, the route tables, the
// pages as last read and the budget of request bodies held at once. Shared
// by every connection thread; read-only but for the page cache and the
// budget, which have their own locks.
#pragma once

#include "app/http/page_cache.h"
#include "app/http/route_tables.h"
#include "netio/body_budget.h"

#include <array>
#include <filesystem>
#include <string_view>

namespace app {

class Sessions;
class ThumbStore;

inline constexpr std::string_view COOKIE = "tvl_session";  // the session cookie's name

// Path prefixes of the operations routes, which answer 404 while operations mode is off.
inline constexpr std::array<std::string_view, 4> OPS_PREFIXES = {"/api/servers/", "/api/relay/", "/api/keys",
                                                                 "/api/reload-keys"};
bool is_ops_path(std::string_view path);  // starts with one of OPS_PREFIXES

struct FrontConfig {
    Sessions& sessions;
    std::filesystem::path web_dir = {};     // the pages, their script and style
    std::filesystem::path upload_dir = {};  // served below /files/uploads/
    std::filesystem::path output_dir = {};  // served below /files/outputs/
    ThumbStore* thumbs = nullptr;           // served below /files/thumbs/ (none: 404)
    bool ops_mode = true;
    RouteTables routes;
    // Bytes of request bodies all connections together may hold at once:
    // the largest upload the page makes, with room for more beside it.
    std::uint64_t body_budget = 512ull << 20;
};

struct Front {
    explicit Front(FrontConfig c) : config(std::move(c)), bodies(config.body_budget) {}
    Front(const Front&) = delete;
    Front& operator=(const Front&) = delete;

    const FrontConfig config;
    PageCache pages;
    netio::BodyBudget bodies;
};

}  // namespace app
