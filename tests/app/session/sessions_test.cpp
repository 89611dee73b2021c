/*
 * Exercises a store of login sessions: the form of its ids, when a session ends, what unknown or
 * dropped ids give, and what a page may see of a login. Where time matters the store is handed a
 * clock that the test sets itself, so nothing has to wait. The last test runs writers and readers
 * on one shared record to show that an identity is replaced as a whole.
 */
#include "app/session/sessions.h"

#include "core/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace json = boost::json;

TEST(Sessions, IdsAre43UrlSafeCharacters) {
    // regex_match covers the whole string, so an id of 42 or 44 characters fails too.
    static const std::regex form("[A-Za-z0-9_-]{43}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto id = app::Sessions::new_session_id();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Sessions, ExpireAtTheFirstLookUpPastTheirLifetime) {
    double now = 1000.0;
    app::Sessions store(60.0, [&] { return now; });
    auto sid = store.new_session("tok", json::object{{"email", "a@b.c"}, {"user", {{"id", 1}}}});
    now = 1059.0;
    auto s = store.get_session(sid);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->identity.with_lock([](const app::SessionIdentity& id) { return id.seen; }),
              1059.0);  // use is noted ...
    now = 1060.5;
    EXPECT_FALSE(store.get_session(sid));  // ... but does not extend the lifetime
    // Back at 1000 the session would be within its 60 seconds again, so a miss now can only mean
    // the record is gone.
    now = 1000.0;
    EXPECT_FALSE(store.get_session(sid)) << "the expired look-up removed it";
}

TEST(Sessions, UnknownEmptyAndDropped) {
    app::Sessions store(60.0);
    EXPECT_FALSE(store.get_session(""));
    EXPECT_FALSE(store.get_session("nope"));
    auto sid = store.new_session("tok", json::object{});
    auto dropped = store.drop_session(sid);
    ASSERT_TRUE(dropped);
    // The dropped record stays readable in the caller's hands; it has no e-mail because the login
    // gave none.
    EXPECT_EQ(dropped->token, "tok");
    EXPECT_FALSE(store.email_of(*dropped));
    EXPECT_FALSE(store.get_session(sid));
    EXPECT_FALSE(store.drop_session(sid));
}

TEST(Sessions, PublicViewHidesTheToken) {
    app::Sessions store(60.0, [] { return 5.0; });
    // A null user must come out as an empty object, and "since" is the fixed clock's 5.0.
    auto sid = store.new_session("secret-token", json::object{{"email", "a@b.c"}, {"user", nullptr}});
    auto view = store.public_session(*store.get_session(sid), json::object{{"name", "Lumaro"}});
    EXPECT_EQ(core::to_json(view),
              R"({"authenticated":true,"email":"a@b.c","user":{},"product":{"name":"Lumaro"},"since":5.0})");
}

// Refreshes, look-ups and the pages' views of one login from many threads at
// once: each view shows one whole identity (the e-mail and the user that
// were set together), never a mix.
TEST(Sessions, AnIdentityChangedWhileReadIsSeenWhole) {
    app::Sessions store(600.0);
    auto sid = store.new_session("tok", json::object{{"email", "0@b.c"}, {"user", {{"n", 0}}}});
    auto rec = store.get_session(sid);
    ASSERT_TRUE(rec);
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            for (int i = 1; i <= 2000; ++i) {
                // One writer uses even numbers and the other odd (2 and 3 in the first round), so
                // no two updates share a number and a mixed pair shows.
                const int n = i * 2 + w;
                store.refresh_identity(*rec, std::to_string(n) + "@b.c", json::object{{"n", n}});
            }
        });
    for (int r = 0; r < 3; ++r)
        threads.emplace_back([&] {
            while (!stop) {
                auto view = store.public_session(*rec, json::object{});
                const auto n = view.at("user").as_object().at("n").as_int64();
                if (view.at("email").as_string() != std::to_string(n) + "@b.c") ++mixed;
                (void)store.get_session(sid);
                (void)store.email_of(*rec);
            }
        });
    // The two writers are joined before stop is set, which keeps the readers running through every
    // update.
    threads[0].join();
    threads[1].join();
    stop = true;
    for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();
    EXPECT_EQ(mixed, 0);
}

}  // namespace
