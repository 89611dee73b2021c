/*
 * Checks the session store by driving it through a clock that each timed test supplies. A test
 * opens a session, looks it up or drops it by the returned id, and compares what comes back; the
 * store keeps state between calls, so the order of look-ups matters.
 */
#include "app/session/sessions.h"

#include "core/json.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

namespace json = boost::json;

TEST(Sessions, IdsAre43UrlSafeCharacters) {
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
    EXPECT_EQ(s->seen, 1059.0);  // use is noted ...
    // Opened at 1000 with 60 seconds to live, the session ends at 1060, whatever its last use at
    // 1059.
    now = 1060.5;
    EXPECT_FALSE(store.get_session(sid));  // ... but does not extend the lifetime
    // Turned back, the clock puts the session within its lifetime again, so only its removal
    // explains the miss.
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
    EXPECT_EQ(dropped->token, "tok");
    EXPECT_FALSE(dropped->email);
    EXPECT_FALSE(store.get_session(sid));
    EXPECT_FALSE(store.drop_session(sid));
}

TEST(Sessions, PublicViewHidesTheToken) {
    app::Sessions store(60.0, [] { return 5.0; });
    // A null user appears in the view as an empty object.
    auto sid = store.new_session("secret-token", json::object{{"email", "a@b.c"}, {"user", nullptr}});
    auto view = store.public_session(*store.get_session(sid), json::object{{"name", "Lumaro"}});
    EXPECT_EQ(core::to_json(view),
              R"({"authenticated":true,"email":"a@b.c","user":{},"product":{"name":"Lumaro"},"since":5.0})");
}

}  // namespace
