// Server inspection: a read-only picture of every configured server (the
// status script run over SSH, or the server's HTTP health URL) and of the
// account service's health.
//
// Threads: probe_all runs on the caller's thread and starts one detached
// thread per server. A probe thread owns copies of everything it reads and
// shares only its result slot with the caller, so a probe that outlives the
// caller's wait (or the inspector itself) touches nothing of theirs; its
// record is dropped. A probe the caller stops waiting for is told to stop
// and cuts its SSH connection off at once, so none runs on for long after
// its answer is out. Several inspections may run at once.
#pragma once

#include "servers/server_list.h"

#include <boost/json/object.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace servers {

// Time limits of one inspection, in seconds; tests and the benchmark shorten them.
struct InspectionLimits {
    double connect_s = 15;       // SSH connect (probe_server's `timeout`)
    double script_extra_s = 10;  // the script may run connect_s + this
    double wait_extra_s = 20;    // probe_all waits for each thread at most connect_s + this
    double health_s = 10;        // every HTTP health call
};

// What the status script printed, read line by line.
struct StatusOutput {
    boost::json::object facts;         // key -> value; a later line replaces an earlier one
    boost::json::object services;      // unit name -> state ("unknown" when empty)
    bool ok = false;                   // a non-empty `hostname` fact
    std::optional<std::string> error;  // when not ok: the error output, or "状态命令无输出", at most 200 characters
};

// Reads the script's standard output `out`; `err` (its error output) only
// words the failure. Never throws on any input.
StatusOutput parse_status_output(std::string_view out, std::string_view err);

class ServerInspector {
public:
    ServerInspector(const ServerList& servers, std::string account_health, InspectionLimits limits = {});

    // Every server of the list probed in parallel, then the account service's
    // health: {"checked_at", "account", "servers"}. Never throws.
    boost::json::object probe_all(const boost::json::object& cfg) const;

    // One server: its health URL when it has one, then the status script over
    // SSH when `ssh`. Never throws; the SSH connection is always closed.
    boost::json::object probe_server(const ServerRecord& s, const boost::json::object& cfg) const;

    const std::string& account_health() const { return account_health_; }  // ACCOUNT_HEALTH
    const InspectionLimits& limits() const { return limits_; }

    // Probe threads of this inspector still running, those whose result came
    // too late included.
    std::size_t probes_in_flight() const { return in_flight_->load(); }

private:
    boost::json::object inspect(const boost::json::object& cfg) const;  // probe_all, which may throw

    const ServerList& servers_;
    const std::string account_health_;
    const InspectionLimits limits_;
    // Shared with the probe threads, which may outlive the inspector.
    const std::shared_ptr<std::atomic<std::size_t>> in_flight_;
};

// GET `url` (User-Agent "OvrinStudio/1.0", redirects followed, `timeout_s`
// to connect and for each read): {"ok", "status", "latency_ms", "body"} for a
// 2xx answer, {"ok": false, "status": 0, "latency_ms", "error"} for anything
// else. Never throws.
boost::json::object http_health(const std::string& url, double timeout_s = 10);

// The status script for `s`: hostname, uptime, load, memory, disk, processor
// count and kernel, then the resolved `release` path and the state of each of
// `services`, those two written in as single-quoted shell words.
std::string status_cmd(const ServerRecord& s);

// `word` as one single-quoted shell word ("it's" -> 'it'\''s').
std::string shell_quote(std::string_view word);

}  // namespace servers
