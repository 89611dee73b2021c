// The gallery index against scanning the history file, in one run, at each
// size asked for (lines of history.jsonl, 1,000 and 100,000 by default):
//   catch-up   lines per second for a fresh index of the whole file;
//   append     one History::append_history and the index holding it;
//   page       a page of 60 with no filter, the first and one deep in;
//   search     a full-text search (a Chinese substring in 1 line of 100),
//              repeated (its total kept) and right after an append (its
//              total counted again), and the same search done by reading the whole JSONL file
//              line by line, parsing each and looking in its prompt.
// p50 and p99 in milliseconds over BENCH_QUERIES calls (200); the ratio
// scan/index for the search prints last. Temporary files only.
//
//     build/bench/gallery-bench [LINES...]
#include "app/gallery/gallery_index.h"
#include "app/store/history.h"
#include "core/json.h"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Spread {
    double p50 = 0, p99 = 0;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

json::object record(long n) {
    const bool needle = n % 100 == 7;
    return {
        {"time", "2026-01-01 00:00:00"},
        {"job", "job" + std::to_string(n)},
        {"mode", n % 2 ? "图生图" : "文生图"},
        {"quality", n % 3 ? "2k" : "4k"},
        {"prompt", std::string(needle ? "一只在雪山上奔跑的白色狐狸，" : "城市夜景，霓虹灯下的雨，") +
                       "电影感光影，细节丰富，广角镜头，第 " + std::to_string(n) + " 张"},
        {"size", "2048x2048"},
        {"ratio", "1:1"},
        {"refs", json::array{}},
        {"results", json::array{json::object{{"id", "out" + std::to_string(n) + "a.png"},
                                             {"url", "/files/outputs/out" + std::to_string(n) + "a.png"},
                                             {"w", 2048},
                                             {"h", 2048}}}},
    };
}

void wait_rows(app::GalleryIndex& index, std::int64_t rows) {
    for (;;) {
        const auto s = index.status();
        if (s.state == app::GalleryStatus::State::unavailable) {
            std::fprintf(stderr, "index unavailable: %s\n", s.reason.c_str());
            std::exit(1);
        }
        if (s.caught_up && s.rows >= rows) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The search as a reader of the file would do it: every line, parsed.
long scan_search(const std::filesystem::path& file, const std::string& needle) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    long found = 0;
    core::JsonReader reader;
    while (std::getline(in, line)) {
        boost::system::error_code ec;
        std::size_t used = 0;
        auto v = reader.read(line, ec, used);
        if (!v || !v->is_object()) continue;
        const auto* p = v->get_object().if_contains("prompt");
        if (p && p->is_string() && std::string_view(p->get_string()).find(needle) != std::string_view::npos) ++found;
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
    if (sizes.empty()) sizes = {1000, 100000};
    const int queries = std::getenv("BENCH_QUERIES") ? std::atoi(std::getenv("BENCH_QUERIES")) : 200;
    const std::string needle = "雪山上奔跑";
    double last_ratio = 0;
    for (long lines : sizes) {
        const auto dir = std::filesystem::temp_directory_path() / ("gallery-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const auto files = app::GalleryFiles::in(dir);
        {
            std::ofstream out(files.history, std::ios::binary);
            for (long n = 0; n < lines; ++n) out << core::to_json(record(n), {core::JsonLayout::spaced}) << '\n';
        }
        const double mib = static_cast<double>(std::filesystem::file_size(files.history)) / (1 << 20);

        app::GalleryIndex index(files);
        auto t = Clock::now();
        index.start();
        const double start_ms = ms_since(t);
        auto first = index.query({});
        const double first_ms = ms_since(t);
        wait_rows(index, lines);
        const double catch_up_s = ms_since(t) / 1000;

        app::History history(files.history);
        std::vector<double> appends;
        for (int i = 0; i < 50; ++i) {
            const auto a = Clock::now();
            history.append_history(record(lines + i));
            index.history_appended();
            wait_rows(index, lines + i + 1);
            appends.push_back(ms_since(a));
        }

        std::vector<double> page, deep, search, scan;
        app::GalleryQuery deep_q;
        {
            app::GalleryQuery q;
            for (int i = 0; i < 20; ++i) {  // a cursor a thousand lines in
                auto p = index.query(q);
                if (!p->next) break;
                q.cursor = *p->next;
            }
            deep_q = q;
        }
        app::GalleryQuery search_q;
        search_q.q = needle;
        long found = 0;
        for (int i = 0; i < queries; ++i) {
            auto a = Clock::now();
            auto p = index.query({});
            page.push_back(ms_since(a));
            a = Clock::now();
            index.query(deep_q);
            deep.push_back(ms_since(a));
            a = Clock::now();
            found = index.query(search_q)->total;
            search.push_back(ms_since(a));
        }
        // A search right after an append: its total counted afresh.
        std::vector<double> fresh;
        for (int i = 0; i < 10; ++i) {
            history.append_history(record(lines + 50 + i * 100 + 1));  // no needle: the count stays
            index.history_appended();
            wait_rows(index, lines + 50 + i + 1);
            const auto a = Clock::now();
            index.query(search_q);
            fresh.push_back(ms_since(a));
        }
        long scanned = 0;
        const int scans = std::max(3, std::min(queries, static_cast<int>(2000000 / std::max(1L, lines))));
        for (int i = 0; i < scans; ++i) {
            const auto a = Clock::now();
            scanned = scan_search(files.history, needle);
            scan.push_back(ms_since(a));
        }
        const auto fr = spread(fresh);
        const auto pg = spread(page), dp = spread(deep), se = spread(search), sc = spread(scan), ap = spread(appends);
        std::printf("lines %ld (%.1f MiB), first answer %.2f ms after start (start() %.3f ms, indexed %.2f)\n", lines,
                    mib, first_ms, start_ms, first ? first->indexed : -1.0);
        std::printf("  catch-up       %10.0f lines/s (%.2f s)\n", lines / catch_up_s, catch_up_s);
        std::printf("  one append     p50 %7.3f ms  p99 %7.3f ms  (append_history + indexed)\n", ap.p50, ap.p99);
        std::printf("  page of 60     p50 %7.3f ms  p99 %7.3f ms\n", pg.p50, pg.p99);
        std::printf("  page, deep     p50 %7.3f ms  p99 %7.3f ms\n", dp.p50, dp.p99);
        std::printf("  search index   p50 %7.3f ms  p99 %7.3f ms  (%ld found)\n", se.p50, se.p99, found);
        std::printf("  search, fresh  p50 %7.3f ms  max %7.3f ms  (the first after an append, total counted again)\n",
                    fr.p50, fr.p99);
        std::printf("  search scan    p50 %7.3f ms  p99 %7.3f ms  (%ld found, %d scans)\n", sc.p50, sc.p99, scanned,
                    scans);
        if (found != scanned) {
            std::fprintf(stderr, "the index and the scan disagree\n");
            return 1;
        }
        last_ratio = sc.p50 / se.p50;
        std::printf("  ratio scan/index (search p50) at %ld lines: %.1f\n", lines, last_ratio);
        std::filesystem::remove_all(dir);
    }
    return 0;
}
