// Routes of the operations page: the key list and its reload, the configured
// servers and their health, and starting, stopping and watching the relay.
// The front lets them through only with a session and while operations mode
// is on.
#include "app/http/handler.h"
#include "app/routes/routes.h"
#include "app/startup/service.h"
#include "core/json.h"
#include "core/log.h"

namespace app {

namespace json = boost::json;

namespace {

constexpr std::string_view RELAY_START_FAILED = "中转启动失败：";

HttpResponse keys(Handler& h, Service& svc) {
    return h.send(200, json::object{{"keys", svc.pool->status()}, {"live", svc.pool->live_count()}});
}

// A file that cannot be read leaves the keys in use as they were; the
// failure guard answers its message.
HttpResponse reload_keys(Handler& h, Service& svc) {
    svc.pool->load();
    return keys(h, svc);
}

// Each record as the page may see it: the key alias stays here, and whether
// its file exists comes last.
HttpResponse servers_list(Handler& h, Service& svc) {
    json::array list;
    for (const auto& server : svc.servers.all()) {
        json::object view;
        for (const auto& [k, v] : server.to_json())
            if (k != "key") view.emplace(k, v);
        view.emplace("has_key", servers::key_path_for(server, svc.tvl_cfg()).has_value());
        list.push_back(std::move(view));
    }
    return h.send(200, json::object{{"servers", std::move(list)}});
}

// Waits on the request's thread for every probe, each within its limit.
HttpResponse servers_status(Handler& h, Service& svc) {
    return h.send(200, svc.inspector.probe_all(svc.tvl_cfg()));
}

HttpResponse relay_status(Handler& h, Service& svc) {
    return h.send(200, svc.relay.status());
}

// The server the body names, else the configured default. A body that is not
// an object, or a `server` that is something other than text, is refused
// before the relay is touched.
HttpResponse relay_on(Handler& h, Service& svc) {
    if (!h.body().is_object()) return h.send(400, json::object{{"error", "请求体必须是 JSON 对象"}});
    std::string target = svc.settings.relay.default_server;  // "backend" when the setting is empty
    if (const json::value* server = core::truthy_member(h.body().get_object(), "server")) {
        if (!server->is_string()) return h.send(400, json::object{{"error", "server 必须是服务器 id（文本）"}});
        target = std::string(server->get_string());
    }
    try {
        return h.send(200, svc.relay.start(target, svc.tvl_cfg()));
    } catch (const std::exception& e) {
        const std::string message = std::string(RELAY_START_FAILED) + e.what();
        core::warn(message);
        return h.send(502, json::object{{"error", message}});
    }
}

HttpResponse relay_off(Handler& h, Service& svc) {
    svc.relay.stop();
    return h.send(200, svc.relay.status());
}

}  // namespace

void register_ops_routes(RouteTables& t, Service& svc) {
    const RouteBinder bind{svc};
    t.get_session["/api/keys"] = bind(keys);
    t.get_session["/api/servers/list"] = bind(servers_list);
    t.get_session["/api/servers/status"] = bind(servers_status);
    t.get_session["/api/relay/status"] = bind(relay_status);
    t.post_session["/api/reload-keys"] = bind(reload_keys);
    t.post_session["/api/relay/on"] = bind(relay_on);
    t.post_session["/api/relay/off"] = bind(relay_off);
}

}  // namespace app
