// GET /api/gallery and POST /api/gallery/mark over real HTTP: paging by
// cursor while the history grows, the filters and the search, the user's
// marks across a restart and a lost database, and the history file
// answering when the index cannot.
#include "workbench_fixture.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

namespace workbench_test {
namespace {

namespace fs = std::filesystem;

// A history record of job `n`: one image "g<n>.png", tier "2k" or "4k",
// mode by n's parity, on day 2026-01-(1 + n / 100).
json::object history_record(int n, const std::string& prompt = {}) {
    char day[32];
    // Integer division puts a hundred records on each day: 0 to 99 fall on day 1, 600 on day 7.
    std::snprintf(day, sizeof day, "2026-01-%02d 10:00:00", 1 + n / 100);
    // The totals in the filter tests follow from these rules. Record 6 is text mode and 4k, record
    // 9 image mode and 4k, record 7 image mode and 2k; changing a divisor changes those totals.
    return {
        {"time", day},
        {"job", "j" + std::to_string(n)},
        {"mode", n % 2 ? "图生图" : "文生图"},
        {"quality", n % 3 ? "2k" : "4k"},
        {"prompt", prompt.empty() ? "城市夜景，第 " + std::to_string(n) + " 张" : prompt},
        {"size", "2K"},
        {"ratio", "1:1"},
        {"refs", json::array{}},
        {"results", json::array{json::object{{"id", "g" + std::to_string(n) + ".png"},
                                             {"url", "/files/outputs/g" + std::to_string(n) + ".png"},
                                             {"w", 64},
                                             {"h", 64}}}},
    };
}

// The index is filled in the background, so a test starts the service on a prepared history, waits
// for the index to catch up and then asks for pages. The service, the session and the HTTP calls
// come from the base fixture.
class GalleryRoutes : public WorkbenchRoutes {
protected:
    // The history file of `lines` records (and their images) before the start.
    void start_with(int lines) {
        testing_support::Files files;
        std::string history;
        // One JSON object per line, oldest first, so the last line is the newest record.
        for (int n = 0; n < lines; ++n) {
            history += core::to_json(history_record(n)) + "\n";
            files["data/outputs/g" + std::to_string(n) + ".png"] = "png";
        }
        // With no lines there is no history file at all, rather than an empty one.
        if (lines > 0) files["data/history.jsonl"] = history;
        start(files);
    }

    // Waits until the index holds every line of the history file.
    void wait_indexed(std::int64_t rows) {
        // The row count must match exactly, so callers pass the full number of records. A time-out
        // ends this helper, not the test that called it.
        ASSERT_TRUE(testing_support::eventually(
            [&] {
                // One copy of the status, so that the three conditions describe the same moment.
                const app::GalleryStatus s = svc_->service().gallery.status();
                return s.state == app::GalleryStatus::State::ready && s.caught_up && s.rows == rows;
            },
            std::chrono::seconds(20)))
            << "rows " << svc_->service().gallery.status().rows;
    }

    json::object page(const std::string& query) {
        // The query is sent as it stands, so callers percent-encode it themselves.
        auto r = get("/api/gallery" + query);
        EXPECT_EQ(r.status, 200) << query << ": " << r.body;
        json::value v = parsed(r);
        // An answer that is no object becomes an empty one; at() on it then throws in the calling
        // test.
        return v.is_object() ? v.get_object() : json::object();
    }

    // Keeps the order of the answer, which lets tests compare the sorting as well as the content.
    static std::vector<std::string> jobs_of(const json::object& page) {
        std::vector<std::string> jobs;
        for (const auto& item : page.at("items").as_array()) jobs.emplace_back(item.at("job").as_string());
        return jobs;
    }

    // Starts the program again (with `meanwhile` done while it is away) and signs in.
    void restart(const std::function<void()>& meanwhile = {}) {
        // Taken before the service goes away, as the number the new index has to reach.
        // `meanwhile` must therefore not change how many records the history holds.
        const std::int64_t rows = svc_->service().gallery.status().rows;
        svc_->restart(meanwhile);
        // The restart drops the sessions, so later requests need a new id.
        sid_ = login(USER);
        wait_indexed(rows);
    }

    RawResponse mark(const json::object& body) { return post("/api/gallery/mark", body); }
};

TEST_F(GalleryRoutes, PagesFollowTheCursorWhileTheHistoryGrows) {
    // 130 records at 60 a page make pages of 60, 60 and 10.
    start_with(130);
    wait_indexed(130);
    json::object first = page("?limit=60");
    EXPECT_EQ(first.at("source"), "index");
    EXPECT_EQ(first.at("state"), "ready");
    EXPECT_EQ(first.at("indexed").to_number<double>(), 1.0);
    EXPECT_EQ(first.at("total"), 130);
    std::vector<std::string> seen = jobs_of(first);
    ASSERT_EQ(seen.size(), 60u);
    EXPECT_EQ(seen.front(), "j129") << "newest first";
    const json::object& image = first.at("items").as_array()[0].at("results").as_array()[0].as_object();
    EXPECT_EQ(image.at("fav"), false);
    EXPECT_EQ(image.at("hidden"), false);

    // Jobs that end meanwhile come on top of a new first page; the pages
    // after the cursor go on where the first ended.
    for (int n = 130; n < 135; ++n) svc_->service().history.append_history(history_record(n));
    // The five new records must be in the index before paging goes on; pages counted by offset
    // would then shift by five and repeat records.
    wait_indexed(135);
    std::string cursor(first.at("next").as_string());
    // A null `next` marks the last page and ends the loop.
    for (;;) {
        json::object next = page("?limit=60&cursor=" + cursor);
        for (auto& job : jobs_of(next)) seen.push_back(job);
        if (next.at("next").is_null()) break;
        cursor = next.at("next").as_string();
    }
    // Exactly the 130 records of the start: none repeated, none skipped, and none of the five
    // added later.
    ASSERT_EQ(seen.size(), 130u);
    // Position 0 holds j129 and position 129 holds j0.
    for (int i = 0; i < 130; ++i) EXPECT_EQ(seen[i], "j" + std::to_string(129 - i));
    const json::object fresh = page("?limit=2");
    EXPECT_EQ(fresh.at("total"), 135);
    EXPECT_EQ(jobs_of(fresh), (std::vector<std::string>{"j134", "j133"}));
}

TEST_F(GalleryRoutes, TheNewestComeFirstWhileTheIndexIsBuilt) {
    // Megabytes of history the index has never seen: whatever answers while
    // it reads them from the oldest on, the first page holds the newest.
    start_with(20000);
    // Which source answers depends on how fast the index is built, so the sources are printed at
    // the end and not checked.
    std::set<std::string> sources;
    // Up to 50 looks, ending early once the index itself answers.
    for (int i = 0; i < 50; ++i) {
        const json::object first = page("?limit=3");
        sources.emplace(first.at("source").as_string());
        ASSERT_EQ(jobs_of(first), (std::vector<std::string>{"j19999", "j19998", "j19997"})) << first.at("source");
        const double indexed = first.at("indexed").to_number<double>();
        EXPECT_GE(indexed, 0.0);
        EXPECT_LE(indexed, 1.0);
        if (first.at("source") == "index") break;
    }
    // The loop may run out while the index is still being built, so wait before demanding an
    // answer from it.
    wait_indexed(20000);
    EXPECT_EQ(page("?limit=3").at("source"), "index");
    EXPECT_EQ(page("").at("total"), 20000);
    for (const auto& s : sources) std::cout << "answered from " << s << "\n";
}

TEST_F(GalleryRoutes, FiltersAndSearchReachTheWholeHistory) {
    start_with(600);
    // Record 600 has a prompt of its own, lies alone on day 7 and counts as 4k, which is why the
    // totals below reach 601 and 201.
    svc_->service().history.append_history(history_record(600, "雪山上奔跑的白色狐狸"));
    wait_indexed(601);
    // The totals follow from history_record(). Days 6 and 7 hold records 500 to 600, so 101; day 1
    // holds 0 to 99, of which 34 divide by three. The search for number 3 finds one record because
    // the space before the digit rules out 13 or 23.
    struct Case {
        std::string query;
        int total;
        const char* why;
    } cases[] = {
        {"", 601, "everything"},
        {"?q=" + std::string("%E7%AC%AC%203%20%E5%BC%A0"), 1, "a line far below the newest 500: 第 3 张"},
        {"?q=%E7%8B%90%E7%8B%B8", 1, "two characters, read without the trigram table: 狐狸"},
        {"?q=%20%20", 601, "white space only searches nothing"},
        {"?tier=4k", 201, "n divisible by three, 0 to 600"},
        {"?mode=%E5%9B%BE%E7%94%9F%E5%9B%BE", 300, "odd n: 图生图"},
        {"?from=2026-01-06", 101, "days 6 and 7"},
        {"?from=2026-01-02&to=2026-01-02", 100, "one day, both ends inclusive"},
        {"?to=2026-01-01&tier=4k", 34, "day 1 and 4k"},
        {"?fav=1", 0, "no favourites yet"},
    };
    for (const auto& c : cases) EXPECT_EQ(page(c.query).at("total"), c.total) << c.why;

    struct Refused {
        const char* query;
        const char* why;
    } refused[] = {
        {"?limit=0", "under one"},
        {"?limit=201", "over 200"},
        {"?limit=abc", "not a number"},
        {"?from=2026-1-5", "not YYYY-MM-DD"},
        {"?cursor=!!", "no cursor of ours"},
        {"?fav=yes", "a flag is 1 or 0"},
        {"?hidden=2", "a flag is 1 or 0"},
    };
    for (const auto& c : refused) {
        auto r = get(std::string("/api/gallery") + c.query);
        EXPECT_EQ(r.status, 400) << c.why << ": " << r.body;
        EXPECT_TRUE(parsed(r).as_object().contains("error")) << c.why;
    }
}

TEST_F(GalleryRoutes, MarksAreTheUsersAndOutliveTheDatabase) {
    start_with(5);
    wait_indexed(5);
    auto ok = mark({{"id", "g1.png"}, {"fav", true}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    // The answer gives both marks although just one was sent.
    EXPECT_EQ(parsed(ok), json::parse(R"({"id":"g1.png","fav":true,"hidden":false})"));
    ASSERT_EQ(mark({{"id", "g3.png"}, {"hidden", true}}).status, 200);
    // Sends `hidden` alone; the favourite set before must not be reset by its absence.
    ASSERT_EQ(mark({{"id", "g1.png"}, {"hidden", false}}).status, 200) << "the favourite stays";

    // Run three times with the same expectations: right after marking, after a restart and after
    // the loss of the database.
    auto check = [&](const char* when) {
        EXPECT_EQ(jobs_of(page("?fav=1")), std::vector<std::string>{"j1"}) << when;
        EXPECT_EQ(jobs_of(page("")), (std::vector<std::string>{"j4", "j2", "j1", "j0"})) << when << ": j3 hidden";
        const json::object all = page("?hidden=1");
        EXPECT_EQ(all.at("total"), 5) << when;
        // With hidden records included the order is j4, j3, j2, j1, j0, so j3 is at position 1.
        const json::value& j3 = all.at("items").as_array()[1];
        EXPECT_EQ(j3.at("job"), "j3") << when;
        EXPECT_EQ(j3.at("results").as_array()[0].at("hidden"), true) << when;
    };
    check("at once");
    restart();
    check("after a restart");
    // The database lost while the program was away: the marks come back
    // from their own file, the index from the history file.
    const fs::path data = svc_->service().paths.data_dir;
    restart([&] {
        for (const char* f : {"gallery.sqlite", "gallery.sqlite-wal", "gallery.sqlite-shm"}) fs::remove(data / f);
    });
    check("after the database was lost");

    // Malformed requests and ids get 400; a well-formed id that names nothing gets 404.
    struct Refused {
        json::object body;
        int status;
        const char* why;
    } refused[] = {
        {{{"id", "g1.png"}}, 400, "neither mark"},
        {{{"id", "g1.png"}, {"fav", "yes"}}, 400, "a mark is true or false"},
        {{{"id", "../config/keys.json"}, {"fav", true}}, 400, "a path, not a file id"},
        {{{"id", ""}, {"fav", true}}, 400, "no id"},
        {{{"id", "nowhere.png"}, {"fav", true}}, 404, "no such file"},
    };
    for (const auto& c : refused) {
        auto r = mark(c.body);
        EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body;
    }
    EXPECT_EQ(jobs_of(page("?fav=1")), std::vector<std::string>{"j1"}) << "refusals change nothing";
}

TEST_F(GalleryRoutes, TheHistoryFileAnswersWhenTheIndexCannot) {
    // Something that is no database where the index lives: the gallery reads
    // the history file as /api/history does, and marks wait for the index.
    testing_support::Files files;
    // Built here and not by start_with(), because the broken database has to be in place before
    // the start too.
    std::string history;
    for (int n = 0; n < 520; ++n) {
        history += core::to_json(history_record(n)) + "\n";
        files["data/outputs/g" + std::to_string(n) + ".png"] = "png";
    }
    files["data/history.jsonl"] = history;
    files["data/gallery.sqlite"] = std::string(8192, 'x');
    start(files);
    // wait_indexed() would time out here, since the state never becomes ready.
    ASSERT_TRUE(testing_support::eventually(
        [&] { return svc_->service().gallery.status().state == app::GalleryStatus::State::unavailable; },
        std::chrono::seconds(20)));

    json::object first = page("?limit=200");
    EXPECT_EQ(first.at("source"), "history");
    EXPECT_EQ(first.at("state"), "unavailable");
    // Of the 520 records, 0 to 519, this leaves 20 to 519.
    EXPECT_EQ(first.at("total"), 500) << "the newest 500 records";
    std::vector<std::string> seen = jobs_of(first);
    // Cursors work on the history file as well: pages of 200, 200 and 100.
    for (std::string cursor(first.at("next").as_string());;) {
        json::object next = page("?limit=200&cursor=" + cursor);
        for (auto& job : jobs_of(next)) seen.push_back(job);
        if (next.at("next").is_null()) break;
        cursor = next.at("next").as_string();
    }
    ASSERT_EQ(seen.size(), 500u);
    EXPECT_EQ(seen.front(), "j519");
    EXPECT_EQ(seen.back(), "j20");
    // 4k needs a multiple of three and text mode an even number, hence multiples of six. 0, 6, 12
    // and 18 lie below the newest 500 and are not counted.
    EXPECT_EQ(page("?tier=4k&mode=%E6%96%87%E7%94%9F%E5%9B%BE").at("total"), 83) << "n divisible by 6, 24 to 516";
    EXPECT_EQ(page("?q=%E7%AC%AC%20519%20").at("total"), 1);
    EXPECT_EQ(page("?fav=1").at("total"), 0);

    // The request is well formed and its image exists, so the 503 comes from the missing index.
    auto refused = mark({{"id", "g1.png"}, {"fav", true}});
    EXPECT_EQ(refused.status, 503) << refused.body;
}

}  // namespace
}  // namespace workbench_test
