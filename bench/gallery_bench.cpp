// The gallery index against scanning the history file, in one run, at each
// size asked for (lines of history.jsonl, 1,000 and 100,000 by default):
//   catch-up   lines per second for a fresh index of the whole file;
//   page       a page of 60 with no filter, the first and one deep in;
//   search     a full-text search (a Chinese substring in 1 line of 100),
//              repeated (its total kept) and right after an append (its
//              total counted again), and the same search done by reading
//              the whole JSONL file line by line, parsing each and looking
//              in its prompt;
//   append     one History::append_history, and the time until the index
//              holds the line (the wake-up, the read, the commit): one at a
//              time into an index whose upkeep is done (as appends come,
//              seconds apart), and a burst of them back to back, with no
//              idle moment for the upkeep.
// p50 and p99 in milliseconds; the ratio scan/index for the search prints
// last. Temporary files only. Each size ends with `@ key value` lines for
// bench/gallery.
//
//     build/bench/gallery-bench [LINES...]
//
// BENCH_QUERIES (200) calls of each query, BENCH_APPENDS (100) single
// appends, BENCH_BURST (300) appends back to back, BENCH_IDLE_MS (50) the
// index's idle time before its upkeep (the service's is 1 s; shorter here so
// that single appends can wait for it without the run taking minutes).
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

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::max(1, std::atoi(v)) : fallback;
}

struct Spread {
    double p50 = 0, p99 = 0, max = 0;
};

Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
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

[[noreturn]] void unavailable(const app::GalleryStatus& s) {
    std::fprintf(stderr, "index unavailable: %s\n", s.reason.c_str());
    std::exit(1);
}

// Until the index holds `rows` lines, looked at every 20 us (the index's
// thread runs beside this one).
void wait_rows(app::GalleryIndex& index, std::int64_t rows) {
    for (;;) {
        const auto s = index.status();
        if (s.state == app::GalleryStatus::State::unavailable) unavailable(s);
        if (s.caught_up && s.rows >= rows) return;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// Until the index's upkeep after its last commit is done.
void wait_upkeep(app::GalleryIndex& index, std::int64_t after) {
    for (;;) {
        const auto s = index.status();
        if (s.state == app::GalleryStatus::State::unavailable) unavailable(s);
        if (s.upkeeps > after) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

void print_row(const char* what, const Spread& s, const char* note) {
    std::printf("  %-22s p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms  %s\n", what, s.p50, s.p99, s.max, note);
}

void key(long lines, const char* name, double value) {
    std::printf("@ %ld %s %.6g\n", lines, name, value);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
    if (sizes.empty()) sizes = {1000, 100000};
    const int queries = env_int("BENCH_QUERIES", 200);
    const int singles = env_int("BENCH_APPENDS", 100);
    const int burst = env_int("BENCH_BURST", 300);
    app::GalleryUpkeep upkeep;
    upkeep.idle = std::chrono::milliseconds(env_int("BENCH_IDLE_MS", 50));
    const std::string needle = "雪山上奔跑";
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

        app::GalleryIndex index(files, upkeep);
        auto t = Clock::now();
        index.start();
        const double start_ms = ms_since(t);
        auto first = index.query({});
        const double first_ms = ms_since(t);
        wait_rows(index, lines);
        const double catch_up_s = ms_since(t) / 1000;
        t = Clock::now();
        wait_upkeep(index, 0);
        const double upkeep_s = ms_since(t) / 1000;
        long next = lines;  // the next record's number
        long rows = lines;  // lines in the file

        // Single appends, each into an index whose upkeep is done.
        app::History history(files.history);
        std::vector<double> written, indexed;
        for (int i = 0; i < singles; ++i) {
            const std::int64_t upkeeps = index.status().upkeeps;
            const auto a = Clock::now();
            history.append_history(record(next++));
            written.push_back(ms_since(a));
            index.history_appended();
            wait_rows(index, ++rows);
            indexed.push_back(ms_since(a));
            wait_upkeep(index, upkeeps);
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
            if (next % 100 == 7) ++next;  // no needle: the count stays
            history.append_history(record(next++));
            index.history_appended();
            wait_rows(index, ++rows);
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

        // A burst: appends back to back, the index never idle.
        std::vector<double> bursts;
        for (int i = 0; i < burst; ++i) {
            if (next % 100 == 7) ++next;
            const auto a = Clock::now();
            history.append_history(record(next++));
            index.history_appended();
            wait_rows(index, ++rows);
            bursts.push_back(ms_since(a));
        }

        const auto wr = spread(written), ix = spread(indexed), bu = spread(bursts), fr = spread(fresh);
        const auto pg = spread(page), dp = spread(deep), se = spread(search), sc = spread(scan);
        std::printf("lines %ld (%.1f MiB), first answer %.2f ms after start (start() %.3f ms, indexed %.2f)\n", lines,
                    mib, first_ms, start_ms, first ? first->indexed : -1.0);
        std::printf("  catch-up       %10.0f lines/s (%.2f s; then its upkeep %.2f s)\n", lines / catch_up_s,
                    catch_up_s, upkeep_s);
        char note[96];
        std::snprintf(note, sizeof note, "(%d, one at a time)", singles);
        print_row("append_history", wr, note);
        print_row("append, indexed", ix, "(append_history until the index holds the line)");
        std::snprintf(note, sizeof note, "(%d back to back, no idle moment; indexed)", burst);
        print_row("append, burst", bu, note);
        print_row("page of 60", pg, "");
        print_row("page, deep", dp, "(a cursor 1,200 lines in)");
        std::snprintf(note, sizeof note, "(%ld found, %d calls)", found, queries);
        print_row("search index", se, note);
        print_row("search, fresh", fr, "(the first after an append, total counted again; 10)");
        std::snprintf(note, sizeof note, "(%ld found, %d scans)", scanned, scans);
        print_row("search scan", sc, note);
        if (found != scanned) {
            std::fprintf(stderr, "the index and the scan disagree\n");
            return 1;
        }
        std::printf("  ratio scan/index (search p50) at %ld lines: %.1f\n", lines, sc.p50 / se.p50);
        key(lines, "first_ms", first_ms);
        key(lines, "catch_up_lps", lines / catch_up_s);
        key(lines, "append_write_p50", wr.p50);
        key(lines, "append_write_p99", wr.p99);
        key(lines, "append_p50", ix.p50);
        key(lines, "append_p99", ix.p99);
        key(lines, "append_max", ix.max);
        key(lines, "burst_p50", bu.p50);
        key(lines, "burst_p99", bu.p99);
        key(lines, "burst_max", bu.max);
        key(lines, "page_p50", pg.p50);
        key(lines, "page_p99", pg.p99);
        key(lines, "deep_p99", dp.p99);
        key(lines, "search_p50", se.p50);
        key(lines, "search_p99", se.p99);
        key(lines, "fresh_max", fr.max);
        key(lines, "scan_p50", sc.p50);
        key(lines, "scan_p99", sc.p99);
        std::fflush(stdout);
        std::filesystem::remove_all(dir);
    }
    return 0;
}
