// bench/jobs' program: image jobs through the whole service (the HTTP
// routes, the cloud lane, the runner, the gateway client, the image store and
// the history) against the gateway's stand-in in a process of its own
// (`tavrel-sandbox`), beside the same images fetched from the stand-in by a
// plain client, in one run.
//
//   jobs-bench BUILD_DIR JOBS POLL_MS
//
// 1. Load: JOBS jobs of 4 images, submitted together through POST
//    /api/generate with `cloud_concurrency` 8, against a stand-in whose jobs
//    are done at once, the gateway client polling every POLL_MS; meanwhile
//    `wrk` polls GET /api/job for the first job. Figures: each job's time in
//    its slot, the /api/job rate and latency as wrk reports them, error
//    answers, the service's CPU time per image and its peak resident memory.
//    The stand-in notes when it answered each submission and made each
//    "done" answer: the service's own time per job is the rest of its slot.
// 2. The plain client: the same images, 8 jobs of 4 at a time, each image
//    submitted and polled every POLL_MS until done, while wrk polls the idle
//    service as before; the service's job time is set beside its job time.
// 3. One job of 4 images with the default poll interval (3 s) against a
//    stand-in whose jobs take 2 s: POST /api/generate to "done", beside the
//    stand-in's own time for the same four images (polled every 10 ms).
#include "app/routes/routes.h"
#include "app/startup/service.h"
#include "bench_common.h"
#include "core/clock.h"
#include "core/json.h"
#include "platform/http_client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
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

constexpr int IMAGES_PER_JOB = 4;
constexpr int SLOTS = 8;
const std::string EMAIL = "demo@lumaro.example";
const std::string PASSWORD = "lumaro-demo";

double mean(const std::vector<double>& v) {
    return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// A gateway stand-in (with the account service it sits beside) in a process
// of its own, stopped on destruction.
struct Sandbox {
    Sandbox(const fs::path& build, const fs::path& dir, int job_ms, const CpuPlan& cpus) {
        static int started = 0;
        const fs::path port_file = dir / ("ports-" + std::to_string(++started));
        timings_file = dir / ("timings-" + std::to_string(started));
        pid = spawn(cpus.on(cpus.peer, {(build / "tavrel-sandbox").string(), "--job-ms", std::to_string(job_ms),
                                        "--port-file", port_file.string(), "--timings-file", timings_file.string()}),
                    "/dev/null");
        for (int i = 0; i < 400 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(25ms);
        std::string port = read_all(port_file);
        account_base = "http://127.0.0.1:" + port.substr(0, port.find('\n')) + "/api";
        gateway = account_base + "/predict/v1";
    }
    ~Sandbox() { stop(); }
    // Stops it; its job timings are then in `timings_file`, one JSON object a line.
    void stop() {
        if (pid == 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = 0;
    }
    pid_t pid = 0;
    fs::path timings_file;
    std::string account_base, gateway;
};

std::string log_in(const Sandbox& s) {
    json::object body{
        {"email", EMAIL},       {"password", PASSWORD}, {"device_id", "0b8f5c1e-2f4a-4c1d-9a7e-5d6c3b2a1f00"},
        {"app_version", "1.0"}, {"platform", "linux"},  {"arch", "x86_64"},
        {"hostname", "bench"}};
    auto r = fetch("POST", s.account_base + "/auth/login", {{"Content-Type", "application/json"}}, core::to_json(body));
    if (r.status != 200) throw std::runtime_error("login failed: " + r.body);
    return std::string(core::parse_json(r.body).at("access_token").as_string());
}

// One running service over a fresh root, with the session of a real login.
struct Workbench {
    Workbench(const fs::path& build, const fs::path& root, const Sandbox& sandbox, double poll_s) {
        fs::create_directories(root);
        fs::copy(build / "web", root / "web", fs::copy_options::recursive);
        fs::create_directories(root / "config");
        std::ofstream(root / "config/product.json") << R"({"cloud_concurrency": )" << SLOTS << "}";
        app::LoadOptions o;
        o.root = root;
        o.account_base = sandbox.account_base;
        o.codec_module = build / "libovrin-codec.so";
        o.gateway.poll_s = poll_s;
        service = std::make_unique<app::Service>(o);
        server = app::create_server(*service, 0);
        serving = std::thread([this] { server->serve_forever(); });
        origin = "http://127.0.0.1:" + std::to_string(server->port());
        std::string sid = service->sessions.new_session(log_in(sandbox), json::object{{"email", EMAIL}});
        cookie = "tvl_session=" + sid;
    }
    ~Workbench() {
        server->shutdown();
        serving.join();
        server.reset();
        service.reset();
    }

    platform::HttpReply get(const std::string& path) { return fetch("GET", origin + path, {{"Cookie", cookie}}); }
    // The new job's id; throws with the answer when there is none.
    std::string start(const std::string& prompt) {
        auto r = generate(prompt);
        if (r.status != 200)
            throw std::runtime_error("/api/generate answered " + std::to_string(r.status) + ": " + r.body);
        return std::string(core::parse_json(r.body).at("job_id").as_string());
    }
    platform::HttpReply generate(const std::string& prompt) {
        json::object body{
            {"prompt", prompt}, {"quality", "high"}, {"size", "1K"}, {"ratio", "1:1"}, {"count", IMAGES_PER_JOB}};
        return fetch("POST", origin + "/api/generate",
                     {{"Cookie", cookie}, {"Origin", origin}, {"Content-Type", "application/json"}},
                     core::to_json(body));
    }
    // The job's view once it has ended.
    json::object wait_done(const std::string& id, std::chrono::milliseconds every) {
        for (;;) {
            auto r = get("/api/job?id=" + id);
            if (r.status != 200) throw std::runtime_error("/api/job answered " + std::to_string(r.status));
            json::object job = core::parse_json(r.body).as_object();
            if (auto* f = job.if_contains("finished"); f && f->is_number()) return job;
            std::this_thread::sleep_for(every);
        }
    }

    std::unique_ptr<app::Service> service;
    std::unique_ptr<app::Server> server;
    std::thread serving;
    std::string origin, cookie;
};

// One image as a plain client gets it from the stand-in: submitted, then
// polled every `poll` until done.
void direct_image(const Sandbox& s, const std::string& token, const std::string& prompt,
                  std::chrono::microseconds poll) {
    json::object body{
        {"tier", "high"}, {"prompt", prompt}, {"size", "1K"}, {"ratio", "1:1"}, {"images", json::array{}}};
    std::vector<std::pair<std::string, std::string>> h{{"Authorization", "Bearer " + token},
                                                       {"Content-Type", "application/json"}};
    auto r = fetch("POST", s.gateway + "/images/generations", h, core::to_json(body));
    std::string id(core::parse_json(r.body).at("job_id").as_string());
    for (;;) {
        std::this_thread::sleep_for(poll);
        auto p = fetch("GET", s.gateway + "/images/jobs/" + id, h);
        if (core::parse_json(p.body).at("status") == "done") return;
    }
}

// Seconds for `jobs` jobs of 4 images each, `SLOTS` at a time; each job's time in `job_s`.
double direct_jobs(const Sandbox& s, const std::string& token, int jobs, std::chrono::microseconds poll,
                   std::vector<double>& job_s) {
    std::atomic<int> next{0};
    std::mutex lock;
    const double t0 = core::wall_now();
    std::vector<std::thread> workers;
    for (int w = 0; w < SLOTS; ++w)
        workers.emplace_back([&] {
            for (int j; (j = next++) < jobs;) {
                const double start = core::wall_now();
                std::vector<std::thread> images;
                for (int i = 0; i < IMAGES_PER_JOB; ++i)
                    images.emplace_back([&, i] {
                        direct_image(s, token, "bench job " + std::to_string(j) + " image " + std::to_string(i), poll);
                    });
                for (auto& t : images) t.join();
                std::lock_guard guard(lock);
                job_s.push_back(core::wall_now() - start);
            }
        });
    for (auto& t : workers) t.join();
    return core::wall_now() - t0;
}

// `wrk` polling one URL with the session's cookie until stop().
struct Wrk {
    Wrk(const fs::path& out, const std::string& cookie, const std::string& url, const CpuPlan& cpus)
        : out_(out),
          pid_(spawn(cpus.on(cpus.load, {"wrk", "-t2", "-c8", "-d120s", "--latency", "-H", "Cookie: " + cookie, url}),
                     out)) {}
    WrkFigures stop() {
        kill(pid_, SIGINT);  // wrk prints its figures on SIGINT
        waitpid(pid_, nullptr, 0);
        return parse_wrk(read_all(out_));
    }

private:
    fs::path out_;
    pid_t pid_;
};

int run(int argc, char** argv);

}  // namespace

// A failure ends the run through the destructors, so that no stand-in or wrk
// outlives it.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "jobs-bench: %s\n", e.what());
        return 1;
    }
}

namespace {

int run(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: jobs-bench BUILD_DIR JOBS POLL_MS\n");
        return 2;
    }
    const fs::path build = argv[1];
    const int jobs = std::stoi(argv[2]);
    const int poll_ms = std::stoi(argv[3]);
    const auto poll = std::chrono::milliseconds(poll_ms);
    platform::http_global_init();
    const CpuPlan cpus = CpuPlan::from_environment();
    cpus.pin_self();
    if (!cpus.self.empty())
        std::printf("CPUs: the service on %s, the stand-in on %s, wrk on %s (BENCH_PIN=0: no pinning)\n",
                    cpus.self.c_str(), cpus.peer.c_str(), cpus.load.c_str());
    char tmpl[] = "/tmp/jobs-bench-XXXXXX";
    const fs::path tmp = mkdtemp(tmpl);

    // 1. The load through the service.
    std::vector<double> service_job_s, own_ms;
    double service_total_s = 0, cpu_per_image_ms = 0;
    long rss_before_kb = 0, hwm_kb = 0;
    int errors = 0, images_made = 0;
    WrkFigures wrk, idle_wrk;
    std::vector<double> direct_job_s;
    double direct_total_s = 0;
    {
        Sandbox at_once(build, tmp, 0, cpus);
        Workbench wb(build, tmp / "load", at_once, poll_ms / 1000.0);
        // A first job, not counted, loads the codec module and libvips.
        wb.wait_done(wb.start("warm-up"), 10ms);
        rss_before_kb = status_kb("VmRSS:");

        const double cpu0 = cpu_seconds(), t0 = core::wall_now();
        std::vector<std::string> ids, prompts;
        for (int j = 0; j < jobs; ++j) {
            auto r = wb.generate("bench job " + std::to_string(j));
            if (r.status != 200) {
                ++errors;
                continue;
            }
            ids.emplace_back(core::parse_json(r.body).at("job_id").as_string());
            prompts.push_back("bench job " + std::to_string(j));
        }
        const std::string polled = wb.origin + "/api/job?id=" + ids.front();
        Wrk poller(tmp / "wrk-load.txt", wb.cookie, polled, cpus);
        std::vector<std::pair<double, double>> slots;  // started, finished
        for (const auto& id : ids) {
            json::object job = wb.wait_done(id, 20ms);
            if (job.at("status") != "done") ++errors;
            images_made += static_cast<int>(job.at("results").as_array().size());
            slots.emplace_back(job.at("started").to_number<double>(), job.at("finished").to_number<double>());
            service_job_s.push_back(slots.back().second - slots.back().first);
        }
        service_total_s = core::wall_now() - t0;
        wrk = poller.stop();
        cpu_per_image_ms = (cpu_seconds() - cpu0) * 1000 / std::max(1, images_made);
        hwm_kb = status_kb("VmHWM:");

        // The service's own part of each job: from taking its slot to the
        // first submission the stand-in saw, and from the last "done" answer
        // the stand-in made to the job's end (images written and tagged, the
        // history line). The rest is the stand-in's and the poll interval's.
        at_once.stop();
        std::map<std::string, std::pair<double, double>> seen;  // prompt -> first submitted, last done
        std::ifstream lines(at_once.timings_file);
        for (std::string line; std::getline(lines, line);) {
            json::object t = core::parse_json(line).as_object();
            auto [it, fresh] = seen.try_emplace(std::string(t.at("prompt").as_string()), 1e300, 0.0);
            it->second.first = std::min(it->second.first, t.at("submitted").to_number<double>());
            it->second.second = std::max(it->second.second, t.at("done").to_number<double>());
        }
        for (std::size_t j = 0; j < ids.size(); ++j) {
            auto it = seen.find(prompts[j]);
            if (it == seen.end() || it->second.second == 0) continue;
            own_ms.push_back(((it->second.first - slots[j].first) + (slots[j].second - it->second.second)) * 1000);
        }

        // 2. The plain client against a stand-in of its own, while wrk polls
        // the same job of the (now idle) service as during the load, so that
        // both runs share the machine with the same poller.
        Sandbox fresh(build, tmp, 0, cpus);
        std::string token = log_in(fresh);
        std::vector<double> warm;
        direct_jobs(fresh, token, 1, poll, warm);
        Wrk idle_poller(tmp / "wrk-idle.txt", wb.cookie, polled, cpus);
        direct_total_s = direct_jobs(fresh, token, jobs, poll, direct_job_s);
        idle_wrk = idle_poller.stop();
    }

    // 3. One job with the default poll interval.
    double one_job_s = 0, own_s = 0;
    {
        Sandbox slow(build, tmp, 2000, cpus);
        {
            Workbench wb(build, tmp / "one", slow, 3.0);
            const double t0 = core::wall_now();
            json::object job = wb.wait_done(wb.start("one job of four"), 10ms);
            one_job_s = core::wall_now() - t0;
            if (job.at("status") != "done") ++errors;
        }
        std::vector<double> own;
        direct_jobs(slow, log_in(slow), 1, 10ms, own);
        own_s = own.front();
    }
    fs::remove_all(tmp);

    const double overhead_ms = mean(own_ms);
    std::printf("%d jobs of %d images (1024 x 1024), %d cloud slots, stand-in done at once, poll every %d ms\n", jobs,
                IMAGES_PER_JOB, SLOTS, poll_ms);
    std::printf("%-44s %10s %10s %10s\n", "per job (4 images in parallel)", "mean", "p50", "p99");
    auto row = [](const char* label, const std::vector<double>& v) {
        std::printf("%-44s %7.1f ms %7.1f ms %7.1f ms\n", label, mean(v) * 1000, percentile(v, 0.5) * 1000,
                    percentile(v, 0.99) * 1000);
    };
    row("plain client: submit and poll", direct_job_s);
    row("service: job's time in its slot", service_job_s);
    std::printf("%-44s %7.1f s  (plain client %.1f s)\n", "all jobs, first POST to last done", service_total_s,
                direct_total_s);
    std::printf("%-44s %7.2f ms  (p50 %.2f, p99 %.2f, %zu jobs)\n", "service's own time per job (slot to first",
                overhead_ms, percentile(own_ms, 0.5), percentile(own_ms, 0.99), own_ms.size());
    std::printf("%-44s\n", "  submission, last done answer to the end)");
    std::printf("%-44s %7.2f ms\n", "service over the plain client, per job",
                (mean(service_job_s) - mean(direct_job_s)) * 1000);
    std::printf("%-44s %7.2f ms\n", "service CPU time per image (wrk's included)", cpu_per_image_ms);
    std::printf("%-44s %7d of %d\n", "images made", images_made, jobs * IMAGES_PER_JOB);
    std::printf("GET /api/job under wrk -t2 -c8: %s requests/s, latency avg %s, p99 %s, %ld requests, %ld errors%s%s\n",
                wrk.requests_per_s.c_str(), wrk.latency_avg.c_str(), wrk.latency_p99.c_str(), wrk.requests, wrk.errors,
                wrk.error_kinds.empty() ? "" : ": ", wrk.error_kinds.c_str());
    std::printf("GET /api/job, no job running (during the plain client): %s requests/s, latency avg %s, p99 %s\n",
                idle_wrk.requests_per_s.c_str(), idle_wrk.latency_avg.c_str(), idle_wrk.latency_p99.c_str());
    std::printf("peak resident memory (VmHWM) %.1f MB; resident after the warm-up job %.1f MB\n", hwm_kb / 1024.0,
                rss_before_kb / 1024.0);
    std::printf("one job of 4 images, poll every 3 s, stand-in 2 s: POST to done %.2f s; stand-in's own time %.2f s\n",
                one_job_s, own_s);
    const bool overhead_ok = overhead_ms < 5;
    const bool p99_ok = !wrk.latency_p99.empty() && latency_ms(wrk.latency_p99) < 5;
    const bool errors_ok =
        errors == 0 && wrk.errors == 0 && idle_wrk.errors == 0 && images_made == jobs * IMAGES_PER_JOB;
    const bool one_ok = one_job_s <= own_s + 3.0;
    std::printf(
        "goals: overhead under 5 ms per image: %s; /api/job p99 under 5 ms: %s; no error answers: %s; one job at "
        "most one poll interval over the stand-in: %s\n",
        overhead_ok ? "met" : "MISSED", p99_ok ? "met" : "MISSED", errors_ok ? "met" : "MISSED",
        one_ok ? "met" : "MISSED");
    std::printf("ratio service/plain client, mean job time: %.3f\n", mean(service_job_s) / mean(direct_job_s));
    return 0;
}

}  // namespace
