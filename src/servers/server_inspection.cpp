#include "servers/server_inspection.h"

namespace servers {

namespace json = boost::json;

StatusOutput parse_status_output(std::string_view, std::string_view) {
    return {};
}

ServerInspector::ServerInspector(const ServerList& servers, std::string account_health, InspectionLimits limits)
    : servers_(servers),
      account_health_(std::move(account_health)),
      limits_(limits),
      in_flight_(std::make_shared<std::atomic<std::size_t>>(0)) {}

json::object ServerInspector::probe_all(const json::object&) const {
    return {{"checked_at", ""}, {"account", json::object()}, {"servers", json::array()}};
}

json::object ServerInspector::probe_server(const ServerRecord& s, const json::object&) const {
    return {{"id", s.id}, {"name", s.name}, {"host", s.host}, {"user", s.user}, {"ok", false}};
}

json::object http_health(const std::string&, double) {
    return {{"ok", false}, {"status", 0}, {"latency_ms", 0}, {"error", "not built yet"}};
}

std::string status_cmd(const ServerRecord&) {
    return "";
}

std::string shell_quote(std::string_view word) {
    return std::string(word);
}

}  // namespace servers
