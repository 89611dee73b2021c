// bench/load's program: the service under load, one part per run, each in a
// process of its own so that its memory figures are its own. The service runs
// in this process over a fresh root and answers over real sockets; outside
// services are the stand-ins of `tavrel-sandbox` in a process of their own.
//
//   load-bench BUILD_DIR idle IDLE BUSY SECONDS
//   load-bench BUILD_DIR jobs JOBS SECONDS
//   load-bench BUILD_DIR history LINES SECONDS
//
// idle:    IDLE keep-alive connections, each answered once and then held
//          idle, while `wrk -cBUSY` asks GET /api/product; meanwhile a fresh
//          connection every 20 ms times its request's first answer byte.
//          Figures: memory per idle connection (VmRSS and Pss deltas), the
//          fresh connections' times, wrk's, and whether every idle connection
//          still answers afterwards.
// jobs:    JOBS jobs posted at once, half to the cloud lane (the gateway's
//          stand-in keeps its jobs running for ten minutes, so the slots stay
//          taken) and half to the local lane (ComfyUI stand-ins with the same
//          render time); then wrk on GET /api/jobs and on GET /api/job for the
//          job last in the local lane. Figures: latency, memory, threads.
// history: a history file of LINES lines in append_history's layout, beside
//          one of 1,000 lines; wrk on GET /api/history on each.
#include "app/routes/routes.h"
#include "app/startup/service.h"
#include "app/store/history.h"
#include "bench_common.h"
#include "core/clock.h"
#include "core/json.h"
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace bench;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr int CLOUD_SLOTS = 8;
const std::string EMAIL = "demo@lumaro.example";
const std::string PASSWORD = "lumaro-demo";

long pss_kb() {
    std::ifstream in("/proc/self/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
    return 0;
}

// The account service with the gateway's stand-in, and the two ComfyUI
// stand-ins, in one process of their own; stopped on destruction.
struct Sandbox {
    Sandbox(const fs::path& build, const fs::path& dir, int job_ms) {
        const fs::path port_file = dir / "ports.json";
        comfy_dir = dir / "tamselimage";
        pid = spawn({(build / "tavrel-sandbox").string(), "--job-ms", std::to_string(job_ms), "--comfy-dir",
                     comfy_dir.string(), "--render-ms", std::to_string(job_ms), "--port-file", port_file.string()},
                    "/dev/null");
        for (int i = 0; i < 400 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(25ms);
        json::object ports = core::parse_json(read_all(port_file)).as_object();
        auto url = [&](const char* name) {
            return "http://127.0.0.1:" + std::to_string(ports.at(name).to_number<int>());
        };
        account_base = url("account") + "/api";
        qwen = url("qwen");
        tamsel = url("tamsel");
    }
    ~Sandbox() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    pid_t pid = 0;
    fs::path comfy_dir;
    std::string account_base, qwen, tamsel;
};

std::string log_in(const std::string& account_base) {
    json::object body{
        {"email", EMAIL},       {"password", PASSWORD}, {"device_id", "0b8f5c1e-2f4a-4c1d-9a7e-5d6c3b2a1f00"},
        {"app_version", "1.0"}, {"platform", "linux"},  {"arch", "x86_64"},
        {"hostname", "bench"}};
    auto r = fetch("POST", account_base + "/auth/login", {{"Content-Type", "application/json"}}, core::to_json(body));
    if (r.status != 200) throw std::runtime_error("login failed: " + r.body);
    return std::string(core::parse_json(r.body).at("access_token").as_string());
}

// One running service over `root`, with a session: a real login when there
// is a sandbox, else a session the service holds without asking anyone.
struct Workbench {
    Workbench(const fs::path& build, const fs::path& root, const Sandbox* sandbox) {
        fs::create_directories(root / "config");
        if (!fs::exists(root / "web")) fs::copy(build / "web", root / "web", fs::copy_options::recursive);
        std::ofstream(root / "config/product.json") << R"({"cloud_concurrency": )" << CLOUD_SLOTS << "}";
        if (sandbox)
            std::ofstream(root / "config/local_model.json")
                << core::to_json(json::object{{"engine", "qwen"},
                                              {"tamselimage_root", sandbox->comfy_dir.string()},
                                              {"qwen_url", sandbox->qwen},
                                              {"tamsel_url", sandbox->tamsel}});
        app::LoadOptions o;
        o.root = root;
        o.account_base = sandbox ? sandbox->account_base : "http://127.0.0.1:9/api";
        o.codec_module = build / "libovrin-codec.so";
        service = std::make_unique<app::Service>(o);
        server = app::create_server(*service, 0);
        serving = std::thread([this] { server->serve_forever(); });
        port = server->port();
        origin = "http://127.0.0.1:" + std::to_string(port);
        const std::string token = sandbox ? log_in(sandbox->account_base) : "bench-token";
        cookie = "tvl_session=" + service->sessions.new_session(token, json::object{{"email", EMAIL}});
    }
    ~Workbench() {
        server->shutdown();
        serving.join();
        server.reset();
        service.reset();
    }
    platform::HttpReply get(const std::string& path) { return fetch("GET", origin + path, {{"Cookie", cookie}}); }
    platform::HttpReply post(const std::string& path, const json::object& body) {
        return fetch("POST", origin + path,
                     {{"Cookie", cookie}, {"Origin", origin}, {"Content-Type", "application/json"}},
                     core::to_json(body));
    }

    std::unique_ptr<app::Service> service;
    std::unique_ptr<app::Server> server;
    std::thread serving;
    int port = 0;
    std::string origin, cookie;
};

// `wrk` on one URL for `seconds`, started now; wait() for its figures.
struct Wrk {
    Wrk(const fs::path& out, int connections, int seconds, const std::string& cookie, const std::string& url)
        : out_(out),
          pid_(spawn({"wrk", "-t2", "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s",
                      "--latency", "-H", "Cookie: " + cookie, url},
                     out)),
          cpu0_(cpu_seconds()) {}
    ~Wrk() {
        if (pid_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    WrkFigures wait() {
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
        WrkFigures f = parse_wrk(read_all(out_));
        if (f.requests > 0) f.cpu_us_per_request = (cpu_seconds() - cpu0_) * 1e6 / static_cast<double>(f.requests);
        return f;
    }
    bool running() const { return pid_ && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    fs::path out_;
    pid_t pid_;
    double cpu0_;
};

void print_wrk(const char* label, const WrkFigures& w) {
    std::printf("%-40s %10s req/s  avg %8s  p99 %8s  CPU/req %6.1f us  %ld requests, %ld errors\n", label,
                w.requests_per_s.c_str(), w.latency_avg.c_str(), w.latency_p99.c_str(), w.cpu_us_per_request,
                w.requests, w.errors);
}

// A raw client connection to the service on 127.0.0.1.
int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int err = errno;
        ::close(fd);
        throw std::runtime_error(std::string("connect: ") + std::strerror(err));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool send_all(int fd, const std::string& s) {
    for (std::size_t done = 0; done < s.size();) {
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one whole answer (head and Content-Length bytes) within 5 s; its status, or 0.
// `first_byte` gets the time its first byte arrived.
int read_answer(int fd, double* first_byte = nullptr) {
    std::string in;
    char buf[16384];
    std::size_t head_end = std::string::npos, want = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return 0;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return 0;
        if (in.empty() && first_byte) *first_byte = core::wall_now();
        in.append(buf, static_cast<std::size_t>(n));
        if (head_end == std::string::npos) {
            head_end = in.find("\r\n\r\n");
            if (head_end == std::string::npos) continue;
            std::smatch m;
            std::string head = in.substr(0, head_end);
            if (std::regex_search(head, m, std::regex(R"(Content-Length:\s*(\d+))", std::regex::icase)))
                want = std::stoul(m[1]);
        }
        if (in.size() >= head_end + 4 + want) return std::atoi(in.c_str() + 9);
    }
}

std::string get_request(int port, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

const char* goal(bool met) {
    return met ? "met" : "MISSED";
}

// ---- idle connections beside busy ones

int idle_part(const fs::path& build, const fs::path& tmp, int idle, int busy, int seconds) {
    Workbench wb(build, tmp / "root", nullptr);
    const std::string request = get_request(wb.port, "/api/product");
    for (int i = 0; i < 20; ++i) {  // the route, the allocator and the first threads warmed up
        int fd = connect_to(wb.port);
        send_all(fd, request);
        read_answer(fd);
        ::close(fd);
    }
    std::this_thread::sleep_for(1s);
    const long rss0 = status_kb("VmRSS:"), pss0 = pss_kb(), threads0 = status_kb("Threads:");

    std::vector<int> held;
    int open_failures = 0;
    for (int i = 0; i < idle; ++i) {
        try {
            int fd = connect_to(wb.port);
            if (!send_all(fd, request) || read_answer(fd) != 200) ++open_failures;
            held.push_back(fd);
        } catch (const std::exception& e) {
            ++open_failures;
            if (open_failures == 1) std::fprintf(stderr, "load-bench: %s\n", e.what());
        }
    }
    std::this_thread::sleep_for(1s);
    const long rss1 = status_kb("VmRSS:"), pss1 = pss_kb(), threads1 = status_kb("Threads:");

    // The busy clients, and meanwhile a fresh client every 20 ms.
    Wrk load(tmp / "wrk-idle.txt", busy, seconds, wb.cookie, wb.origin + "/api/product");
    std::this_thread::sleep_for(500ms);  // wrk's connections are up
    std::vector<double> fresh_ms;
    int fresh_failures = 0;
    while (load.running()) {
        const double t0 = core::wall_now();
        double first = 0;
        try {
            int fd = connect_to(wb.port);
            if (!send_all(fd, request) || read_answer(fd, &first) != 200) ++fresh_failures;
            else fresh_ms.push_back((first - t0) * 1000);
            ::close(fd);
        } catch (const std::exception&) {
            ++fresh_failures;
        }
        std::this_thread::sleep_for(20ms);
    }
    const WrkFigures w = load.wait();

    // Every idle connection still answers its next request.
    int idle_failures = 0;
    for (int fd : held)
        if (!send_all(fd, request) || read_answer(fd) != 200) ++idle_failures;
    for (int fd : held) ::close(fd);

    const int n = static_cast<int>(held.size());
    std::printf("%d idle keep-alive connections (each answered once, then held), wrk -t2 -c%d on /api/product, %d s\n",
                idle, busy, seconds);
    std::printf("%-40s %8.1f MB -> %8.1f MB   per idle connection %6.1f KB\n", "resident (VmRSS)", rss0 / 1024.0,
                rss1 / 1024.0, n ? static_cast<double>(rss1 - rss0) / n : 0.0);
    std::printf("%-40s %8.1f MB -> %8.1f MB   per idle connection %6.1f KB\n", "proportional share (Pss)",
                pss0 / 1024.0, pss1 / 1024.0, n ? static_cast<double>(pss1 - pss0) / n : 0.0);
    std::printf("%-40s %8ld    -> %8ld\n", "threads of the process", threads0, threads1);
    print_wrk("busy: GET /api/product", w);
    std::printf("%-40s %zu, p50 %.2f ms, p99 %.2f ms, max %.2f ms, %d failed\n",
                "fresh connections: connect to first byte", fresh_ms.size(), percentile(fresh_ms, 0.5),
                percentile(fresh_ms, 0.99), percentile(fresh_ms, 1.0), fresh_failures);
    std::printf("%-40s %d of %d failed to open, %d failed to answer afterwards\n", "idle connections", open_failures,
                idle, idle_failures);
    const bool no_failure =
        open_failures == 0 && idle_failures == 0 && fresh_failures == 0 && w.errors == 0 && w.requests > 0 && n == idle;
    const bool fresh_ok = !fresh_ms.empty() && percentile(fresh_ms, 1.0) < 10;
    std::printf("goals: no failure: %s; every fresh connection answered within 10 ms: %s\n", goal(no_failure),
                goal(fresh_ok));
    return 0;
}

// ---- a thousand jobs waiting in both lanes

int jobs_part(const fs::path& build, const fs::path& tmp, int jobs, int seconds) {
    // The stand-ins' jobs take ten minutes: the slots stay taken and the rest wait.
    auto sandbox = std::make_unique<Sandbox>(build, tmp, 600'000);
    auto wb = std::make_unique<Workbench>(build, tmp / "root", sandbox.get());
    std::this_thread::sleep_for(500ms);
    const long rss0 = status_kb("VmRSS:"), threads0 = status_kb("Threads:");

    std::vector<std::string> cloud, local;
    int errors = 0;
    for (int j = 0; j < jobs; ++j) {
        const bool to_local = j % 2 == 1;
        auto r = wb->post("/api/generate", json::object{{"prompt", "排队测试 " + std::to_string(j)},
                                                        {"quality", to_local ? "local" : "high"},
                                                        {"size", "1K"},
                                                        {"ratio", "1:1"},
                                                        {"count", 1}});
        if (r.status != 200) {
            if (++errors == 1)
                std::fprintf(stderr, "load-bench: /api/generate %ld: %s\n", static_cast<long>(r.status),
                             r.body.c_str());
            continue;
        }
        (to_local ? local : cloud).emplace_back(core::parse_json(r.body).at("job_id").as_string());
    }
    if (local.empty() || cloud.empty()) throw std::runtime_error("no job was taken in one of the lanes");

    // Every job but those in a slot is waiting once the last of each lane has its place.
    auto place = [&](const std::string& id) {
        auto r = wb->get("/api/job?id=" + id);
        json::object v = core::parse_json(r.body).as_object();
        const json::value* q = v.if_contains("queue_pos");
        return q && q->is_number() ? q->to_number<int>() : 0;
    };
    int last_local = 0, last_cloud = 0;
    for (int i = 0; i < 200 && (last_local == 0 || last_cloud == 0); ++i) {
        std::this_thread::sleep_for(50ms);
        last_local = place(local.back());
        last_cloud = place(cloud.back());
    }
    std::this_thread::sleep_for(1s);
    const long rss1 = status_kb("VmRSS:"), threads1 = status_kb("Threads:");

    WrkFigures list, one;
    {
        Wrk w(tmp / "wrk-jobs.txt", 8, seconds, wb->cookie, wb->origin + "/api/jobs");
        list = w.wait();
    }
    {
        Wrk w(tmp / "wrk-job.txt", 8, seconds, wb->cookie, wb->origin + "/api/job?id=" + local.back());
        one = w.wait();
    }
    const long hwm = status_kb("VmHWM:");

    std::printf("%d jobs posted at once: %zu to the cloud lane (%d slots), %zu to the local lane (1 slot);\n", jobs,
                cloud.size(), CLOUD_SLOTS, local.size());
    std::printf("the stand-ins' jobs take ten minutes, so all but the slots' jobs wait; %d refused\n", errors);
    std::printf("%-40s cloud %d, local %d\n", "place of each lane's last job", last_cloud, last_local);
    std::printf("%-40s %8.1f MB -> %8.1f MB   per job %6.1f KB; peak (VmHWM) %.1f MB\n", "resident (VmRSS)",
                rss0 / 1024.0, rss1 / 1024.0, static_cast<double>(rss1 - rss0) / jobs, hwm / 1024.0);
    std::printf("%-40s %8ld    -> %8ld\n", "threads of the process", threads0, threads1);
    print_wrk("GET /api/jobs (wrk -t2 -c8)", list);
    print_wrk("GET /api/job, last local job", one);
    const bool queued = errors == 0 && last_local == static_cast<int>(local.size()) - 1 &&
                        last_cloud == static_cast<int>(cloud.size()) - CLOUD_SLOTS;
    std::printf(
        "goals: every job queued in its place: %s; /api/jobs p99 under 5 ms: %s; /api/job p99 under 5 ms: %s; "
        "no error answers: %s\n",
        goal(queued), goal(latency_ms(list.latency_p99) < 5), goal(latency_ms(one.latency_p99) < 5),
        goal(list.errors == 0 && one.errors == 0 && list.requests > 0 && one.requests > 0));
    std::fflush(stdout);
    // The jobs in the slots would finish their ten-minute images before the
    // service could go: the stand-ins are stopped and the process ends here.
    sandbox.reset();
    fs::remove_all(tmp);
    std::_Exit(0);
}

// ---- a long history

// `lines` lines in append_history's own layout, each with its own job id and prompt.
void write_history(const fs::path& file, long lines) {
    const fs::path sample = file.parent_path() / "sample.jsonl";
    app::History(sample).append_history(json::object{
        {"time", "2026-12-19 01:00:00"},
        {"job", "JOBID"},
        {"mode", "t2i"},
        {"quality", "high"},
        {"prompt",
         "一只在雨后的青石板街上慢慢走过的橘猫，暖色灯笼映在水洼里，电影感构图，细腻的毛发质感，第 PROMPTNO 张"},
        {"size", "1K"},
        {"ratio", "1:1"},
        {"refs", json::array{}},
        {"results",
         json::array{json::object{{"id", "JOBID_0.png"}, {"url", "/files/JOBID_0.png"}, {"w", 1024}, {"h", 1024}},
                     json::object{{"id", "JOBID_1.png"}, {"url", "/files/JOBID_1.png"}, {"w", 1024}, {"h", 1024}}}},
    });
    const std::string pattern = read_all(sample);
    fs::remove(sample);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (long i = 0; i < lines; ++i) {
        char id[24];
        std::snprintf(id, sizeof id, "%012lx", i);
        std::string line = pattern;
        line.replace(line.find("PROMPTNO"), 8, std::to_string(i));
        for (auto at = line.find("JOBID"); at != std::string::npos; at = line.find("JOBID", at))
            line.replace(at, 5, id);
        out << line;
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

int history_part(const fs::path& build, const fs::path& tmp, long lines, int seconds) {
    struct Side {
        long lines;
        WrkFigures wrk;
        std::uintmax_t bytes = 0;
        std::size_t items = 0;
    };
    std::vector<Side> sides{{1000, {}}, {lines, {}}};
    for (auto& s : sides) {
        const fs::path root = tmp / ("root-" + std::to_string(s.lines));
        fs::create_directories(root / "data");
        write_history(root / "data/history.jsonl", s.lines);
        s.bytes = fs::file_size(root / "data/history.jsonl");
        Workbench wb(build, root, nullptr);
        auto r = wb.get("/api/history");
        if (r.status != 200) throw std::runtime_error("/api/history answered " + std::to_string(r.status));
        s.items = core::parse_json(r.body).at("items").as_array().size();
        Wrk w(tmp / "wrk-history.txt", 8, seconds, wb.cookie, wb.origin + "/api/history");
        s.wrk = w.wait();
    }
    for (const auto& s : sides) {
        char label[64];
        std::snprintf(label, sizeof label, "%ld lines (%.0f MB), %zu items", s.lines, s.bytes / 1e6, s.items);
        print_wrk(label, s.wrk);
    }
    const Side& big = sides.back();
    std::printf("goals: /api/history p99 under 5 ms at %ld lines: %s; 60 items: %s; no error answers: %s\n", lines,
                goal(latency_ms(big.wrk.latency_p99) < 5), goal(big.items == 60 && sides.front().items == 60),
                goal(sides[0].wrk.errors == 0 && big.wrk.errors == 0));
    std::printf("ratio p99 %ld lines / 1000 lines: %.2f\n", lines,
                latency_ms(big.wrk.latency_p99) / latency_ms(sides.front().wrk.latency_p99));
    return 0;
}

int run(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(
            stderr, "usage: load-bench BUILD_DIR idle IDLE BUSY SECONDS | jobs JOBS SECONDS | history LINES SECONDS\n");
        return 2;
    }
    const fs::path build = argv[1];
    const std::string part = argv[2];
    platform::http_global_init();
    char tmpl[] = "/tmp/load-bench-XXXXXX";
    const fs::path tmp = mkdtemp(tmpl);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } cleanup{tmp};
    if (part == "idle" && argc == 6)
        return idle_part(build, tmp, std::stoi(argv[3]), std::stoi(argv[4]), std::stoi(argv[5]));
    if (part == "jobs" && argc == 5) return jobs_part(build, tmp, std::stoi(argv[3]), std::stoi(argv[4]));
    if (part == "history" && argc == 5) return history_part(build, tmp, std::stol(argv[3]), std::stoi(argv[4]));
    std::fprintf(stderr, "load-bench: unknown part or wrong arguments\n");
    return 2;
}

}  // namespace

// A failure ends the run through the destructors, so that no stand-in or wrk outlives it.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "load-bench: %s\n", e.what());
        return 1;
    }
}
