#include "app/channel/key_pool.h"

#include "core/config_file.h"
#include "core/json.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using testing_support::TempDir;

// A clock the test moves by hand, in seconds since the epoch.
struct ManualClock {
    // The tests depend on differences from this start, not on the start itself.
    double t = 1'700'000'000.0;
    // The returned function holds a pointer to this clock, so the clock must outlive the pool; the
    // tests declare it first for that reason. Cool-down lengths keep their defaults, which the
    // expected 6 s and 15 s rely on.
    app::KeyPoolTimings timings() {
        app::KeyPoolTimings o;
        o.now = [this] { return t; };
        return o;
    }
};

const char* ABCD = R"({"keys":[{"key":"sk-a"},{"key":"sk-b","enabled":false},{"key":"sk-c"},{"key":"sk-d"}]})";

// The row of `key` in status(), found by its place in the pool (short keys
// share a mask).
boost::json::object row(const app::KeyPool& pool, std::string_view key) {
    const std::string label = pool.channel_label(key);  // "通道 N"
    const std::size_t n = std::strtoul(label.substr(label.rfind(' ') + 1).c_str(), nullptr, 10);
    auto rows = pool.status();
    if (n >= 1 && n <= rows.size()) return rows[n - 1].as_object();
    ADD_FAILURE() << "no row for " << key;
    return {};
}

TEST(KeyPool, Masks) {
    struct Case {
        const char* key;
        const char* mask;
    };
    const Case cases[] = {
        {"sk-proj-0123456789abcdefghijklmnopqrstuv", "sk-proj…stuv"},  // 40, a usual length: first 7, last 4
        {"sk-0123456789abcdef0123456789abcd", "sk-0123…abcd"},         // 33: 11 is still a third
        {"sk-0123456789abcdef0123456789abc", "sk-0123…abc"},           // 32: a third is 10
        {"sk-0123456789abcdef", "sk-0…ef"},                            // 19: 6 shown, 7 : 4 between the ends
        {"123456789012345", "1234…5"},                                 // 15: 5 shown
        {"12345678901234", "1234…"},                                   // 14: first 4 only
        {"12345678901", "123…"},                                       // 11: a third is 3
        {"abc", "a…"},                                                 //
        {"ab", "…"},                                                   // nothing of it at all
        {"密钥密钥密钥密钥密钥密钥密钥密钥", "密钥密钥…钥"},           // counted in characters
    };
    for (const auto& c : cases) EXPECT_EQ(app::KeyPool::mask(c.key), c.mask) << c.key;
}

TEST(KeyPool, LoadsEntriesInFileOrder) {
    TempDir d;
    auto file = d.write("keys.json", R"({
        "base_url": "https://127.0.0.1:1/v1/",
        "keys": [
            {"key": " sk-first-key-0001 ", "note": "主力"},
            {"key": ""}, {"key": null}, {"nokey": 1}, "not an object",
            {"key": "sk-second", "enabled": false},
            {"key": "sk-third", "enabled": 1}
        ]})");
    app::KeyPool pool(file);
    EXPECT_EQ(pool.base_url(), "https://127.0.0.1:1/v1");
    EXPECT_EQ(pool.live_count(), 2);
    EXPECT_EQ(pool.channel_label("sk-first-key-0001"), "通道 1");
    EXPECT_EQ(pool.channel_label("sk-third"), "通道 3");  // disabled keys keep their number
    EXPECT_EQ(pool.channel_label("sk-gone"), "通道 ?");
    auto status = pool.status();
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(
        core::to_json(status[0]),
        R"({"mask":"sk-f…1","enabled":true,"dead":false,"cooling":0.0,"ok":0,"busy":0,"fail":0,"note":"主力","last_error":""})");
    for (const auto& row : status) EXPECT_EQ(core::to_json(row).find("sk-second\""), std::string::npos);
}

TEST(KeyPool, FailedReloadKeepsThePreviousKeys) {
    TempDir d;
    auto file = d.write("keys.json", R"({"keys":[{"key":"sk-a"},{"key":"sk-b"}]})");
    app::KeyPool pool(file);
    // With no base_url in the file, a new pool falls back to the built-in provider base.
    EXPECT_EQ(pool.base_url(), app::default_provider_base());
    d.write("keys.json", "{broken");
    // The parse error reaches the caller, yet the pool stays usable and a later load() of a good
    // file succeeds.
    EXPECT_THROW(pool.load(), core::ConfigError);
    EXPECT_EQ(pool.live_count(), 2);
    d.write("keys.json", R"({"keys":[{"key":"sk-c"}]})");
    pool.load();
    EXPECT_EQ(pool.live_count(), 1);
    EXPECT_EQ(pool.channel_label("sk-c"), "通道 1");
}

TEST(KeyPool, AReloadChangesTheBaseOnlyWhenTheFileGivesOne) {
    struct Case {
        const char* base_member;  // the file's `base_url` member, or "" for none
        const char* base;         // the base after the reload
        const char* why;
    };
    const Case cases[] = {
        {R"("base_url":"http://127.0.0.1:2/v2//",)", "http://127.0.0.1:2/v2", "a new base, trailing / removed"},
        {"", "http://127.0.0.1:1/v1", "absent: the previous base stays"},
        {R"("base_url":null,)", "http://127.0.0.1:1/v1", "null: the previous base stays"},
        {R"("base_url":"",)", "http://127.0.0.1:1/v1", "empty: the previous base stays"},
    };
    for (const auto& c : cases) {
        TempDir d;
        // The key list starts empty, so a live count of 1 after the reload proves the new file was
        // taken in even where the base stays the same.
        auto file = d.write("keys.json", R"({"base_url":"http://127.0.0.1:1/v1","keys":[]})");
        app::KeyPool pool(file);
        // The member is spliced in right after the brace, so a non-empty one must bring its own
        // trailing comma.
        d.write("keys.json", std::string("{") + c.base_member + R"("keys":[{"key":"sk-a"}]})");
        pool.load();
        EXPECT_EQ(pool.base_url(), c.base) << c.why;
        EXPECT_EQ(pool.live_count(), 1) << c.why;
    }
    // A base that is not text is refused like a broken file: nothing changes.
    TempDir d;
    auto file = d.write("keys.json", R"({"base_url":"http://127.0.0.1:1/v1","keys":[{"key":"sk-a"}]})");
    app::KeyPool pool(file);
    // The empty list matters: had the keys been replaced before the base was refused, the live
    // count would drop to 0.
    d.write("keys.json", R"({"base_url":42,"keys":[]})");
    EXPECT_THROW(pool.load(), core::ConfigError);
    EXPECT_EQ(pool.base_url(), "http://127.0.0.1:1/v1");
    EXPECT_EQ(pool.live_count(), 1);
}

// The waits and cool-downs worked out in the tests below rest on these defaults; changing either
// cool-down moves their expected numbers.
TEST(KeyPool, DefaultTimingsAreTheClassConstants) {
    app::KeyPoolTimings t;
    EXPECT_EQ(t.queue_cooldown_s, app::KeyPool::QUEUE_COOLDOWN);
    EXPECT_EQ(t.error_cooldown_s, app::KeyPool::ERROR_COOLDOWN);
    EXPECT_EQ(app::KeyPool::QUEUE_COOLDOWN, 6.0);
    EXPECT_EQ(app::KeyPool::ERROR_COOLDOWN, 15.0);
    EXPECT_EQ(t.fail_pause_s, 1.5);
}

TEST(KeyPool, AcquireRotatesOverTheUsableKeys) {
    TempDir d;
    ManualClock clock;
    app::KeyPool pool(d.write("keys.json", ABCD), clock.timings());
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) got.push_back(pool.acquire().key.value_or("none"));
    EXPECT_EQ(got, (std::vector<std::string>{"sk-a", "sk-c", "sk-d", "sk-a"}));  // the disabled key is never handed out

    pool.report("sk-c", app::KeyOutcome::dead, "invalid api key");
    got.clear();
    for (int i = 0; i < 4; ++i) got.push_back(pool.acquire().key.value_or("none"));
    // The cursor now indexes a shorter list: the rotation shifts but never
    // returns a dead key and still alternates.
    for (const auto& k : got) EXPECT_NE(k, "sk-c");
    // Two usable keys remain, so the results must alternate; which of them comes first is
    // deliberately left open.
    EXPECT_NE(got[0], got[1]);
    EXPECT_EQ(got[0], got[2]);
}

TEST(KeyPool, CoolingKeysAreSkippedThenWaitedFor) {
    TempDir d;
    ManualClock clock;
    app::KeyPool pool(d.write("keys.json", R"({"keys":[{"key":"sk-a"},{"key":"sk-b"}]})"), clock.timings());
    pool.report("sk-a", app::KeyOutcome::busy);  // rests 6 s
    EXPECT_EQ(pool.acquire().key, "sk-b");
    EXPECT_EQ(pool.acquire().key, "sk-b");  // the cooling key is passed over every time

    clock.t += 1.0;
    pool.report("sk-b", app::KeyOutcome::fail, "HTTP 500");  // rests 15 s from now
    // Checks both halves of the answer: a key comes with a wait of 0, while no key with a positive
    // wait means the caller should try again after that long.
    auto expect = [&](std::optional<std::string> key, double wait, const char* why) {
        app::Acquired a = pool.acquire();
        EXPECT_EQ(a.key, key) << why;
        EXPECT_NEAR(a.wait, wait, 1e-9) << why;
    };
    // One second has passed of sk-a's 6, leaving 5; sk-b still has its full 15, and the shorter
    // wait is the one returned.
    expect(std::nullopt, 5.0, "both cooling: until sk-a's cool-down ends");
    clock.t += 4.8;
    expect(std::nullopt, 0.4, "0.2 s left, but never less than 0.4");
    clock.t += 0.2;
    expect("sk-a", 0.0, "a cool-down that ends now is over");
    pool.report("sk-a", app::KeyOutcome::busy);
    expect(std::nullopt, 6.0, "the earlier of sk-a (6 s) and sk-b (10 s)");
}

// A wait of -1 sets a pool where waiting cannot help apart from one whose keys are merely cooling.
// Disabled, retired and absent keys all lead to it.
TEST(KeyPool, NoUsableKeyMeansNoWait) {
    struct Case {
        const char* file;
        const char* why;
    } cases[] = {
        {R"({})", "no keys at all"},
        {R"({"keys":[{"key":"sk-a","enabled":false},{"key":"sk-b","enabled":0}]})", "every key disabled"},
    };
    TempDir d;
    for (const auto& c : cases) {
        // The directory is shared, so each pass overwrites keys.json; that works because the pool
        // reads it on construction.
        app::KeyPool pool(d.write("keys.json", c.file));
        app::Acquired a = pool.acquire();
        EXPECT_FALSE(a.key) << c.why;
        EXPECT_EQ(a.wait, -1.0) << c.why;
        EXPECT_EQ(pool.live_count(), 0) << c.why;
    }
    app::KeyPool pool(d.write("keys.json", R"({"keys":[{"key":"sk-a"}]})"));
    pool.report("sk-a", app::KeyOutcome::dead, "gone");
    EXPECT_EQ(pool.acquire().wait, -1.0) << "every key retired";
}

TEST(KeyPool, ReportsUpdateOneEntry) {
    struct Case {
        std::vector<std::pair<app::KeyOutcome, const char*>> reports;  // outcome, detail
        const char* row;                                               // the key's status row after them
        const char* why;
    } cases[] = {
        {{{app::KeyOutcome::ok, ""}},
         R"({"mask":"s…","enabled":true,"dead":false,"cooling":0.0,"ok":1,"busy":0,"fail":0,"note":"","last_error":""})",
         "a success counts"},
        {{{app::KeyOutcome::busy, "queue is full"}},
         R"({"mask":"s…","enabled":true,"dead":false,"cooling":6.0,"ok":0,"busy":1,"fail":0,"note":"","last_error":""})",
         "busy: 6 s, the text is not kept"},
        {{{app::KeyOutcome::fail, "HTTP 500：E1"}},
         R"({"mask":"s…","enabled":true,"dead":false,"cooling":15.0,"ok":0,"busy":0,"fail":1,"note":"","last_error":"HTTP 500：E1"})",
         "fail: 15 s and the text"},
        {{{app::KeyOutcome::fail, "E1"}, {app::KeyOutcome::ok, ""}},
         R"({"mask":"s…","enabled":true,"dead":false,"cooling":0.0,"ok":1,"busy":0,"fail":1,"note":"","last_error":"E1"})",
         "a success clears the cool-down, not the last error"},
        {{{app::KeyOutcome::busy, ""}, {app::KeyOutcome::dead, "invalid api key"}},
         R"({"mask":"s…","enabled":true,"dead":true,"cooling":6.0,"ok":0,"busy":1,"fail":0,"note":"","last_error":"invalid api key"})",
         "dead: flagged with the text, counters unchanged"},
    };
    TempDir d;
    for (const auto& c : cases) {
        ManualClock clock;
        app::KeyPool pool(d.write("keys.json", R"({"keys":[{"key":"sk-a"},{"key":"sk-b"}]})"), clock.timings());
        for (const auto& [outcome, detail] : c.reports) pool.report("sk-a", outcome, detail);
        EXPECT_EQ(core::to_json(row(pool, "sk-a")), c.row) << c.why;
        EXPECT_EQ(
            core::to_json(row(pool, "sk-b")),
            R"({"mask":"s…","enabled":true,"dead":false,"cooling":0.0,"ok":0,"busy":0,"fail":0,"note":"","last_error":""})")
            << c.why;
    }
}

TEST(KeyPool, StatusCutsTheLastErrorAndCountsDownTheCoolDown) {
    TempDir d;
    ManualClock clock;
    app::KeyPool pool(d.write("keys.json", R"({"keys":[{"key":"sk-a"}]})"), clock.timings());
    // The text has 132 characters and the limit is 120. Switching from x to y at 100 makes the cut
    // visible: 20 of the 30 y's remain.
    pool.report("sk-a", app::KeyOutcome::fail, std::string(100, 'x') + std::string(30, 'y') + "密钥");
    clock.t += 4.26;
    auto r = row(pool, "sk-a");
    // 15 s less 4.26 s leaves 10.74, shown as 10.7.
    EXPECT_EQ(r.at("cooling").as_double(), 10.7);  // rounded to one decimal
    EXPECT_EQ(r.at("last_error").as_string(), std::string(100, 'x') + std::string(20, 'y'));
    // Now 15.26 s have passed; the remainder is held at 0 instead of going negative.
    clock.t += 11;
    EXPECT_EQ(row(pool, "sk-a").at("cooling").as_double(), 0.0);
}

TEST(KeyPool, OnlyAReloadBringsARetiredKeyBack) {
    TempDir d;
    ManualClock clock;
    auto file = d.write("keys.json", R"({"keys":[{"key":"sk-a"},{"key":"sk-b"}]})");
    app::KeyPool pool(file, clock.timings());
    pool.report("sk-a", app::KeyOutcome::ok);
    pool.report("sk-a", app::KeyOutcome::dead, "invalid api key");
    pool.report("sk-a", app::KeyOutcome::ok);  // a late success does not revive it
    EXPECT_EQ(pool.live_count(), 1);
    EXPECT_TRUE(row(pool, "sk-a").at("dead").as_bool());
    clock.t += 3600;
    EXPECT_EQ(pool.acquire().key, "sk-b");
    EXPECT_EQ(pool.acquire().key, "sk-b");

    pool.load();
    EXPECT_EQ(pool.live_count(), 2);
    EXPECT_EQ(
        core::to_json(row(pool, "sk-a")),
        R"({"mask":"s…","enabled":true,"dead":false,"cooling":0.0,"ok":0,"busy":0,"fail":0,"note":"","last_error":""})");
}

TEST(KeyPool, ReportsAfterAReloadFindTheKeyByValue) {
    TempDir d;
    auto file = d.write("keys.json", R"({"keys":[{"key":"sk-a"},{"key":"sk-b"}]})");
    app::KeyPool pool(file);
    // Moves sk-b from second place to first. A report applied by its old position would land on
    // sk-c instead.
    d.write("keys.json", R"({"keys":[{"key":"sk-b"},{"key":"sk-c"}]})");
    pool.load();
    pool.report("sk-b", app::KeyOutcome::ok);         // now the first entry
    pool.report("sk-a", app::KeyOutcome::fail, "x");  // no longer listed: nothing happens
    auto status = pool.status();
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].at("ok"), 1);
    EXPECT_EQ(status[1].at("fail"), 0);
    EXPECT_EQ(pool.channel_label("sk-a"), "通道 ?");
    EXPECT_EQ(pool.channel_label("sk-b"), "通道 1");
}

// This pool needs no file and never has a key to give, yet it counts as one live channel, even
// after a dead report. Here -1 therefore does not mean that the channel is down.
TEST(KeyPool, TheGatewayPlaceholderHoldsNothing) {
    app::GatewayPool pool;
    app::Acquired a = pool.acquire();
    EXPECT_FALSE(a.key);
    EXPECT_EQ(a.wait, -1.0);
    pool.report("anything", app::KeyOutcome::dead, "x");
    EXPECT_EQ(pool.live_count(), 1);
    EXPECT_EQ(pool.status().size(), 0u);
    EXPECT_EQ(pool.channel_label("sk-a"), "Tavrel");
    EXPECT_EQ(pool.base_url(), "");
}

}  // namespace
