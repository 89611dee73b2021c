#include "servers/server_list.h"

#include "core/config_file.h"
#include "core/json.h"

#include <string>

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

constexpr std::string_view FILE_NAME = "config/tavrel.json";

[[noreturn]] void bad(const std::string& what) {
    throw core::ConfigError(std::string(FILE_NAME) + ": " + what);
}

// A port as the settings give it: a whole number from 1 to 65535.
int port_of(const json::value& v, const std::string& id) {
    auto n = core::json_number(v);
    if (!n || *n < 1 || *n > 65535 || *n != static_cast<double>(static_cast<int>(*n)))
        bad("服务器 " + id + " 的 port 不是有效端口（1–65535 的整数）：" + core::to_json(v));
    return static_cast<int>(*n);
}

// The `n`-th item of `servers` (counted from 1), every member typed here.
ServerRecord record_from(const json::value& v, std::size_t n) {
    const std::string item = "servers 的第 " + std::to_string(n) + " 项";
    if (!v.is_object()) bad(item + "必须是对象，而不是 " + core::to_json(v));
    const auto& o = v.get_object();
    const std::string where = std::string(FILE_NAME) + ": " + item;
    ServerRecord r;
    r.id = core::text_setting(o, "id", where);
    if (r.id.empty()) bad(item + "缺少 id");
    const std::string named = std::string(FILE_NAME) + ": 服务器 " + r.id;
    r.name = core::text_setting(o, "name", named);
    if (r.name.empty()) r.name = r.id;
    r.host = core::text_setting(o, "host", named);
    r.user = core::text_setting(o, "user", named);
    r.key = core::text_setting(o, "key", named);
    r.ssh = core::member_truthy(o, "ssh", true);
    if (const json::value* port = o.if_contains("port"); port && !port->is_null()) r.port = port_of(*port, r.id);
    r.release = core::text_setting(o, "release", named);
    r.health = core::text_setting(o, "health", named);
    if (const json::value* services = o.if_contains("services"); services && !services->is_null()) {
        if (!services->is_array())
            bad("服务器 " + r.id + " 的 services 必须是文本列表，而不是 " + core::to_json(*services));
        for (const auto& s : services->get_array()) {
            if (!s.is_string()) bad("服务器 " + r.id + " 的 services 必须是文本列表，其中有 " + core::to_json(s));
            r.services.emplace_back(s.get_string());
        }
    }
    return r;
}

}  // namespace

ServerList::ServerList(const json::object& cfg) {
    const json::value* list = core::json_member(cfg, "servers");
    if (!list || list->is_null()) {
        servers_ = builtin();
        return;
    }
    if (!list->is_array()) bad("servers 必须是列表，而不是 " + core::to_json(*list));
    std::size_t n = 0;
    for (const auto& v : list->get_array()) servers_.push_back(record_from(v, ++n));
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
