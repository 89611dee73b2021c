// The gallery index against real files in a temporary data folder: how it
// follows history.jsonl by offset, the marks and their file, a damaged
// database, the search and the cursor paging.
#include "app/gallery/gallery_index.h"
#include "app/errors/user_error.h"
#include "app/gallery/gallery_query.h"
#include "app/store/history.h"
#include "core/json.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

namespace {

namespace json = boost::json;
using app::GalleryIndex;
using app::GalleryQuery;
using app::GalleryStatus;
using testing_support::eventually;
using testing_support::TempDir;

std::string record_line(int n, const std::string& prompt = "", const std::string& time = "") {
    json::object r{
        {"time", time.empty()
                     ? "2026-01-" + std::string(n % 28 < 9 ? "0" : "") + std::to_string(n % 28 + 1) + " 10:00:00"
                     : time},
        {"job", "job" + std::to_string(n)},
        {"mode", n % 2 ? "图生图" : "文生图"},
        {"quality", n % 3 ? "2k" : "4k"},
        {"prompt", prompt.empty() ? "prompt number " + std::to_string(n) : prompt},
        {"size", "1024x1024"},
        {"ratio", ""},
        {"refs", json::array{}},
        {"results",
         json::array{json::object{
             {"id", "img" + std::to_string(n) + ".png"}, {"url", "/files/outputs/img"}, {"w", 1}, {"h", 1}}}},
    };
    return json::serialize(r) + "\n";
}

void append(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << bytes;
}

void rewrite(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class GalleryIndexTest : public ::testing::Test {
protected:
    TempDir dir;
    app::GalleryFiles files = app::GalleryFiles::in(dir.path());

    std::unique_ptr<GalleryIndex> open() {
        auto index = std::make_unique<GalleryIndex>(files);
        index->start();
        return index;
    }

    // Waits until the index holds `rows` lines and has read to the end
    // (after `rebuilds` rebuilds, when that is what is awaited).
    static bool settled(GalleryIndex& index, std::int64_t rows, std::int64_t rebuilds = -1) {
        index.history_appended();
        return eventually([&] {
            const GalleryStatus s = index.status();
            return s.state == GalleryStatus::State::ready && s.caught_up && s.rows == rows &&
                   (rebuilds < 0 || s.rebuilds == rebuilds);
        });
    }

    static std::vector<std::string> jobs(GalleryIndex& index, GalleryQuery q = {}) {
        q.limit = app::GALLERY_MAX_LIMIT;
        auto page = index.query(q);
        EXPECT_TRUE(page);
        std::vector<std::string> out;
        if (page)
            for (const auto& item : page->items) out.emplace_back(item.at("job").as_string());
        return out;
    }
};

TEST_F(GalleryIndexTest, FollowsTheFileByOffset) {
    std::string lines;
    for (int i = 0; i < 5; ++i) lines += record_line(i);
    rewrite(files.history, lines);
    auto index = open();
    ASSERT_TRUE(settled(*index, 5));
    EXPECT_EQ(index->status().rebuilds, 0);

    // An append is read on its own, without starting again.
    append(files.history, record_line(5));
    ASSERT_TRUE(settled(*index, 6));
    EXPECT_EQ(index->status().rebuilds, 0);

    // A torn last line is not indexed until its line end comes.
    const std::string whole = record_line(6);
    append(files.history, whole.substr(0, whole.size() / 2));
    index->history_appended();
    ASSERT_TRUE(settled(*index, 6));
    EXPECT_DOUBLE_EQ(index->status().indexed, 1.0);
    append(files.history, whole.substr(whole.size() / 2));
    ASSERT_TRUE(settled(*index, 7));
    EXPECT_EQ(jobs(*index).size(), 7u);

    // Lines in CR LF and CR, a blank line, a line that is no JSON and a
    // line over 16 MiB (skipped unread) between records.
    std::string crlf = record_line(7);
    crlf.insert(crlf.size() - 1, "\r");
    std::string cr = record_line(8);
    cr.back() = '\r';
    append(files.history, crlf + cr + "\n" + "not json\n" + std::string((16 << 20) + 10, 'x') + "\n" + record_line(9));
    ASSERT_TRUE(settled(*index, 10));
    EXPECT_EQ(index->status().rebuilds, 0);

    // A shorter file, and a file whose first bytes changed, are indexed from the start.
    rewrite(files.history, record_line(100) + record_line(101));
    ASSERT_TRUE(settled(*index, 2, 1));
    std::string same_length = record_line(200) + record_line(201);
    same_length += std::string(lines.size() * 3, ' ') + "\n";
    rewrite(files.history, same_length);
    ASSERT_TRUE(settled(*index, 2, 2));
    const auto now = jobs(*index);
    EXPECT_EQ(std::set<std::string>(now.begin(), now.end()), (std::set<std::string>{"job200", "job201"}));

    // Where it was is kept: a new index on the same database reads only what is new.
    index.reset();
    append(files.history, record_line(202));
    index = open();
    ASSERT_TRUE(settled(*index, 3));
    EXPECT_EQ(index->status().rebuilds, 0);
}

TEST_F(GalleryIndexTest, ALineTrickledInOneByteAtATimeIsIndexedOnceWhole) {
    rewrite(files.history, record_line(1));
    auto index = open();
    ASSERT_TRUE(settled(*index, 1));
    const std::string line = record_line(2, "trickled in");
    for (char c : line) {
        append(files.history, std::string(1, c));
        index->history_appended();
        EXPECT_LE(index->status().rows, 1);
    }
    ASSERT_TRUE(settled(*index, 2));
    GalleryQuery q;
    q.q = "trickled";
    EXPECT_EQ(jobs(*index, q), std::vector<std::string>{"job2"});
}

TEST_F(GalleryIndexTest, SomethingElseInPlaceOfTheFilesNeitherBlocksNorStops) {
    // A pipe where the history belongs would block a read: it is not read.
    ASSERT_EQ(::mkfifo(files.history.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(files.marks.c_str(), 0600), 0);
    {
        auto index = open();
        ASSERT_TRUE(eventually([&] { return index->status().state == GalleryStatus::State::ready; }));
        index->history_appended();
        ASSERT_TRUE(index->query({}));
        EXPECT_EQ(index->query({})->total, 0);
    }  // and the index ends at once
    // A folder where the database belongs: unavailable, and said why.
    std::filesystem::remove(files.database);
    std::filesystem::create_directory(files.database);
    auto index = open();
    ASSERT_TRUE(eventually([&] { return index->status().state == GalleryStatus::State::unavailable; }));
    EXPECT_FALSE(index->status().reason.empty());
    EXPECT_FALSE(index->query({}));
}

TEST_F(GalleryIndexTest, CatchesUpInBatchesOnItsThreadAndFollowsHistoryAppends) {
    std::string lines;
    for (int i = 0; i < 5 * GalleryIndex::BATCH_LINES + 7; ++i) lines += record_line(i);
    rewrite(files.history, lines);
    auto index = open();
    // The start does not wait: the first answer comes while indexing goes on.
    auto first = index->query({});
    ASSERT_TRUE(first);
    EXPECT_LE(first->indexed, 1.0);
    ASSERT_TRUE(settled(*index, 5 * GalleryIndex::BATCH_LINES + 7));
    EXPECT_EQ(index->query({})->indexed, 1.0);

    // The service's own history writer, then the wake-up its caller gives.
    app::History history(files.history);
    history.append_history(core::parse_json(record_line(99999, "from the writer")).as_object());
    ASSERT_TRUE(settled(*index, 5 * GalleryIndex::BATCH_LINES + 8));
    GalleryQuery q;
    q.q = "from the writer";
    EXPECT_EQ(jobs(*index, q), std::vector<std::string>{"job99999"});
}

TEST_F(GalleryIndexTest, MarksSurviveARebuildAndALostDatabase) {
    rewrite(files.history, record_line(1) + record_line(2) + record_line(3));
    auto index = open();
    ASSERT_TRUE(settled(*index, 3));
    index->set_mark("img1.png", true, std::nullopt);
    index->set_mark("img2.png", std::nullopt, true);
    index->set_mark("img3.png", true, std::nullopt);
    index->set_mark("img3.png", false, std::nullopt);  // the last line of an id wins
    const auto m = index->set_mark("img2.png", true, std::nullopt);
    EXPECT_TRUE(m.fav);
    EXPECT_TRUE(m.hidden);  // the other mark kept
    EXPECT_THROW(index->set_mark("../secret", true, std::nullopt), app::UserError);
    EXPECT_THROW(index->set_mark(std::string("a\nb"), true, std::nullopt), app::UserError);

    auto check = [&](GalleryIndex& idx) {
        GalleryQuery fav;
        fav.fav_only = true;
        EXPECT_EQ(jobs(idx, fav), std::vector<std::string>{"job1"});  // job2's one image is hidden
        fav.show_hidden = true;
        EXPECT_EQ(jobs(idx, fav), (std::vector<std::string>{"job2", "job1"}));
        GalleryQuery all;
        all.show_hidden = true;
        auto page = idx.query(all);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->items.size(), 3u);
        const auto& img2 = page->items[1].at("results").at(0);
        EXPECT_EQ(img2.at("fav"), true);
        EXPECT_EQ(img2.at("hidden"), true);
        EXPECT_EQ(page->items[0].at("results").at(0).at("fav"), false);
        EXPECT_EQ(jobs(idx).size(), 2u);
    };
    check(*index);

    // A rebuild (the file's first bytes changed) drops the rows, never the marks.
    std::string changed = record_line(1) + record_line(2) + record_line(3);
    changed.replace(changed.find("10:00:00"), 8, "11:00:00");
    rewrite(files.history, changed);
    ASSERT_TRUE(settled(*index, 3, 1));
    check(*index);

    // The database lost: the marks come back from their file.
    index.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(files.database.string() + suffix);
    index = open();
    ASSERT_TRUE(settled(*index, 3));
    check(*index);
}

TEST_F(GalleryIndexTest, ADamagedDatabaseFallsBackAndSaysSoOnce) {
    rewrite(files.history, record_line(1));
    std::string garbage(64 << 10, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) % 251);
    rewrite(files.database, garbage);
    testing::internal::CaptureStdout();
    auto index = open();
    ASSERT_TRUE(eventually([&] { return index->status().state == GalleryStatus::State::unavailable; }));
    EXPECT_FALSE(index->query({}));
    EXPECT_FALSE(index->query({}));
    try {
        index->set_mark("img1.png", true, std::nullopt);
        ADD_FAILURE() << "a mark on an unavailable index";
    } catch (const app::UserError& e) {
        EXPECT_EQ(e.status(), 503);
    }
    index->history_appended();
    index.reset();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string said = "图库索引不可用";
    ASSERT_NE(out.find(said), std::string::npos) << out;
    EXPECT_EQ(out.find(said, out.find(said) + 1), std::string::npos) << out;
    EXPECT_NE(out.find("not a database"), std::string::npos) << out;
    // The damaged file is left as it was.
    EXPECT_EQ(testing_support::read_file(files.database), garbage);
}

TEST_F(GalleryIndexTest, ADatabaseBusyForAMomentIsNotGivenUp) {
    rewrite(files.history, record_line(1));
    auto index = open();
    ASSERT_TRUE(settled(*index, 1));
    // Another program holds the write lock past the index's wait for it.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(files.database.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    try {
        index->set_mark("img1.png", true, std::nullopt);
        ADD_FAILURE() << "a mark written past another's lock";
    } catch (const app::UserError& e) {
        EXPECT_EQ(e.status(), 503);
        EXPECT_TRUE(e.retryable());
    }
    EXPECT_EQ(index->status().state, GalleryStatus::State::ready);
    ASSERT_TRUE(index->query({}));  // readers go on beside the writer (WAL)
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_TRUE(index->set_mark("img1.png", true, std::nullopt).fav);
    GalleryQuery fav;
    fav.fav_only = true;
    EXPECT_EQ(jobs(*index, fav), std::vector<std::string>{"job1"});
}

TEST_F(GalleryIndexTest, SearchFindsSubstringsAndTakesHostileTextLiterally) {
    struct Line {
        int n;
        std::string prompt;
    };
    const std::vector<Line> lines = {
        {1, "一只在雪山上奔跑的白色狐狸"}, {2, "城市夜景，霓虹灯下的雨"}, {3, "say \"hello\" to the *stars*"},
        {4, "NEAR(cat dog) OR mouse"},     {5, "50% off_sale \\ back"},   {6, "#10 plain"},
    };
    std::string text;
    for (const auto& l : lines) text += record_line(l.n, l.prompt);
    rewrite(files.history, text);
    auto index = open();
    ASSERT_TRUE(settled(*index, static_cast<std::int64_t>(lines.size())));

    struct Case {
        std::string q;
        std::vector<std::string> jobs;
    };
    const std::vector<Case> cases = {
        {"雪山上", {"job1"}},  // a Chinese substring (trigram)
        {"霓虹灯", {"job2"}},
        {"狐狸", {"job1"}},  // two characters: read with LIKE
        {"雨", {"job2"}},
        {"\"", {"job3"}},  // a lone quote
        {"\"hello\"", {"job3"}},
        {"*", {"job3"}},
        {"*stars*", {"job3"}},
        {"NEAR(", {"job4"}},
        {"OR", {"job4"}},  // short, and no operator
        {"OR mouse", {"job4"}},
        {"cat OR stars", {}},  // not an OR of two words
        {"prompt:", {}},       // no column filter
        {"%", {"job5"}},       // LIKE's wildcards taken as they are
        {"_", {"job5"}},
        {"\\", {"job5"}},
        {"f_s", {"job5"}},  // three characters: the trigram index, as literal
        {"5_", {}},         // "50" would match an unescaped _
        {"%o", {}},         // and every "o" an unescaped %
        {"#10", {"job6"}},
        {"PLAIN", {"job6"}},  // case folded
        {"nothing like it", {}},
    };
    for (const auto& c : cases) {
        GalleryQuery q;
        q.q = c.q;
        EXPECT_EQ(jobs(*index, q), c.jobs) << c.q;
        EXPECT_EQ(index->query(q)->total, static_cast<std::int64_t>(c.jobs.size())) << c.q;
    }
}

TEST_F(GalleryIndexTest, FiltersAndQueryChecks) {
    std::string text;
    for (int i = 0; i < 12; ++i) text += record_line(i);
    rewrite(files.history, text);
    auto index = open();
    ASSERT_TRUE(settled(*index, 12));
    struct Case {
        std::function<void(GalleryQuery&)> set;
        std::int64_t total;
    };
    const std::vector<Case> cases = {
        {[](GalleryQuery&) {}, 12},
        {[](GalleryQuery& q) { q.tier = "4k"; }, 4},  // 0, 3, 6, 9
        {[](GalleryQuery& q) { q.mode = "图生图"; }, 6},
        {[](GalleryQuery& q) { q.from = "2026-01-05"; }, 8},  // days 5..12
        {[](GalleryQuery& q) { q.to = "2026-01-05"; }, 5},    // days 1..5, the last day whole
        {[](GalleryQuery& q) { q.from = "2026-01-03", q.to = "2026-01-04", q.tier = "2k"; }, 1},  // day 3 is i=2
        {[](GalleryQuery& q) { q.tier = "' OR 1=1 --"; }, 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        GalleryQuery q;
        cases[i].set(q);
        auto page = index->query(q);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->total, cases[i].total) << i;
        EXPECT_EQ(static_cast<std::int64_t>(page->items.size()), cases[i].total) << i;
    }
    const std::vector<std::function<void(GalleryQuery&)>> refused = {
        [](GalleryQuery& q) { q.limit = 0; },
        [](GalleryQuery& q) { q.limit = 201; },
        [](GalleryQuery& q) { q.from = "2026-1-5"; },
        [](GalleryQuery& q) { q.to = "yesterday!"; },
        [](GalleryQuery& q) { q.cursor = "!!"; },
        [](GalleryQuery& q) { q.cursor = "aGVsbG8"; },  // base64, but of no cursor
        [](GalleryQuery& q) { q.q = std::string(5000, 'a'); },
    };
    for (std::size_t i = 0; i < refused.size(); ++i) {
        GalleryQuery q;
        refused[i](q);
        try {
            index->query(q);
            ADD_FAILURE() << i;
        } catch (const app::UserError& e) {
            EXPECT_EQ(e.status(), 400) << i;
        }
    }
}

TEST_F(GalleryIndexTest, CursorPagesAcrossAppendsWithoutDuplicatesOrGaps) {
    std::string text;
    // Equal times on purpose: the row breaks the tie.
    for (int i = 0; i < 250; ++i)
        text += record_line(i, "", "2026-02-01 12:00:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60));
    rewrite(files.history, text);
    auto index = open();
    ASSERT_TRUE(settled(*index, 250));
    std::vector<std::string> seen;
    GalleryQuery q;
    q.limit = 7;
    int pages = 0;
    for (;;) {
        auto page = index->query(q);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->total, 250 + (pages > 0 ? 30 : 0));
        for (const auto& item : page->items) seen.emplace_back(item.at("job").as_string());
        if (pages++ == 0) {
            // Newer records arrive while the user pages: they sort before
            // the cursor and do not shift the pages after it.
            std::string more;
            for (int i = 1000; i < 1030; ++i) more += record_line(i, "", "2026-03-01 00:00:00");
            append(files.history, more);
            ASSERT_TRUE(settled(*index, 280));
        }
        if (!page->next) break;
        q.cursor = *page->next;
    }
    EXPECT_EQ(seen.size(), 250u);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 250u);
    EXPECT_EQ(pages, (250 + 6) / 7);
}

TEST_F(GalleryIndexTest, APageOfLargeRecordsStopsAtItsBudgetAndGoesOnInTheNext) {
    std::string text;
    for (int i = 0; i < 3; ++i) {
        auto r = core::parse_json(record_line(i)).as_object();
        r["refs"] = json::array{json::string(std::string(12 << 20, 'r'))};
        text += json::serialize(r) + "\n";
    }
    rewrite(files.history, text);
    auto index = open();
    ASSERT_TRUE(settled(*index, 3));
    auto first = index->query({});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->total, 3);
    EXPECT_EQ(first->items.size(), 2u);
    ASSERT_TRUE(first->next);
    GalleryQuery q;
    q.cursor = *first->next;
    auto second = index->query(q);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->items.size(), 1u);
    EXPECT_EQ(second->items[0].at("job"), "job0");
    EXPECT_FALSE(second->next);
}

TEST(GalleryQueryTest, CursorRoundTripAndFtsQuoting) {
    for (const app::GalleryCursor c : {app::GalleryCursor{app::GalleryCursor::Kind::row, 123456789},
                                       app::GalleryCursor{app::GalleryCursor::Kind::position, 0}}) {
        const app::GalleryCursor back = app::decode_cursor(app::encode_cursor(c));
        EXPECT_EQ(back.kind, c.kind);
        EXPECT_EQ(back.value, c.value);
    }
    EXPECT_EQ(app::fts_phrase("a \"b\" c"), "\"a \"\"b\"\" c\"");
    EXPECT_EQ(app::like_pattern("5%_\\"), "%5\\%\\_\\\\%");
    EXPECT_EQ(app::utf8_length("雪山a"), 3u);
}

}  // namespace
