/*
 * Turns the settings into the list of servers, and resolves the private key file for a given
 * record. The constructor takes either the built-in table or the configured array, whose entries
 * go through record_from; an exception there aborts construction, so no half-read list exists. Key
 * lookup takes the settings again because a record holds only the key's alias, and it reports a
 * missing key as an empty result.
 */
#include "servers/server_list.h"

#include "core/json.h"

#include <stdexcept>

namespace servers {

namespace json = boost::json;

json::object ServerRecord::to_json() const {
    json::array svc;
    for (const auto& s : services) svc.emplace_back(s);
    json::object o{{"id", id},     {"name", name}, {"host", host}, {"port", port},
                   {"user", user}, {"key", key},   {"ssh", ssh}};
    // An empty release or health is left out, so readers must treat both as optional; services is
    // present even when empty.
    if (!release.empty()) o["release"] = release;
    o["services"] = std::move(svc);
    if (!health.empty()) o["health"] = health;
    return o;
}

std::vector<ServerRecord> ServerList::builtin() {
    auto services = [](std::initializer_list<const char*> names) {
        return std::vector<std::string>(names.begin(), names.end());
    };
    // Initialised by position: the values must follow ServerRecord's member order, and swapping
    // two strings would still compile.
    return {
        {"frontend", "前端", "frontend.tavrel.example", 22, "deploy", "deploy", true, "/srv/tavrel/frontend/current",
         services({"nginx", "tavrel-web"}), ""},
        {"backend", "后端", "backend.tavrel.example", 22, "deploy", "deploy", true, "/srv/tavrel/backend/current",
         services({"tavrel-api", "tavrel-worker"}), ""},
        {"plotting", "绘图", "plotting.tavrel.example", 22, "deploy", "deploy", true, "/srv/tavrel/plotting/current",
         services({"tavrel-plot"}), ""},
        {"tokyo",
         "东京",
         "tokyo.tavrel.example",
         22,
         "deploy",
         "deploy",
         false,
         "",
         {},
         "https://tokyo.tavrel.example/health"},
    };
}

namespace {

ServerRecord record_from(const json::value& v) {
    if (!v.is_object()) throw std::runtime_error("config/tavrel.json: servers 的每一项都必须是对象");
    const auto& o = v.get_object();
    ServerRecord r;
    r.id = core::json_string(o, "id");
    if (r.id.empty()) throw std::runtime_error("config/tavrel.json: servers 中有一项缺少 id");
    r.name = core::json_string(o, "name", r.id);
    r.host = core::json_string(o, "host");
    r.user = core::json_string(o, "user");
    r.key = core::json_string(o, "key");
    r.ssh = core::member_truthy(o, "ssh", true);
    if (const json::value* port = core::json_member(o, "port")) {
        auto n = core::json_number(*port);
        // Checked before the narrowing cast: 70000 throws here, while an entry without a port
        // keeps the default 22.
        if (!n || *n < 1 || *n > 65535)
            throw std::runtime_error("config/tavrel.json: 服务器 " + r.id + " 的 port 不是有效端口");
        r.port = static_cast<int>(*n);
    }
    r.release = core::json_string(o, "release");
    r.health = core::json_string(o, "health");
    if (const json::array* services = core::array_member(o, "services"))
        for (const auto& s : *services)
            if (s.is_string()) r.services.emplace_back(s.get_string());
    return r;
}

}  // namespace

ServerList::ServerList(const json::object& cfg) {
    const json::value* list = core::json_member(cfg, "servers");
    // Only a missing or null member selects the built-in table; an empty array gives a list with
    // no servers.
    if (!list || list->is_null()) {
        servers_ = builtin();
        return;
    }
    if (!list->is_array()) throw std::runtime_error("config/tavrel.json: servers 必须是列表");
    for (const auto& v : list->get_array()) servers_.push_back(record_from(v));
}

const ServerRecord* ServerList::find(const std::string& id) const {
    // Ids are not checked for uniqueness, so the first match wins. The pointer is into servers_
    // and must not outlive this list.
    for (const auto& s : servers_)
        if (s.id == id) return &s;
    return nullptr;
}

std::optional<std::filesystem::path> key_path_for(const ServerRecord& server, const json::object& cfg) {
    const json::object* keys = core::object_member(cfg, "keys");
    if (!keys) return std::nullopt;
    std::string path = core::json_string(*keys, server.key);
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    // With the error_code overload, an unreadable path counts as no key instead of throwing.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    return std::filesystem::path(path);
}

}  // namespace servers
