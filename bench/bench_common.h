// What the benchmark programs share: timing and memory of this process,
// child processes, one HTTP request, and wrk's report read back.
#pragma once

#include "platform/http_client.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

struct WrkFigures {
    std::string requests_per_s, latency_avg, latency_p99;
    long requests = 0, errors = 0;
    std::string error_kinds;        // wrk's words: "non-2xx N" and "connect N, read N, write N, timeout N"
    double cpu_us_per_request = 0;  // this process's (the service's) CPU time during the run, per request
};

double cpu_seconds();               // this process's user and system time
long status_kb(const char* field);  // a "VmRSS:"-like field of /proc/self/status, in kB
double percentile(std::vector<double> v, double p);
std::string read_all(const fs::path& f);
// Starts `args` (found on PATH) with standard output to `out` and standard error to /dev/null.
pid_t spawn(const std::vector<std::string>& args, const fs::path& out);

// Where the processes of a run sit: this process (the service), the peer's
// stand-in and the load generator on CPU pairs of their own ("a,b" for
// taskset), so that neither's work is counted as the service's waiting;
// all empty (no pinning) with BENCH_PIN=0 or fewer than 6 CPUs in the mask.
struct CpuPlan {
    std::string self, peer, load;
    static CpuPlan from_environment();
    void pin_self() const;  // this process and the threads it starts
    std::vector<std::string> on(const std::string& cpus, std::vector<std::string> args) const;  // via taskset
};
// One request, direct whatever the environment's proxies say.
platform::HttpReply fetch(const std::string& method, const std::string& url,
                          std::vector<std::pair<std::string, std::string>> headers = {},
                          std::optional<std::string> body = std::nullopt);
WrkFigures parse_wrk(const std::string& out);    // wrk --latency's report
double latency_ms(const std::string& wrk_text);  // "1.25ms", "300us", "2s"; 1e9 when empty

}  // namespace bench
