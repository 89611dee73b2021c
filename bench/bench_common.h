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
    double cpu_us_per_request = 0;  // this process's (the service's) CPU time during the run, per request
};

double cpu_seconds();               // this process's user and system time
long status_kb(const char* field);  // a "VmRSS:"-like field of /proc/self/status, in kB
double percentile(std::vector<double> v, double p);
std::string read_all(const fs::path& f);
// Starts `args` (found on PATH) with standard output to `out` and standard error to /dev/null.
pid_t spawn(const std::vector<std::string>& args, const fs::path& out);
// One request, direct whatever the environment's proxies say.
platform::HttpReply fetch(const std::string& method, const std::string& url,
                          std::vector<std::pair<std::string, std::string>> headers = {},
                          std::optional<std::string> body = std::nullopt);
WrkFigures parse_wrk(const std::string& out);    // wrk --latency's report
double latency_ms(const std::string& wrk_text);  // "1.25ms", "300us", "2s"; 1e9 when empty

}  // namespace bench
