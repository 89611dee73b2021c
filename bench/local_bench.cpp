// bench/local's program: local images made one after another through the
// service's own channel routing, against ComfyUI stand-ins that run in a
// process of their own (`tavrel-sandbox --comfy-dir`) with a fixed render
// time, so that this process's CPU time is the service's alone.
//
//   local-bench BUILD_DIR IMAGES RENDER_MS
//
// For each image: the stand-in's own time (from its history's
// execution_start to execution_success), the service's time from the start
// of image_call to the tagged PNG in data/outputs, and the service's CPU time
// over the same span. One image first, not counted, loads the codec module.
#include "app/startup/service.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/json.h"
#include "platform/http_client.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Takes its vector by value because it sorts it, which leaves the caller's per-image order intact.
// An even count averages the two middle values: 10, 20, 30, 40 gives (20 + 30) / 2 = 25. An empty
// vector gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double mean(const std::vector<double>& v) {
    return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// A file that cannot be opened reads as empty text, with no error raised here.
std::string read_all(const fs::path& f) {
    std::ifstream in(f);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stand-in's own time of every finished prompt, in the order they ended.
std::vector<double> stand_in_ms(const std::string& base) {
    platform::HttpCall call;
    call.url = base + "/history";
    call.proxy = "";
    call.deadline = platform::deadline_after(60);
    call.max_body_bytes = 64u << 20;
    json::object all = core::parse_json(platform::http_fetch(call).body).as_object();
    // The start time comes first in the pair so that the sort below orders by it. A prompt with
    // start 1000 and success 3500 is stored as (1000, 2500).
    std::vector<std::pair<std::int64_t, double>> by_start;
    for (const auto& [id, entry] : all) {
        std::int64_t start = 0, end = 0;
        for (const auto& m : entry.at("status").at("messages").as_array()) {
            // Each message is an array of a name and an object. The timestamp is read before the
            // name is checked, so every message must carry a numeric one.
            const auto& name = m.as_array()[0].as_string();
            auto ts = m.as_array()[1].as_object().at("timestamp").to_number<std::int64_t>();
            if (name == "execution_start") start = ts;
            if (name == "execution_success") end = ts;
        }
        by_start.emplace_back(start, static_cast<double>(end - start));
    }
    // The JSON object is keyed by prompt id, so its order is not relied on. Because main makes one
    // image at a time, start order is also the order in which they ended.
    std::sort(by_start.begin(), by_start.end());
    std::vector<double> out;
    for (auto& [start, ms] : by_start) out.push_back(ms);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: local-bench BUILD_DIR IMAGES RENDER_MS\n");
        return 2;
    }
    const fs::path build = argv[1];
    const int images = std::stoi(argv[2]);
    const std::string render_ms = argv[3];
    char tmpl[] = "/tmp/local-bench-XXXXXX";
    // mkdtemp writes the final name into tmpl, which is why that is a writable array.
    const fs::path tmp = mkdtemp(tmpl);
    const fs::path install = tmp / "tamselimage", root = tmp / "root", port_file = tmp / "ports.json";

    // The fork comes before the Service is built, so the child does not copy a process in which
    // the service is already running.
    pid_t sandbox = fork();
    if (sandbox == 0) {
        freopen("/dev/null", "w", stdout);  // its console lines are not the figures
        freopen("/dev/null", "w", stderr);
        execl((build / "tavrel-sandbox").c_str(), "tavrel-sandbox", "--no-account", "--comfy-dir", install.c_str(),
              "--render-ms", render_ms.c_str(), "--port-file", port_file.c_str(), nullptr);
        // Reached only if execl fails. _exit leaves without running the exit handlers and stdio
        // flushes inherited from the parent.
        _exit(127);
    }
    // Waits at most 200 x 25 ms = 5 s for the port file, then goes on either way.
    for (int i = 0; i < 200 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    json::object ports = core::parse_json(read_all(port_file)).as_object();
    const std::string qwen = "http://127.0.0.1:" + std::to_string(ports.at("qwen").to_number<int>());
    const std::string tamsel = "http://127.0.0.1:" + std::to_string(ports.at("tamsel").to_number<int>());

    fs::create_directories(root / "config");
    // The temporary stream closes at the end of this statement, so the file is completely written
    // before the Service is constructed.
    std::ofstream(root / "config/local_model.json") << core::to_json(json::object{
        {"engine", "qwen"}, {"tamselimage_root", install.string()}, {"qwen_url", qwen}, {"tamsel_url", tamsel}});
    app::LoadOptions o;
    o.root = root;
    o.res_dir = build;
    o.account_base = "http://127.0.0.1:9/api";
    o.codec_module = build / "libovrin-codec.so";
    app::Service service(o);

    std::vector<double> wall_ms, cpu_ms;
    // Runs IMAGES + 1 times: with IMAGES 10, eleven images are made and ten are counted.
    for (int i = 0; i <= images; ++i) {
        const std::string prompt = "本机测试图 " + std::to_string(i);
        json::object payload{{"model", "local"}, {"prompt", prompt}, {"size", "1K"}, {"ratio", "1:1"}};
        // The CPU readings enclose the wall clock readings: first one in, last one out.
        const double cpu0 = cpu_seconds();
        const double t0 = core::wall_now();
        json::object result = service.routing.image_call("local", payload, t0 + 300, 60);
        auto record =
            service.store.save_generated(result.at("data").as_array()[0].as_object().at("b64_json").as_string(), "t2i");
        service.store.tag_png(service.paths.output_dir / record.id, prompt, service.product.name, "");
        const double t1 = core::wall_now();
        const double cpu1 = cpu_seconds();
        if (i == 0) continue;  // loads the codec module and libvips
        wall_ms.push_back((t1 - t0) * 1000);
        cpu_ms.push_back((cpu1 - cpu0) * 1000);
    }
    std::vector<double> own = stand_in_ms(qwen);
    // After this, own[i] and wall_ms[i] belong to the same image, which the subtraction below
    // depends on.
    own.erase(own.begin());  // the uncounted first image
    kill(sandbox, SIGTERM);
    // Waits for the child to end before its install directory is removed along with tmp.
    waitpid(sandbox, nullptr, 0);
    fs::remove_all(tmp);

    std::vector<double> over;
    for (std::size_t i = 0; i < wall_ms.size() && i < own.size(); ++i) over.push_back(wall_ms[i] - own[i]);
    const double poll_ms = 1000;
    std::printf("%d local images of 1024 x 1024, one after another; stand-in render time %s ms\n", images,
                render_ms.c_str());
    std::printf("%-46s %10s %10s %10s\n", "per image", "median", "mean", "max");
    // max_element is dereferenced, so each vector passed needs at least one value, and IMAGES must
    // be 1 or more.
    auto row = [](const char* label, const std::vector<double>& v) {
        std::printf("%-46s %8.1f ms %7.1f ms %7.1f ms\n", label, median(v), mean(v),
                    *std::max_element(v.begin(), v.end()));
    };
    row("stand-in's own time (start to success)", own);
    row("service: image_call start to tagged PNG", wall_ms);
    row("service over the stand-in", over);
    row("service CPU time", cpu_ms);
    // The CPU goal is judged by the median, so a single slow image does not miss it. The time goal
    // below uses the maximum, so a single one above 1050 ms does.
    const bool cpu_ok = median(cpu_ms) < 20;
    const bool time_ok = *std::max_element(over.begin(), over.end()) <= poll_ms + 50;
    std::printf(
        "goals: CPU per image under 20 ms: %s; time over the stand-in at most the poll interval + 50 ms "
        "(%.0f ms): %s\n",
        cpu_ok ? "met" : "MISSED", poll_ms + 50, time_ok ? "met" : "MISSED");
    // Divides one median by the other, rather than taking the median of per-image ratios: 2600 /
    // 2000 prints 1.300.
    std::printf("ratio service/stand-in time per image (median): %.3f\n", median(wall_ms) / median(own));
    // A missed goal shows only in the printed text; the exit status is 0 all the same.
    return 0;
}
