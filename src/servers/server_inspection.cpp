#include "servers/server_inspection.h"

#include "core/clock.h"
#include "core/json.h"
#include "servers/ssh.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <future>
#include <new>
#include <stop_token>
#include <thread>
#include <vector>

namespace servers {

namespace json = boost::json;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* NO_KEY = "未配置私钥路径（config/tavrel.json → keys.%s）";
constexpr const char* TOO_LATE = "超时";

SteadyTime after(Clock::time_point t, double seconds) {
    return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::int64_t ms_since(Clock::time_point t) {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

std::string no_key_message(const std::string& alias) {
    std::string m = NO_KEY;
    m.replace(m.find("%s"), 2, alias);
    return m;
}

json::object start_record(const ServerRecord& s) {
    return {{"id", s.id},       {"name", s.name},       {"host", s.host},          {"user", s.user},
            {"ok", false},      {"ssh", s.ssh},         {"facts", json::object()}, {"services", json::object()},
            {"error", nullptr}, {"latency_ms", nullptr}};
}

json::object placeholder(const ServerRecord& s) {
    return {{"id", s.id}, {"name", s.name}, {"host", s.host}, {"ok", false}, {"error", TOO_LATE}};
}

// The name a failure goes by in a probe's "<kind>: <text>".
std::string kind_of(const std::exception& e) {
    if (dynamic_cast<const SshError*>(&e)) return "SshError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    return "Error";
}

constexpr const char* OUTPUT_CUT = "状态命令输出超过 64 KB，其余未读";

// The whole probe of one server, on copies of what it reads: a probe thread
// may outlive the inspector that started it. The connect ends by its limit
// from the start, the script by its limit from the log-in, and both as soon
// as a stop comes through `stop` (the caller has given up).
json::object probe(const ServerRecord& s, const json::object& cfg, const InspectionLimits& limits,
                   std::stop_token stop) {
    json::object r = start_record(s);
    if (!s.health.empty()) {
        json::object health = http_health(s.health, limits.health_s);
        if (!s.ssh) {
            r["ok"] = health["ok"];
            r["latency_ms"] = health["latency_ms"];
        }
        r["health"] = std::move(health);
    }
    if (!s.ssh) return r;

    auto key = key_path_for(s, cfg);
    if (!key) {
        r["error"] = no_key_message(s.key);
        return r;
    }
    const std::string script = status_cmd(s);
    std::optional<std::filesystem::path> known;
    if (std::string k = core::json_string(cfg, "known_hosts"); !k.empty()) known = k;

    const auto started = Clock::now();
    Ssh ssh(s, *key, known);
    try {
        ssh.connect(after(started, limits.connect_s), stop);
        RunResult run = ssh.run(script, after(Clock::now(), limits.connect_s + limits.script_extra_s), stop);
        r["latency_ms"] = ms_since(started);
        StatusOutput parsed = parse_status_output(run.out, run.err);
        r["ok"] = parsed.ok;
        r["facts"] = std::move(parsed.facts);
        r["services"] = std::move(parsed.services);
        // The record has no member of its own for it: the error says so.
        if (run.out_cut || run.err_cut)
            r["error"] = parsed.error ? *parsed.error + "（" + OUTPUT_CUT + "）" : OUTPUT_CUT;
        else if (parsed.error) r["error"] = *parsed.error;
    } catch (const std::exception& e) {
        r["error"] = kind_of(e) + ": " + e.what();
        r["latency_ms"] = ms_since(started);
    }
    ssh.close();
    return r;
}

// What a probe thread leaves when its probe failed in a way the probe
// itself could not report (memory ran out): the record with the reason.
json::object failed_record(const ServerRecord& s, const std::exception& e) {
    json::object r = start_record(s);
    r["error"] = kind_of(e) + ": " + e.what();
    return r;
}

}  // namespace

ServerInspector::ServerInspector(const ServerList& servers, std::string account_health, InspectionLimits limits)
    : servers_(servers),
      account_health_(std::move(account_health)),
      limits_(limits),
      in_flight_(std::make_shared<std::atomic<std::size_t>>(0)) {}

json::object ServerInspector::probe_server(const ServerRecord& s, const json::object& cfg) const {
    try {
        return probe(s, cfg, limits_, {});
    } catch (const std::exception& e) {
        try {
            return failed_record(s, e);
        } catch (const std::exception&) {
            return {};
        }
    }
}

json::object ServerInspector::probe_all(const json::object& cfg) const {
    try {
        return inspect(cfg);
    } catch (const std::exception&) {
        // Memory ran out on the caller's side: every server as not finished.
        try {
            json::array servers;
            for (const ServerRecord& s : servers_.all()) servers.emplace_back(placeholder(s));
            return {{"checked_at", core::local_time()}, {"account", json::object()}, {"servers", std::move(servers)}};
        } catch (const std::exception&) {
            return {};
        }
    }
}

json::object ServerInspector::inspect(const json::object& cfg) const {
    const auto& list = servers_.all();
    // A probe the caller gives up on is told to stop at once, and so is
    // every probe still out when the caller leaves, however it leaves.
    const auto wait = std::chrono::duration<double>(limits_.connect_s + limits_.wait_extra_s);
    std::vector<std::stop_source> stops(list.size());
    struct StopAll {
        std::vector<std::stop_source>& stops;
        ~StopAll() {
            for (auto& s : stops) s.request_stop();
        }
    } stop_all{stops};
    // One result slot per server, shared by the caller and the probe's
    // thread: a probe that ends after the caller stopped waiting sets a
    // value that nobody reads any more and the slot goes with the thread.
    std::vector<std::future<json::object>> slots;
    slots.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ServerRecord& s = list[i];
        std::promise<json::object> promise;
        slots.push_back(promise.get_future());
        auto work = [s, cfg, limits = limits_, in_flight = in_flight_,
                     stop = stops[i].get_token()](std::promise<json::object> done) {
            struct Leaving {
                std::atomic<std::size_t>& count;
                ~Leaving() { --count; }
            } leaving{*in_flight};
            // Nothing may leave the thread: an exception there ends the process.
            try {
                done.set_value(probe(s, cfg, limits, stop));
            } catch (const std::exception& e) {
                try {
                    done.set_value(failed_record(s, e));
                } catch (...) {}  // the slot stays empty: the caller shows the placeholder
            } catch (...) {}
        };
        ++*in_flight_;
        try {
            // Detached: a probe that hangs must not hold up the inspection,
            // and no probe keeps the process alive.
            std::thread(work, std::move(promise)).detach();
        } catch (const std::exception&) {
            // No thread to be had: this probe runs here instead, within its
            // own limits, rather than being retried in a loop.
            std::promise<json::object> here;
            slots.back() = here.get_future();
            work(std::move(here));
        }
    }

    std::vector<std::optional<json::object>> records(list.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].wait_for(wait) != std::future_status::ready) {
            stops[i].request_stop();  // given up: it closes its connection and ends on its own
            continue;
        }
        try {
            records[i] = slots[i].get();
        } catch (const std::exception&) {}  // no record was left: the placeholder stands
    }

    json::object account = http_health(account_health_, limits_.health_s);
    json::array servers;
    for (std::size_t i = 0; i < list.size(); ++i)
        servers.emplace_back(records[i] ? std::move(*records[i]) : placeholder(list[i]));
    return {{"checked_at", core::local_time()}, {"account", std::move(account)}, {"servers", std::move(servers)}};
}

}  // namespace servers
