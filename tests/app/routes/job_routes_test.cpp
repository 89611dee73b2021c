// Polling, listing and cancelling jobs over real HTTP, with jobs of two
// accounts signed in at the account service's stand-in, run against the
// gateway's stand-in: whose jobs an account sees, queue places, elapsed
// time, the newest fifty, what a cancel does to a queued, running and
// finished job, and moving an account's waiting jobs among their places.
#include "core/json.h"
#include "workbench_fixture.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace workbench_test {
namespace {

// The tests compare this as the complete body, so a foreign job and a nonexistent one must answer
// with the very same bytes. Any difference would tell an account that the id exists.
const std::string NO_SUCH_JOB = R"({"error":"任务不存在"})";
const std::string CANCEL_LINE = "收到取消请求：已开始的这一张会做完，之后不再生成";

// Counts the entries whose text is exactly the cancel line, so other log lines do not disturb the
// count. Each match must also be a warning.
int cancel_lines(const json::object& view) {
    int n = 0;
    for (const auto& l : view.at("log").as_array())
        if (l.at("text") == CANCEL_LINE.c_str()) {
            EXPECT_EQ(l.at("kind"), "warn");
            ++n;
        }
    return n;
}

// Seconds since the epoch on the system clock. The tests use only the difference of two readings,
// as an upper bound for a job's elapsed time.
double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class JobRoutes : public WorkbenchRoutes {
protected:
    // Expects 200, so it suits only jobs that the session's account can see. Refused cancels are
    // posted directly by the tests. An answer that is not an object becomes an empty one, on which
    // a caller's at() throws.
    json::object cancel(const std::string& id, const std::string& sid) {
        auto r = post("/api/job/cancel", core::to_json(json::object{{"job_id", id}}), sid);
        EXPECT_EQ(r.status, 200) << r.body;
        json::value v = parsed(r);
        return v.is_object() ? v.get_object() : json::object();
    }
    json::object cancel(const std::string& id) { return cancel(id, sid_); }

    // Returns the raw answer, unlike cancel(), because the tests need the status and text of
    // refused moves as well.
    RawResponse move(const std::string& id, const std::string& to, const std::string& sid) {
        return post("/api/job/move", core::to_json(json::object{{"job_id", id}, {"to", to}}), sid);
    }
    // The places of `ids` in their lane, each read by its own account.
    std::vector<int> places(const std::vector<std::pair<std::string, std::string>>& id_and_sid) {
        std::vector<int> out;
        for (const auto& [id, sid] : id_and_sid) {
            auto r = get("/api/job?id=" + id, sid);
            EXPECT_EQ(r.status, 200) << r.body;
            json::value v = parsed(r);
            // A place of 0 means the job is not waiting: it runs or has ended. The -1 stands for
            // an unreadable answer and matches none of the expected places.
            out.push_back(v.is_object() ? static_cast<int>(v.at("queue_pos").to_number<int>()) : -1);
        }
        return out;
    }
};

TEST_F(JobRoutes, AnotherAccountsJobIsAsUnknownAsNoJob) {
    start();
    const std::string mine = generate({{"prompt", "p"}});
    const std::string other = login(OTHER);
    const std::string theirs = generate({{"prompt", "q"}}, other);
    // These targets are asked with the first account's session, so `theirs` is an existing job
    // seen from outside.
    struct Case {
        std::string target;
        const char* why;
    } cases[] = {
        {"/api/job?id=" + theirs, "another account's job"},
        {"/api/job?id=0123456789ab", "an unknown id"},
        {"/api/job?id=", "an empty id"},
        {"/api/job", "no id"},
    };
    for (const auto& c : cases) {
        auto r = get(c.target);
        EXPECT_EQ(r.status, 404) << c.why;
        EXPECT_EQ(r.body, NO_SUCH_JOB) << c.why;
    }
    EXPECT_EQ(get("/api/job?id=" + theirs, other).status, 200) << "its own account sees it";
    EXPECT_EQ(get("/api/job?id=" + mine, other).body, NO_SUCH_JOB);

    for (const std::string& body :
         {core::to_json(json::object{{"job_id", theirs}}), std::string(R"({"job_id":"nope"})"), std::string("{}")}) {
        auto r = post("/api/job/cancel", body);
        EXPECT_EQ(r.status, 404) << body;
        EXPECT_EQ(r.body, NO_SUCH_JOB) << body;
    }
    // A 404 alone would not prove that nothing happened, so the flag is read from the registry,
    // behind the route.
    EXPECT_FALSE(record(theirs)->cancel_requested()) << "another account cancelled it";
    EXPECT_EQ(cancel_lines(job_view(mine)), 0);
}

TEST_F(JobRoutes, QueuePlacesElapsedTimeAndCancellingQueuedAndRunningJobs) {
    gateway_.set_job_seconds(2);  // the first job holds the only slot meanwhile
    start({{"config/product.json", R"({"cloud_concurrency":1})"}});
    const double before = wall_now();
    const std::string a = generate({{"prompt", "a"}});
    const std::string b = generate({{"prompt", "b"}});
    const std::string c = generate({{"prompt", "c"}});
    // Until the first job has taken the slot it may itself be waiting, and the places expected
    // below for b and c would be one too low.
    job_when(a, [](const json::object& v) { return v.at("status") == "running"; });

    const json::object vb = job_view(b);
    // Read after b's view has come back, while `before` was read ahead of the first request. The
    // span between them therefore covers b's whole life up to that view.
    const double after = wall_now();
    EXPECT_EQ(job_view(a).at("queue_pos"), 0) << "running, not waiting";
    EXPECT_EQ(vb.at("queue_pos"), 1);
    EXPECT_EQ(job_view(c).at("queue_pos"), 2);
    EXPECT_EQ(vb.at("status"), "queued");
    EXPECT_FALSE(vb.contains("started"));
    const double waited = vb.at("elapsed").to_number<double>();
    EXPECT_GE(waited, 0.0);
    // Elapsed is given in tenths, so the bound is rounded up to a tenth and widened a little. With
    // 0.234 s between the readings it is 0.3 + 0.05 = 0.35.
    EXPECT_LE(waited, std::ceil((after - before) * 10) / 10 + 0.05) << "from its creation until now";
    auto list = parsed(get("/api/jobs")).at("jobs").as_array();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].at("queue_pos"), 2);  // c, the newest
    EXPECT_EQ(list[1].at("queue_pos"), 1);
    EXPECT_EQ(list[2].at("queue_pos"), 0);

    // A queued job: the flag and one line; a second request adds nothing.
    auto answer = cancel(b);
    EXPECT_EQ(answer.at("cancel"), true);
    // Either state is right: the queue may drop the cancelled job before or after the answer is
    // put together.
    EXPECT_TRUE(answer.at("status") == "queued" || answer.at("status") == "cancelled") << core::to_json(answer);
    EXPECT_EQ(cancel_lines(job_view(b)), 1);
    // Cancelling again still answers true, since it reports the flag and not whether this request
    // set it. The log is where a repeated cancel would show.
    EXPECT_EQ(cancel(b).at("cancel"), true);
    EXPECT_EQ(cancel_lines(job_view(b)), 1) << "a second cancel logs nothing more";
    // c going from place 2 to place 1 is the sign that b has really gone, and only then is b's
    // final status certain.
    job_when(c, [](const json::object& v) { return v.at("queue_pos") == 1; });  // b left the queue
    EXPECT_EQ(job_view(b).at("status"), "cancelled");

    // The running job: its image goes on, the job is cancelled after it.
    answer = cancel(a);
    // The status stays "running" because the image already begun is finished first; the flag takes
    // effect after it.
    EXPECT_EQ(answer, (json::object{{"status", "running"}, {"cancel", true}}));
    EXPECT_EQ(cancel(a), (json::object{{"status", "running"}, {"cancel", true}}));
    EXPECT_EQ(cancel_lines(job_view(a)), 1);
    EXPECT_EQ(cancel(c).at("cancel"), true);  // so that nothing runs after a
    const json::object ended = job_ended(a);
    EXPECT_EQ(ended.at("status"), "cancelled");
    EXPECT_EQ(ended.at("queue_pos"), 0);
    // On a job that ended as cancelled the answer is still true, as its flag remains set. A job
    // that ended as done or failed answers false, which CancellingAFinishedJobChangesNothing
    // checks.
    EXPECT_EQ(cancel(a), (json::object{{"status", "cancelled"}, {"cancel", true}}));
    EXPECT_EQ(cancel_lines(job_view(a)), 1);
}

TEST_F(JobRoutes, MovingReordersTheAccountsOwnWaitingJobsOnly) {
    // The places below hold only while nobody leaves the queue, so the running job has to outlast
    // all the moves.
    gateway_.set_job_seconds(60);  // the first job holds the only slot throughout
    start({{"config/product.json", R"({"cloud_concurrency":1})"}});
    const std::string other = login(OTHER);
    const std::string run = generate({{"prompt", "r"}});
    job_when(run, [](const json::object& v) { return v.at("status") == "running"; });
    const std::string m1 = generate({{"prompt", "m1"}});
    const std::string t1 = generate({{"prompt", "t1"}}, other);
    const std::string m2 = generate({{"prompt", "m2"}});
    const std::string t2 = generate({{"prompt", "t2"}}, other);
    const std::string m3 = generate({{"prompt", "m3"}});
    const std::vector<std::pair<std::string, std::string>> all = {
        {m1, sid_}, {t1, other}, {m2, sid_}, {t2, other}, {m3, sid_}};
    // Places are counted over the whole lane and not per account, so the two accounts' jobs
    // interleave from 1 to 5.
    ASSERT_EQ(places(all), (std::vector<int>{1, 2, 3, 4, 5}));

    // One move and the queue it must leave behind. `mine` picks the session that asks, and it
    // later selects which jobs the answer should list.
    struct Step {
        std::string id;
        const char* to;
        bool mine;
        int place;                // the answer's queue_pos
        std::vector<int> places;  // m1 t1 m2 t2 m3 afterwards
    };
    // Each step starts from the queue the one before it left. The first account holds places 1, 3
    // and 5 with m1, m2, m3. Moving m3 first gives the order m3, m1, m2 over those same places, so
    // m1 is at 3, m2 at 5 and m3 at 1, while t1 and t2 keep 2 and 4. A move at the edge is
    // accepted and changes nothing.
    const Step steps[] = {
        {m3, "first", true, 1, {3, 2, 5, 4, 1}},
        {m1, "down", true, 5, {5, 2, 3, 4, 1}},
        {m1, "down", true, 5, {5, 2, 3, 4, 1}},  // the last of its own already
        {m3, "up", true, 1, {5, 2, 3, 4, 1}},    // the first already
        {m2, "up", true, 1, {5, 2, 1, 4, 3}},
        {t2, "first", false, 2, {5, 4, 1, 2, 3}},  // the other account among its own places
    };
    for (const auto& s : steps) {
        const std::string why = s.id + " " + s.to;
        auto r = move(s.id, s.to, s.mine ? sid_ : other);
        // A failed step stops the test, since the expectations after it build on its result.
        ASSERT_EQ(r.status, 200) << why << ": " << r.body;
        const json::object answer = parsed(r).as_object();
        EXPECT_EQ(answer.at("job_id"), s.id.c_str()) << why;
        EXPECT_EQ(answer.at("status"), "queued") << why;
        EXPECT_EQ(answer.at("lane"), "cloud") << why;
        EXPECT_EQ(answer.at("queue_pos"), s.place) << why;
        EXPECT_EQ(places(all), s.places) << why;
        // The answer lists the places of the mover's account's waiting jobs.
        std::map<std::string, int> listed;
        for (const auto& e : answer.at("queue").as_array())
            listed[std::string(e.at("id").as_string())] = static_cast<int>(e.at("queue_pos").to_number<int>());
        std::map<std::string, int> expected;
        // Keeps the jobs that belong to the account that made the move: both sides are true for
        // the first account's own moves and both false for the other's. A foreign job in the
        // answer would make the maps differ.
        for (std::size_t i = 0; i < all.size(); ++i)
            if ((all[i].second == sid_) == s.mine) expected[all[i].first] = s.places[i];
        EXPECT_EQ(listed, expected) << why;
    }
    // By now this is 5, 4, 1, 2, 3 for m1, t1, m2, t2, m3, and the refused moves below must leave
    // it so.
    const std::vector<int> settled = places(all);

    // A running job does not move; a refused move changes nothing.
    auto r = move(run, "first", sid_);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"任务已开始，不能调整顺序","status":"running"})");
    struct Refusal {
        std::string body;
        std::string sid;
        int status;
        const char* why;
    };
    // A job the account cannot see is 404 and a move that is not one of the three words is 400. A
    // body that is a list carries no job id, so it ends as 404 and not as a malformed request.
    const Refusal refusals[] = {
        {core::to_json(json::object{{"job_id", t1}, {"to", "first"}}), sid_, 404, "another account's job"},
        {core::to_json(json::object{{"job_id", m1}, {"to", "first"}}), other, 404, "another account's job"},
        {R"({"job_id":"0123456789ab","to":"first"})", sid_, 404, "an unknown id"},
        {R"({"to":"first"})", sid_, 404, "no id"},
        {"[1,2]", sid_, 404, "not an object"},
        {core::to_json(json::object{{"job_id", m1}, {"to", "last"}}), sid_, 400, "an unknown move"},
        {core::to_json(json::object{{"job_id", m1}, {"to", "First"}}), sid_, 400, "a move is lower case"},
        {core::to_json(json::object{{"job_id", m1}, {"to", 1}}), sid_, 400, "a number"},
        {core::to_json(json::object{{"job_id", m1}}), sid_, 400, "no move"},
    };
    for (const auto& c : refusals) {
        auto a = post("/api/job/move", c.body, c.sid);
        EXPECT_EQ(a.status, c.status) << c.why << ": " << a.body;
        if (c.status == 404) {
            EXPECT_EQ(a.body, NO_SUCH_JOB) << c.why;
        } else {
            EXPECT_EQ(a.body, R"({"error":"调整方式只能是 first、up 或 down"})") << c.why;
        }
    }
    EXPECT_EQ(places(all), settled) << "a refused move changed the queue";

    // Cancelling while waiting keeps its rules: the jobs behind move up.
    EXPECT_EQ(cancel(m2).at("cancel"), true);
    job_when(m2, [](const json::object& v) { return v.at("status") == "cancelled"; });
    // m2 stood at place 1, so the others each move up by one: m1 from 5 to 4, t1 from 4 to 3, t2
    // from 2 to 1 and m3 from 3 to 2. m2 itself shows 0.
    EXPECT_EQ(places(all), (std::vector<int>{4, 3, 0, 1, 2}));
    r = move(m2, "first", sid_);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"任务已结束，不能调整顺序","status":"cancelled"})");

    // Clears the waiting jobs so that none starts once the running one ends. m2 is already
    // cancelled, and cancelling it again still answers 200.
    for (const auto& [id, sid] : all) cancel(id, sid);
    // The running job's next look ends it.
    gateway_.misbehave("/images/jobs/*",
                       {200, R"({"status":"error","code":"engine_error","message":"x","retryable":false})"});
    // The running job was not cancelled and would hold its slot for 60 seconds. The gateway's
    // error answer, marked as not retryable, ends it early, so here "not done" covers both an
    // error and a cancel.
    for (const std::string& id : {run, m1, m3}) EXPECT_NE(job_ended(id).at("status"), "done") << id;
}

TEST_F(JobRoutes, CancellingAFinishedJobChangesNothing) {
    start();
    const std::string done = generate({{"prompt", "p"}, {"count", 2}});
    const json::object v = job_ended(done);
    ASSERT_EQ(v.at("status"), "done") << core::to_json(v);
    // Elapsed runs from the start to the end of the work.
    const double work = v.at("finished").to_number<double>() - v.at("started").to_number<double>();
    // The work time is rounded to a tenth before comparing. For 1.23 s the expected value is 1.2,
    // and an elapsed time from 1.149 to 1.251 passes.
    EXPECT_NEAR(v.at("elapsed").to_number<double>(), std::round(work * 10) / 10, 0.051);
    EXPECT_GE(v.at("started").to_number<double>(), v.at("created").to_number<double>());

    // Set only after the first job has finished, so that one ends as done and the next one as an
    // error.
    gateway_.fail_jobs({});
    const std::string failed = generate({{"prompt", "p"}});
    ASSERT_EQ(job_ended(failed).at("status"), "error");

    for (const auto& [id, status] : {std::pair{done, "done"}, std::pair{failed, "error"}}) {
        // The number of lines is taken just before the cancel, as each job already has a log of
        // its own; only growth counts as a failure.
        const std::size_t lines = job_view(id).at("log").as_array().size();
        EXPECT_EQ(cancel(id), (json::object{{"status", status}, {"cancel", false}})) << status;
        const json::object after = job_view(id);
        EXPECT_EQ(after.at("log").as_array().size(), lines) << status << ": something was logged";
        EXPECT_FALSE(after.contains("cancel")) << status;
        EXPECT_FALSE(record(id)->cancel_requested()) << status;
    }
}

TEST_F(JobRoutes, TheListIsTheAccountsNewestFifty) {
    start({{"config/product.json", R"({"cloud_concurrency":2})"}});
    EXPECT_EQ(get("/api/jobs").body, R"({"jobs":[],"concurrency":{"cloud":2,"local":1}})");
    const std::string other = login(OTHER);
    std::vector<std::string> mine, theirs;
    for (int i = 0; i < 53; ++i) {
        mine.push_back(generate({{"prompt", "p"}, {"title", "t" + std::to_string(i)}}));
        // Adds a job of the other account at i = 0, 20 and 40, so three foreign jobs lie among the
        // 53 and would show up if the list were not filtered.
        if (i % 20 == 0) theirs.push_back(generate({{"prompt", "q"}}, other));
    }

    const json::object answer = parsed(get("/api/jobs")).as_object();
    EXPECT_EQ(answer.at("concurrency"), (json::object{{"cloud", 2}, {"local", 1}}));
    const json::array& jobs = answer.at("jobs").as_array();
    ASSERT_EQ(jobs.size(), 50u);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const json::object& brief = jobs[i].as_object();
        // The newest of the 53 is mine[52]. Entry 0 is therefore t52 and entry 49 is t3, while the
        // oldest three, t0 to t2, fall off the list.
        EXPECT_EQ(brief.at("id"), mine[52 - i].c_str()) << i << ": newest first";
        std::vector<std::string> keys;
        // Boost.JSON keeps members in the order they were parsed, so this checks the order of the
        // brief's members as well as their names. It also catches parameters or a log slipping
        // into the list.
        for (const auto& [k, v] : brief) keys.emplace_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "status", "progress", "total", "lane", "title",
                                                  "queue_pos", "created"}));
        EXPECT_EQ(brief.at("title"), ("t" + std::to_string(52 - i)).c_str());
    }

    const json::array others = parsed(get("/api/jobs", other)).at("jobs").as_array();
    // Checked before the loop because the loop indexes `theirs` backwards from its end by the
    // position in the answer.
    ASSERT_EQ(others.size(), theirs.size());
    for (std::size_t i = 0; i < others.size(); ++i)
        EXPECT_EQ(others[i].at("id"), theirs[theirs.size() - 1 - i].c_str()) << "only its own, newest first";
}

}  // namespace
}  // namespace workbench_test
