// The image store and the history in a process of their own, for
// bench/upload, bench/tag and bench/history. A whole service is built over
// ROOT (data/ below it); web/, config/ and the codec module come from the
// build directory this program sits in. Each command prints one line per
// operation, "op N MS", with the time of that call alone; then upload prints
// "stored ID WxH BYTES" for each file it stored, and the history readers
// "records N first JOB last JOB" for what the last call returned.
//
//   store-bench upload ROOT FILE.datauri REPEAT   save_upload of the file's text
//   store-bench tag ROOT FILE.png REPEAT          tag_png on a copy in data/outputs
//   store-bench thumb ROOT FILE.png REPEAT        the thumbnail of a copy in data/outputs, made afresh each time
//   store-bench history ROOT LIMIT REPEAT         read_history(LIMIT)
//   store-bench whole ROOT LIMIT REPEAT           the whole file read, the last LIMIT lines parsed
//   store-bench make-history ROOT COUNT           writes COUNT records to data/history.jsonl
//
// The first operation of a process pays for loading the codec module (and
// starting libvips) where the command uses the codec.
#include "app/startup/service.h"
#include "core/json.h"
#include "platform/file_io.h"
#include "platform/system_info.h"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

std::unique_ptr<app::Service> load(const fs::path& root) {
    const fs::path build = platform::executable_path().parent_path().parent_path();
    app::LoadOptions o;
    o.root = root;
    o.res_dir = build;
    o.account_base = "http://127.0.0.1:9/api";
    o.codec_module = build / "libovrin-codec.so";
    return std::make_unique<app::Service>(o);
}

// In one read into a string of the file's size: a stream copy through a
// stringbuf costs about 20 ms for a 4.6 MB data URI, which a request body
// never pays.
std::string read_text(const fs::path& file) {
    auto content = platform::read_regular_file(file);
    if (!content) throw std::runtime_error("cannot read " + file.string());
    return std::move(content->data);
}

// Runs `op` `repeat` times, printing the time of each call.
template <class Op>
void timed(int repeat, Op op) {
    for (int i = 0; i < repeat; ++i) {
        auto t0 = Clock::now();
        op();
        auto t1 = Clock::now();
        std::printf("op %d %.4f\n", i, std::chrono::duration<double, std::milli>(t1 - t0).count());
        std::fflush(stdout);
    }
}

int upload(const fs::path& root, const fs::path& uri_file, int repeat) {
    auto service = load(root);
    const std::string uri = read_text(uri_file);
    std::vector<app::ImageRecord> stored;
    timed(repeat, [&] { stored.push_back(service->store.save_upload(uri)); });
    for (const auto& r : stored)
        std::printf("stored %s %dx%d %llu\n", r.id.c_str(), r.w, r.h, static_cast<unsigned long long>(r.bytes));
    return 0;
}

// A prompt of the length people write, in Chinese, so that the Prompt tag
// goes out as iTXt.
const std::string TAG_PROMPT =
    "一只橘色的猫坐在雨后的窗台上，窗外是傍晚的城市天际线，霓虹灯倒映在湿漉漉的街道上，"
    "柔和的逆光，浅景深，胶片质感，细腻的毛发细节，电影感构图，8k，超高清";

int tag(const fs::path& root, const fs::path& png, int repeat) {
    auto service = load(root);
    const fs::path file = service->paths.output_dir / "bench_tag.png";
    fs::copy_file(png, file, fs::copy_options::overwrite_existing);
    timed(repeat, [&] { service->store.tag_png(file, TAG_PROMPT, "Lumaro 1.0.0", "bench"); });
    std::fprintf(stderr, "tagged %s\n", file.c_str());
    return 0;
}

// Each call finds no kept picture (the last one is removed first, untimed)
// and makes one through ThumbStore::get, as the first request for it does;
// prints "thumb FILE BYTES" for the last one made.
int thumb(const fs::path& root, const fs::path& png, int repeat) {
    auto service = load(root);
    const std::string name = "bench_thumb.png";
    fs::copy_file(png, service->paths.output_dir / name, fs::copy_options::overwrite_existing);
    app::ThumbStore::Answer got;
    for (int i = 0; i < repeat; ++i) {
        if (!got.file.empty()) fs::remove(got.file);
        auto t0 = Clock::now();
        got = service->thumbs.get("outputs", name, Clock::now() + std::chrono::seconds(60));
        auto t1 = Clock::now();
        if (got.outcome != app::ThumbStore::Outcome::ready) throw std::runtime_error("no thumbnail was made");
        std::printf("op %d %.4f\n", i, std::chrono::duration<double, std::milli>(t1 - t0).count());
        std::fflush(stdout);
    }
    if (!got.file.empty())
        std::printf("thumb %s %llu\n", got.file.c_str(), static_cast<unsigned long long>(fs::file_size(got.file)));
    return 0;
}

// What a reader got: how many records, and the job ids of the first and the
// last, so that the script can tell that two readers agree.
void print_records(const json::array& records) {
    auto job = [](const json::value& v) { return std::string(v.as_object().at("job").as_string()); };
    std::printf("records %zu first %s last %s\n", records.size(), records.empty() ? "-" : job(records.front()).c_str(),
                records.empty() ? "-" : job(records.back()).c_str());
}

int history(const fs::path& root, int limit, int repeat) {
    auto service = load(root);
    json::array records;
    timed(repeat, [&] { records = service->history.read_history(limit); });
    print_records(records);
    return 0;
}

// The naive way: every line of the file in memory, the last `limit` parsed,
// newest first.
json::array read_whole(const fs::path& file, int limit) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    json::array out;
    const std::size_t keep = std::min(lines.size(), static_cast<std::size_t>(std::max(1, limit)));
    for (std::size_t i = 0; i < keep; ++i) {
        try {
            out.push_back(core::parse_json(lines[lines.size() - 1 - i]));
        } catch (const std::exception&) {}
    }
    return out;
}

int whole(const fs::path& root, int limit, int repeat) {
    auto service = load(root);
    json::array records;
    timed(repeat, [&] { records = read_whole(service->history.file(), limit); });
    print_records(records);
    return 0;
}

// A record as the job runner appends it, with a prompt of 40 to 90 Chinese
// characters, a reference image in one job of three and a second result in
// one of six; the lines come out at 400 to 700 bytes, nine in ten under 600.
json::object record(std::uint64_t i) {
    static const std::vector<std::string> words = {
        "一只",   "橘色的猫", "坐在",     "雨后的", "窗台上",   "，",   "傍晚的", "城市天际线",
        "霓虹灯", "倒映在",   "湿漉漉的", "街道上", "柔和的",   "逆光", "浅景深", "胶片质感",
        "细腻的", "毛发细节", "电影感",   "构图",   "古老的",   "森林", "晨雾",   "阳光",
        "穿过",   "树叶",     "水彩",     "风格",   "赛博朋克", "少女", "机械",   "翅膀"};
    std::uint64_t x = i * 2654435761u + 12345;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    std::string prompt;
    const std::size_t chars = 40 + next() % 50;
    while (prompt.size() < chars * 3) prompt += words[next() % words.size()];
    char job[16], stamp[32], hex[8];
    std::snprintf(job, sizeof job, "%012llx", static_cast<unsigned long long>(next() & 0xffffffffffffULL));
    std::snprintf(stamp, sizeof stamp, "2026-%02d-%02d %02d:%02d:%02d", static_cast<int>(1 + i / 100000 % 12),
                  static_cast<int>(1 + i / 3000 % 28), static_cast<int>(i / 120 % 24), static_cast<int>(i / 2 % 60),
                  static_cast<int>(i % 60));
    std::string day = std::string(stamp).substr(0, 10);
    day.erase(std::remove(day.begin(), day.end(), '-'), day.end());
    const bool refs = next() % 3 == 0;
    json::array ref_list;
    if (refs) {
        std::snprintf(hex, sizeof hex, "%06llx", static_cast<unsigned long long>(next() & 0xffffff));
        ref_list.push_back(json::string(day + "_101500_" + hex + ".jpg"));
    }
    json::array results;
    const int images = next() % 6 == 0 ? 2 : 1;
    for (int k = 0; k < images; ++k) {
        std::snprintf(hex, sizeof hex, "%06llx", static_cast<unsigned long long>(next() & 0xffffff));
        std::string id = day + "_101530_" + (refs ? "i2i" : "t2i") + "_" + hex + ".png";
        results.push_back(json::object{{"id", id}, {"url", "/files/outputs/" + id}, {"w", 1024}, {"h", 1024}});
    }
    return json::object{{"time", stamp},
                        {"job", job},
                        {"mode", refs ? "图生图" : "文生图"},
                        {"quality", next() % 2 ? "high" : "medium"},
                        {"prompt", prompt},
                        {"size", "1024x1024"},
                        {"ratio", "1:1"},
                        {"refs", std::move(ref_list)},
                        {"results", std::move(results)}};
}

// The lines append_history writes (one record, ", " and ": ", LF), written
// through one buffered stream: a million appends of their own would take
// longer than the measurement.
int make_history(const fs::path& root, std::uint64_t count) {
    auto service = load(root);
    std::ofstream out(service->history.file(), std::ios::binary | std::ios::trunc);
    std::uint64_t bytes = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string line = core::to_json(record(i), {core::JsonLayout::spaced});
        line += '\n';
        bytes += line.size();
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    out.close();
    if (!out) throw std::runtime_error("cannot write " + service->history.file().string());
    std::printf("lines %llu bytes %llu\n", static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(bytes));
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: store-bench upload ROOT FILE.datauri REPEAT\n"
                 "       store-bench tag ROOT FILE.png REPEAT\n"
                 "       store-bench thumb ROOT FILE.png REPEAT\n"
                 "       store-bench history ROOT LIMIT REPEAT\n"
                 "       store-bench whole ROOT LIMIT REPEAT\n"
                 "       store-bench make-history ROOT COUNT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
    const std::string cmd = argv[1];
    const fs::path root = argv[2];
    try {
        if (cmd == "make-history" && argc == 4) return make_history(root, std::stoull(argv[3]));
        if (argc != 5) return usage();
        const int repeat = std::stoi(argv[4]);
        if (cmd == "upload") return upload(root, argv[3], repeat);
        if (cmd == "tag") return tag(root, argv[3], repeat);
        if (cmd == "thumb") return thumb(root, argv[3], repeat);
        if (cmd == "history") return history(root, std::stoi(argv[3]), repeat);
        if (cmd == "whole") return whole(root, std::stoi(argv[3]), repeat);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "store-bench: %s\n", e.what());
        return 1;
    }
    return usage();
}
