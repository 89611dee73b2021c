/*
 * Measures this process through the kernel's own counters and runs the other processes of a
 * benchmark beside it. A run takes its CPU plan first, pins itself, then passes each child's
 * command line through the plan to spawn, whose output file is read back whole and, for wrk,
 * parsed into figures. An empty CPU list switches pinning off at each step, so callers need no
 * case of their own for it.
 */
#include "bench_common.h"

#include <sched.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace bench {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// The field is matched as a prefix, so it should carry its colon; stol then skips the padding and
// stops before the unit. A field that is not found gives 0.
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return 0;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // The index is p times the count, cut to a whole number: 200 values at 0.99 give index 198.
    // The min keeps p = 1 on the last value.
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string read_all(const fs::path& f) {
    std::ifstream in(f);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

CpuPlan CpuPlan::from_environment() {
    CpuPlan plan;
    const char* pin = std::getenv("BENCH_PIN");
    if (pin && std::string(pin) == "0") return plan;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return plan;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mask)) cpus.push_back(c);
    // Three pairs need six CPUs: a mask of 0 to 7 gives "0,1", "2,3" and "4,5". The mask is this
    // process's current one, so the plan must be made before pin_self narrows it to two.
    if (cpus.size() < 6) return plan;
    auto pair = [&](std::size_t i) { return std::to_string(cpus[i]) + "," + std::to_string(cpus[i + 1]); };
    plan.self = pair(0);
    plan.peer = pair(2);
    plan.load = pair(4);
    return plan;
}

void CpuPlan::pin_self() const {
    if (self.empty()) return;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (std::size_t at = 0; at < self.size();) {
        const std::size_t comma = self.find(',', at);
        CPU_SET(std::stoi(self.substr(at, comma - at)), &mask);
        at = comma == std::string::npos ? self.size() : comma + 1;
    }
    sched_setaffinity(0, sizeof mask, &mask);
}

std::vector<std::string> CpuPlan::on(const std::string& cpus, std::vector<std::string> args) const {
    if (cpus.empty()) return args;
    // taskset replaces itself with the command, so the pid that spawn returns still takes the
    // signals meant for the program.
    args.insert(args.begin(), {"taskset", "-c", cpus});
    return args;
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& out) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // The pointers borrow from args, and posix_spawnp finds the end of the list by this null.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

platform::HttpReply fetch(const std::string& method, const std::string& url,
                          std::vector<std::pair<std::string, std::string>> headers, std::optional<std::string> body) {
    platform::HttpCall c;
    c.method = method;
    c.url = url;
    c.headers = std::move(headers);
    c.body = std::move(body);
    c.proxy = "";
    c.deadline = platform::deadline_after(120);
    c.max_body_bytes = 256u << 20;
    return platform::http_fetch(c);
}

WrkFigures parse_wrk(const std::string& out) {
    WrkFigures f;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.requests_per_s = m[1];
    // The "Latency Distribution" heading has no digit after the word, so only the thread
    // statistics line matches, and its first number is the average.
    if (std::regex_search(out, m, std::regex(R"(Latency\s+([0-9.]+\w+))"))) f.latency_avg = m[1];
    if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+\w+))"))) f.latency_p99 = m[1];
    if (std::regex_search(out, m, std::regex(R"((\d+) requests in)"))) f.requests = std::stol(m[1]);
    if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) {
        f.errors += std::stol(m[1]);
        f.error_kinds = "non-2xx " + std::string(m[1]);
    }
    if (std::regex_search(out, m,
                          std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
        for (int i = 1; i <= 4; ++i) f.errors += std::stol(m[i]);
        // Both kinds add up: 3 non-2xx answers with 2 read errors and 1 timeout give 6 errors.
        f.error_kinds += (f.error_kinds.empty() ? "" : "; ") + std::string(m[0]);
    }
    return f;
}

double latency_ms(const std::string& wrk_text) {
    if (wrk_text.empty()) return 1e9;
    double v = std::stod(wrk_text);
    if (wrk_text.ends_with("us")) return v / 1000;
    if (wrk_text.ends_with("ms")) return v;
    return v * 1000;  // "s"
}

}  // namespace bench
