// bench/inspect's program: the server inspection of a list of servers, as
// the operations page asks for it.
//
//   inspect-bench CONFIG script      prints the status script of the first server
//   inspect-bench CONFIG probe RUNS  runs probe_all RUNS times, one line each:
//                                    "probe TOTAL_MS SLOWEST_MS SLOWEST_ID OK PLACEHOLDERS
//                                     ACCOUNT_MS SLOWEST_OK_MS"
//
// CONFIG is a JSON file with the settings the inspection reads (`servers`,
// `keys`, `known_hosts`), `account_health`, and `limits` (the members of
// servers::InspectionLimits, in seconds).
#include "core/json.h"
#include "servers/server_inspection.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace json = boost::json;

double member(const json::object& o, const char* key, double fallback) {
    const json::value* v = o.if_contains(key);
    return v ? v->to_number<double>() : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: inspect-bench CONFIG script | inspect-bench CONFIG probe RUNS\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    const json::object cfg = core::parse_json(text.str()).as_object();
    const servers::ServerList list(cfg);
    const std::string mode = argv[2];
    if (mode == "script") {
        std::fputs(servers::status_cmd(list.all().at(0)).c_str(), stdout);
        return 0;
    }
    static const json::object no_limits;
    const json::object* l = cfg.contains("limits") ? &cfg.at("limits").as_object() : &no_limits;
    servers::InspectionLimits limits;
    limits.connect_s = member(*l, "connect_s", limits.connect_s);
    limits.script_extra_s = member(*l, "script_extra_s", limits.script_extra_s);
    limits.wait_extra_s = member(*l, "wait_extra_s", limits.wait_extra_s);
    limits.health_s = member(*l, "health_s", limits.health_s);
    const servers::ServerInspector inspector(list, std::string(cfg.at("account_health").as_string()), limits);

    const int runs = argc > 3 ? std::stoi(argv[3]) : 1;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        json::object r = inspector.probe_all(cfg);
        double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        double slowest = 0, slowest_ok = 0;
        std::string slowest_id = "-";
        int ok = 0, placeholders = 0;
        for (const auto& s : r.at("servers").as_array()) {
            const json::object& rec = s.as_object();
            ok += rec.at("ok").as_bool();
            const json::value* ms = rec.if_contains("latency_ms");
            if (!ms) {
                ++placeholders;
                continue;
            }
            if (!ms->is_null() && rec.at("ok").as_bool()) slowest_ok = std::max(slowest_ok, ms->to_number<double>());
            if (!ms->is_null() && ms->to_number<double>() > slowest) {
                slowest = ms->to_number<double>();
                slowest_id = std::string(rec.at("id").as_string());
            }
        }
        const json::value& account_ms = r.at("account").at("latency_ms");
        std::printf("probe %.1f %.1f %s %d %d %.1f %.1f\n", total, slowest, slowest_id.c_str(), ok, placeholders,
                    account_ms.to_number<double>(), slowest_ok);
        std::fflush(stdout);
    }
    return 0;
}
