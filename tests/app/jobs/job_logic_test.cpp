// The jobs module's plain logic, with no thread and no socket: the record
// (status moves, the cancel flag, the log, the view and the brief), the
// admission rule of a lane, how a job's end is decided from its images, the
// generation payload, and the log line of each progress event.
#include "app/jobs/job.h"
#include "app/jobs/job_runner.h"
#include "app/jobs/lane.h"

#include "core/json.h"
#include "core/progress.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using app::Job;
using S = app::JobStatus;
using K = app::LineKind;

// The moments in these tests are CREATED plus an offset, handed in as arguments, so no result
// depends on the clock. A base and offsets such as 1.5 that a double holds exactly let the raw
// times be compared with plain equality.
constexpr double CREATED = 1000.0;

// The parameters as the generation route builds them, private ones included.
app::JobParams route_params() {
    // C++20 wants designated initializers in the order the members are declared, so reordering
    // JobParams means reordering this list too. The token and the e-mail are distinctive texts
    // because later tests search the serialised record for them.
    return {
        .prompt = "雪山上的小屋",
        .quality = "high",
        .model = "ovrin-image-1",
        .token = "secret-token",
        .email = "user@example.com",
        .size = "2K",
        .ratio = "16:9",
        .count = 3,
        .refs = {"20250301_142233_9f3a1c.png"},
        .budget = 600,
        .timeout = 240,
        .title = "小屋",
    };
}

// The default argument is evaluated anew at each call, so one test's job shares no parameters with
// another's. The copy is taken by value and then moved into the record.
Job make_job(app::JobParams params = route_params()) {
    return Job("0123456789ab", app::JobLane::cloud, std::move(params), CREATED);
}

// The member names of an object, in order.
std::vector<std::string> keys(const json::object& o) {
    // Boost.JSON walks an object in insertion order, so comparing this list catches a member that
    // moved as well as one that is missing or extra.
    std::vector<std::string> out;
    for (const auto& [k, v] : o) out.emplace_back(k);
    return out;
}

// ---- The record ------------------------------------------------------------

TEST(JobRecord, StatusMovesFromQueuedThroughRunning) {
    // Walks one job through queued, running and done, then a second one that leaves its queue by
    // cancellation. The moments differ from one another so that a mixed-up `started`, `finished`
    // or `now` would show.
    Job job = make_job();
    EXPECT_EQ(job.status(), S::queued);
    EXPECT_EQ(job.owner(), "user@example.com");
    job.start_running(CREATED + 2);
    EXPECT_EQ(job.status(), S::running);
    auto v = job.view(CREATED + 3, 0);
    EXPECT_EQ(v.at("started"), CREATED + 2);
    EXPECT_FALSE(v.contains("finished"));

    // end() sets the status, the error and the finish time together. A job that is done may still
    // carry an error text: here it tells of a partial failure.
    job.end(S::done, std::string("部分失败：超时"), CREATED + 7);
    v = job.view(CREATED + 9, 0);
    EXPECT_EQ(v.at("status"), "done");
    EXPECT_EQ(v.at("error"), "部分失败：超时");
    EXPECT_EQ(v.at("finished"), CREATED + 7);
    // Started at +2 and ended at +7 gives 5.0. The view is asked for at +9, so 7.0 would mean that
    // it went on counting after the end.
    EXPECT_EQ(v.at("elapsed").to_number<double>(), 5.0);

    Job waiting = make_job();
    // Cancelling in the queue sets the status and the finish time in one call, with no start time.
    // The view leaves `started` out altogether instead of showing it as null.
    waiting.cancel_while_queued(CREATED + 1.5);
    EXPECT_EQ(waiting.status(), S::cancelled);
    auto w = waiting.view(CREATED + 9, 0);
    EXPECT_EQ(w.at("finished"), CREATED + 1.5);
    EXPECT_FALSE(w.contains("started")) << "a job cancelled in its queue never started";
}

// request_cancel() returns whether this very call raised the flag. A caller can therefore tell an
// accepted request from one that came too late or was a repeat.
TEST(JobRecord, CancelIsTakenOnlyForQueuedOrRunningJobsAndOnlyOnce) {
    struct Case {
        app::JobStatus status;
        bool taken;
    };
    const Case cases[] = {
        {S::queued, true},      // waiting in its lane
        {S::running, true},     // holding its slot
        {S::done, false},       // ended: the route answers the unchanged status
        {S::error, false},      // ended
        {S::cancelled, false},  // ended
    };
    for (const auto& c : cases) {
        Job job = make_job();
        // A new job is queued already, so the other statuses are put in place directly, without
        // the start and end calls that would normally lead there.
        if (c.status != S::queued) job.set_status(c.status);
        EXPECT_EQ(job.request_cancel(), c.taken) << c.status;
        EXPECT_EQ(job.cancel_requested(), c.taken) << c.status;
        // The second call is refused for two different reasons: a queued or running job has its
        // flag up by now, and an ended one takes no request at all.
        EXPECT_FALSE(job.request_cancel()) << c.status << ": a second request sets nothing";
        // The view carries `cancel` when the flag is up and has no such member otherwise, so a
        // reader must test for its presence and not expect false.
        EXPECT_EQ(job.view(CREATED, 0).contains("cancel"), c.taken) << c.status;
        EXPECT_EQ(job.status(), c.status) << "asking to cancel does not change the status";
    }
}

// settle_cancel() is the last word once the work has returned. With the flag up it turns running
// or error into cancelled and clears the error; done and cancelled keep both their status and
// their error. Without the flag it changes nothing.
TEST(JobRecord, SettlingALateCancelTouchesOnlyRunningOrFailedJobs) {
    struct Case {
        app::JobStatus status;  // the status the work left
        bool flagged;
        app::JobStatus settled;
        bool error_kept;
    };
    const Case cases[] = {
        {S::running, true, S::cancelled, false},   // the work ended without deciding
        {S::error, true, S::cancelled, false},     // a failure after a cancel is a cancel: no error shown
        {S::done, true, S::done, true},            // the images came in before the cancel was seen
        {S::cancelled, true, S::cancelled, true},  // already settled: untouched
        {S::running, false, S::running, true},     // no flag: nothing changes
        {S::error, false, S::error, true},
    };
    for (const auto& c : cases) {
        Job job = make_job();
        job.start_running(CREATED + 1);
        if (c.flagged) {
            // The flag has to go up while the job is running, before the next line forces the
            // final status: request_cancel() refuses an ended job, and the flagged rows for done,
            // error and cancelled could not be set up afterwards.
            ASSERT_TRUE(job.request_cancel());
        }
        job.set_status(c.status);
        // Every row gets an error text, even where the status would not normally have one.
        // Otherwise a row that expects the error to be kept could not be told from one where it
        // was cleared.
        job.set_error(std::string("出错了"));
        job.settle_cancel();
        EXPECT_EQ(job.status(), c.settled) << c.status << (c.flagged ? " flagged" : "");
        // The view is a temporary, so the value is copied out of it. A reference to the member
        // would dangle after this statement.
        auto error = job.view(CREATED + 2, 0).at("error");
        if (c.error_kept) {
            EXPECT_EQ(error, "出错了") << c.status;
        } else {
            EXPECT_TRUE(error.is_null()) << c.status;
        }
    }
}

// check_cancel() is how work that polls the flag gets out: it returns quietly while the flag is
// down and throws JobCancelled once it is up. The exception is caught by hand because its text is
// checked as well as its type.
TEST(JobRecord, CheckCancelRaisesOnlyOnceTheFlagIsSet) {
    Job job = make_job();
    EXPECT_NO_THROW(app::check_cancel(job));
    job.request_cancel();
    try {
        app::check_cancel(job);
        // Reached only if check_cancel() returned in spite of the flag. Without this line a
        // missing exception would let the test pass.
        ADD_FAILURE() << "no JobCancelled";
    } catch (const app::JobCancelled& e) {
        EXPECT_STREQ(e.what(), "已取消");
    }
}

TEST(JobLog, LinesAreTimedFromCreationToOneDecimal) {
    struct Case {
        double after;  // seconds after `created`
        double t;
    };
    const Case cases[] = {
        {12.34, 12.3},  // the example: rounded, not cut
        {12.36, 12.4},  // up
        {0.0, 0.0},     // at once
        {0.04, 0.0},    // below a tenth
        {599.99, 600.0},
    };
    Job job = make_job();
    for (const auto& c : cases) job.log("line", K::info, CREATED + c.after);
    auto lines = job.lines();
    // Fatal on purpose: the loop below indexes `cases` by the number of lines, and a surplus line
    // would read past the end of the array.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_DOUBLE_EQ(lines[i].t, cases[i].t) << cases[i].after;
    // In the view the entry is {t, kind, text}, the time as a plain decimal.
    EXPECT_EQ(core::to_json(job.view(CREATED + 1, 0).at("log").as_array()[0]),
              R"({"t":12.3,"kind":"info","text":"line"})");
}

// The log is a window on the newest lines, so a job that retries for a long time cannot make its
// record or its view grow without limit. This fills it exactly, goes one over, then far over.
TEST(JobLog, KeepsTheNewestEightyLines) {
    Job job = make_job();
    // Odd numbers are info and even ones warn, so the kind of the front line shows that text and
    // kind leave the log together: after the first drop the front must be "#2" with warn.
    for (int i = 1; i <= 80; ++i) job.log("#" + std::to_string(i), i % 2 ? K::info : K::warn, CREATED + i);
    ASSERT_EQ(job.lines().size(), 80u);
    EXPECT_EQ(job.lines().front().text, "#1");
    job.log("#81", K::err, CREATED + 81);  // the 81st line drops the first
    auto lines = job.lines();
    ASSERT_EQ(lines.size(), 80u);
    EXPECT_EQ(lines.front().text, "#2");
    EXPECT_EQ(lines.front().kind, K::warn);
    EXPECT_EQ(lines.back().text, "#81");
    EXPECT_EQ(lines.back().kind, K::err);
    // After 500 lines the newest eighty are 421 to 500, which is where the "#421" below comes
    // from.
    for (int i = 82; i <= 500; ++i) job.log("#" + std::to_string(i), K::info, CREATED + i);
    lines = job.lines();
    ASSERT_EQ(lines.size(), 80u) << "whatever the number of retries";
    EXPECT_EQ(lines.front().text, "#421");
    EXPECT_EQ(job.view(CREATED, 0).at("log").as_array().size(), 80u);
}

// The job is still queued and has no cancel request, so `started`, `cancel` and `finished` are
// absent from the list. The order is part of what is checked; a new member of the view has to be
// added here in its place.
TEST(JobView, MembersInOrderWithoutPrivateParameters) {
    Job job = make_job();
    // The second argument comes back unchanged as `queue_pos`. The record does not know its own
    // place in the lane, so the caller has to supply it.
    auto v = job.view(CREATED + 1, 2);
    EXPECT_EQ(keys(v), (std::vector<std::string>{"id", "status", "lane", "title", "mode", "created", "log", "results",
                                                 "error", "progress", "total", "params", "elapsed", "queue_pos"}));
    EXPECT_EQ(v.at("id"), "0123456789ab");
    EXPECT_EQ(v.at("lane"), "cloud");
    EXPECT_EQ(v.at("title"), "小屋");
    EXPECT_EQ(v.at("mode"), "");
    EXPECT_TRUE(v.at("error").is_null());
    EXPECT_EQ(v.at("progress"), 0);
    EXPECT_EQ(v.at("total"), 3);
    EXPECT_EQ(v.at("queue_pos"), 2);
    // No token, no e-mail, no model; the rest, references too, in its order.
    EXPECT_EQ(core::to_json(v.at("params")),
              R"({"prompt":"雪山上的小屋","quality":"high","size":"2K","ratio":"16:9","count":3,)"
              R"("refs":["20250301_142233_9f3a1c.png"],"budget":600,"timeout":240})");
    // The whole serialised view is searched, not just `params`, so a private value that slipped in
    // through another member, such as the log or the title, would be found too.
    EXPECT_EQ(core::to_json(v).find("secret-token"), std::string::npos);
    EXPECT_EQ(core::to_json(v).find("user@example.com"), std::string::npos);
    // The private members of the stored parameters are named with a leading underscore, as
    // `_token` and `_email` are. This catches a newly added one that the public view forgot to
    // leave out.
    for (const auto& [key, value] : v.at("params").as_object()) EXPECT_FALSE(key.starts_with("_")) << key;
}

// The constructor derives the total, the owner and the title from the parameters without altering
// them. A count of -2 gives a total of 1, while the count held in params() stays -2.
TEST(JobRecord, BuiltFromItsParameters) {
    struct Case {
        int count;
        int total;
        std::optional<std::string> email;
        const char* owner;
        const char* why;
    } cases[] = {
        {3, 3, "user@example.com", "user@example.com", "as the route builds them"},
        {1, 1, "a@example.com", "a@example.com", "one image"},
        {0, 1, "a@example.com", "a@example.com", "a count below one makes one image"},
        {-2, 1, "a@example.com", "a@example.com", "so does a negative one"},
        {2, 2, std::nullopt, "", "a session that had ended: no owner"},
    };
    for (const auto& c : cases) {
        app::JobParams p = route_params();
        p.count = c.count;
        // The row without an e-mail stands for a session that ended before the job was made. The
        // owner is then an empty text and not a missing value.
        p.email = c.email;
        Job job("0123456789ab", app::JobLane::cloud, p, CREATED);
        EXPECT_EQ(job.total(), c.total) << c.why;
        EXPECT_EQ(job.owner(), c.owner) << c.why;
        EXPECT_EQ(job.title(), "小屋") << c.why;
        // Compared as full JSON, private members included, so any correction the constructor wrote
        // back into the parameters would show.
        EXPECT_EQ(job.params().to_json(), p.to_json()) << c.why << ": held unchanged";
    }
}

// `started`, `cancel` and `finished` enter the view when they are set, after `total` and before
// `params`. Mode, progress, error and results are there from the beginning, so setting them
// changes the value and not the place.
TEST(JobView, TimesAndTheCancelFlagFollowTheFieldsInTheOrderSet) {
    Job job = make_job();
    job.start_running(CREATED + 1);
    job.request_cancel();
    job.set_mode("图生图");
    job.set_progress(2);
    job.set_error(std::string("部分失败：x"));
    job.set_results(json::array{json::object{{"id", "a.png"}}});
    job.set_finished(CREATED + 4);
    auto v = job.view(CREATED + 9, 0);
    EXPECT_EQ(keys(v), (std::vector<std::string>{"id", "status", "lane", "title", "mode", "created", "log", "results",
                                                 "error", "progress", "total", "started", "cancel", "finished",
                                                 "params", "elapsed", "queue_pos"}));
    EXPECT_EQ(v.at("cancel"), true);
    EXPECT_EQ(v.at("mode"), "图生图");
    EXPECT_EQ(v.at("progress"), 2);
    EXPECT_EQ(v.at("error"), "部分失败：x");
    EXPECT_EQ(v.at("results").as_array().size(), 1u);
}

// Elapsed is (finished, or else now) minus (started, or else created), rounded to a tenth. For the
// running row 12.34 - 5 = 7.34 gives 7.3; for the ended row 10.06 - 5 = 5.06 gives 5.1, and the 99
// given as now plays no part.
TEST(JobView, ElapsedRunsFromStartOrCreationToEndOrNow) {
    struct Case {
        std::optional<double> started, finished;  // seconds after `created`
        double now;
        double elapsed;
    };
    const Case cases[] = {
        {{}, {}, 12.34, 12.3},  // queued: from creation to now
        {5, {}, 12.34, 7.3},    // running: from its start to now
        {5, 10.06, 99, 5.1},    // ended: from its start to its end; now does not count
        {{}, 0.5, 99, 0.5},     // cancelled in its queue: from creation to its end
        {5, 5.0, 5.0, 0.0},     // at once
    };
    for (const auto& c : cases) {
        Job job = make_job();
        if (c.started) job.start_running(CREATED + *c.started);
        if (c.finished) job.set_finished(CREATED + *c.finished);
        // An empty time prints as -1 in the failure message; none of the rows uses a negative
        // offset, so it cannot be mistaken for a real one.
        EXPECT_DOUBLE_EQ(job.view(CREATED + c.now, 0).at("elapsed").to_number<double>(), c.elapsed)
            << "started " << c.started.value_or(-1) << ", finished " << c.finished.value_or(-1);
    }
}

// The brief is the short form of the record: it has no log, results, error or parameters. `kind`
// is the fixed word "single", and `created` keeps its decimal point, 1000.0, although it is a
// whole number.
TEST(JobBrief, MembersInOrderWithKindSingle) {
    Job job = make_job();
    job.start_running(CREATED + 1);
    job.set_progress(1);
    EXPECT_EQ(core::to_json(job.brief(0)),
              R"({"id":"0123456789ab","kind":"single","status":"running","progress":1,"total":3,"lane":"cloud",)"
              R"("title":"小屋","queue_pos":0,"created":1000.0})");
    EXPECT_EQ(job.brief(3).at("queue_pos"), 3);
}

// ---- The admission rule of a lane --------------------------------------------

TEST(LaneAdmission, StrictOrderOnlyTheHeadTakesAFreeSlot) {
    // Two slots and four arrivals, so that both reasons for a refusal occur: not being the head
    // while a slot is free, and being the head while none is.
    app::LaneAdmission lane(2);
    for (const char* id : {"a", "b", "c", "d"}) lane.arrive(id);
    // may_enter() only asks; the slot is taken by admit(). Had this question let a in, b would now
    // be the head with a slot still free, and the next line would find it allowed.
    EXPECT_TRUE(lane.may_enter("a"));
    EXPECT_FALSE(lane.may_enter("b")) << "a slot is free, but b is not the head";
    lane.admit("a");
    // Positions count from 1 at the head of the waiting list. 0 means not waiting, whether the job
    // is running, was withdrawn or is unknown.
    EXPECT_EQ(lane.position("a"), 0) << "running is not waiting";
    EXPECT_TRUE(lane.may_enter("b"));
    lane.admit("b");
    EXPECT_EQ(lane.running(), 2u);
    EXPECT_FALSE(lane.may_enter("c")) << "c heads the list, but no slot is free";
    EXPECT_EQ(lane.position("c"), 1);
    EXPECT_EQ(lane.position("d"), 2);
    lane.release("a");
    EXPECT_TRUE(lane.may_enter("c"));
    EXPECT_FALSE(lane.may_enter("d"));
    // b still holds its slot, so the count stays at 1. Counting down again would free a slot that
    // is in use and let three jobs run in a lane of two.
    lane.release("a");  // twice: nothing more is freed
    EXPECT_EQ(lane.running(), 1u);
}

// With a single slot held by "run", positions change here through withdrawals alone. Taking b out
// of the middle moves c from 3 to 2, and taking out the head a moves it to 1.
TEST(LaneAdmission, WithdrawingMovesEveryoneBehindUp) {
    app::LaneAdmission lane(1);
    for (const char* id : {"run", "a", "b", "c"}) lane.arrive(id);
    lane.admit("run");
    EXPECT_EQ(lane.position("a"), 1);
    EXPECT_EQ(lane.position("b"), 2);
    EXPECT_EQ(lane.position("c"), 3);
    lane.withdraw("b");  // cancelled in the middle
    EXPECT_EQ(lane.position("b"), 0);
    EXPECT_EQ(lane.position("c"), 2);
    lane.withdraw("a");  // the head
    EXPECT_EQ(lane.position("c"), 1);
    lane.release("run");
    EXPECT_TRUE(lane.may_enter("c")) << "the new head takes the slot";
    EXPECT_EQ(lane.position("nobody"), 0) << "an unknown id";
    // Withdrawing an id that is not in the lane must leave the list as it was; c is still at the
    // head afterwards.
    lane.withdraw("nobody");
    EXPECT_EQ(lane.position("c"), 1);
}

// positions() answers for many ids in one call and must agree with position() asked for each. With
// "run" admitted and c withdrawn, the waiting list is a, b, d, e, at 1 to 4.
TEST(LaneAdmission, PositionsOfManyAreEachOnesPosition) {
    app::LaneAdmission lane(1);
    for (const char* id : {"run", "a", "b", "c", "d", "e"}) lane.arrive(id);
    lane.admit("run");
    lane.withdraw("c");
    // The ids are asked out of queue order, and a twice, so the answers must follow the order of
    // the question and repeat where it repeats, not follow the lane.
    const std::vector<std::string> asked{"e", "run", "a", "nobody", "c", "a", "d", "b"};
    std::vector<int> one_by_one;
    for (const auto& id : asked) one_by_one.push_back(lane.position(id));
    EXPECT_EQ(one_by_one, (std::vector<int>{4, 0, 1, 0, 0, 1, 3, 2}));
    EXPECT_EQ(lane.positions(asked), one_by_one) << "running, unknown, withdrawn and repeated ids";
    EXPECT_EQ(lane.positions({}), std::vector<int>{});
    EXPECT_EQ(app::LaneAdmission(2).positions({"x"}), std::vector<int>{0}) << "an empty lane";
}

// A slot count below one is raised to one. With no slot at all may_enter() could not say yes, and
// the jobs of that lane would wait for ever.
TEST(LaneAdmission, AtLeastOneSlot) {
    for (int slots : {0, -3}) {
        app::LaneAdmission lane(slots);
        EXPECT_EQ(lane.slots(), 1) << slots;
        lane.arrive("a");
        EXPECT_TRUE(lane.may_enter("a")) << slots;
    }
    EXPECT_EQ(app::LaneAdmission(4).slots(), 4);
}

// ---- How a job ends ----------------------------------------------------------

TEST(DecideEnd, FromTheCancelFlagAndWhatTheImagesDid) {
    using F = std::vector<std::optional<std::string>>;
    // `failures` has one entry per image, in image order. An empty optional is an image with no
    // failure; an empty std::string is one that failed without giving a text, and the two must not
    // be confused.
    struct Case {
        bool cancelled;
        int stored;
        F failures;
        const char* status;
        std::optional<std::string> error;
        std::optional<std::string> line;
    };
    // The cancel flag is looked at first, then whether anything was stored. With two stored and
    // failures {none, "超时", none, "引擎出错"}, the job is done and the two texts are joined by "；"
    // after "部分失败：". With nothing stored the job is an error, and image 1 alone supplies the text,
    // or the fixed "生成失败" if it has none.
    const Case cases[] = {
        // Cancelled: the stored images are counted, no error, whatever failed.
        {true, 3, {{}, {}, {}, "已取消"}, "cancelled", {}, "已取消：保留已完成的 3 张"},
        {true, 0, {"已取消", "已取消"}, "cancelled", {}, "已取消：保留已完成的 0 张"},
        // Done, whole.
        {false, 4, {{}, {}, {}, {}}, "done", {}, {}},
        // Done with images 2 and 4 failed: their texts in image order.
        {false, 2, {{}, "超时", {}, "引擎出错"}, "done", "部分失败：超时；引擎出错", {}},
        {false, 1, {"甲", {}, "乙"}, "done", "部分失败：甲；乙", {}},
        // Nothing stored: image 1's text, whatever the others said.
        {false, 0, {"第一张的错", "第二张的错"}, "error", "第一张的错", {}},
        {false, 0, {std::string(), "第二张的错"}, "error", "生成失败", {}},  // image 1 gave no text
        {false, 0, {}, "error", "生成失败", {}},
    };
    for (const auto& c : cases) {
        // The function gets plain values and returns the status, the error and the closing log
        // line together, so the decision can be checked here without running a job. Both texts are
        // optional: a whole success has neither.
        app::JobEnd end = app::decide_end(c.cancelled, c.stored, c.failures);
        EXPECT_EQ(app::name_of(end.status), c.status) << c.stored;
        EXPECT_EQ(end.error, c.error) << c.status << " " << c.stored;
        EXPECT_EQ(end.line, c.line) << c.status << " " << c.stored;
    }
}

// ---- The generation payload --------------------------------------------------

TEST(BuildPayload, MembersInOrderInKeyPoolMode) {
    // The gateway flag is false here, so the payload names the model and the tier argument "high"
    // appears nowhere in it.
    auto params = route_params();
    // The references arrive ready to send, as a link and as a data URI, and go into
    // `extra_body.image` in this order. The names in params.refs are not what is sent.
    json::array images{"https://example.com/a.png", "data:image/png;base64,iVBO"};
    EXPECT_EQ(
        core::to_json(app::build_payload(params, images, false, "high")),
        R"({"model":"ovrin-image-1","prompt":"雪山上的小屋","size":"2K",)"
        R"("extra_body":{"response_format":"url","image":["https://example.com/a.png","data:image/png;base64,iVBO"]},)"
        R"("ratio":"16:9"})");
    // Without references there is no `image` at all.
    EXPECT_EQ(core::to_json(app::build_payload(params, {}, false, "high")),
              R"({"model":"ovrin-image-1","prompt":"雪山上的小屋","size":"2K","extra_body":{"response_format":"url"},)"
              R"("ratio":"16:9"})");
}

// With the gateway flag set, `tier` is appended as the last member and `model` is left out,
// although the parameters still hold one. The tier comes from the argument "max", not from the
// "high" in the parameters.
TEST(BuildPayload, GatewayModeNamesTheTierInsteadOfTheModel) {
    EXPECT_EQ(
        core::to_json(app::build_payload(route_params(), {}, true, "max")),
        R"({"prompt":"雪山上的小屋","size":"2K","extra_body":{"response_format":"url"},"ratio":"16:9","tier":"max"})");
}

// A ratio is sent when the whole size is one or more digits followed by K in either case. "12K"
// passes, while "2KB", "x2K" and "2.5K" each have something beside the digits and the K, and get
// none.
TEST(BuildPayload, RatioOnlyForSizesLikeTwoK) {
    struct Case {
        json::value size;
        json::value ratio;  // null: absent
        std::optional<std::string> sent;
    };
    const Case cases[] = {
        {"2K", "16:9", "16:9"},    {"2k", "4:3", "4:3"},  // lower case counts
        {"12K", "1:1", "1:1"},                            // more digits
        {"1K", "", "1:1"},                                // an empty ratio is the square
        {"4K", nullptr, "1:1"},                           // so is an absent one (empty, as a JobParams holds it)
        {"1024x1024", "16:9", {}},                        // pixel sizes carry no ratio
        {"K", "16:9", {}},                                // no digit
        {"2KB", "16:9", {}},                              // something after the K
        {"x2K", "16:9", {}},                              // something before the digits
        {"2.5K", "16:9", {}},                             // not whole digits
        {"", "16:9", {}},
    };
    for (const auto& c : cases) {
        app::JobParams params{.prompt = "p", .model = "m", .size = std::string(c.size.as_string())};
        // JobParams holds the ratio as text, so a null ratio in the table becomes an empty one.
        // build_payload() then sends "1:1" in its place if the size calls for a ratio.
        params.ratio = c.ratio.is_null() ? std::string() : std::string(c.ratio.as_string());
        auto payload = app::build_payload(params, {}, false, "high");
        // The check for K ignores case but does not rewrite the size: "2k" is sent as "2k".
        EXPECT_EQ(payload.at("size"), c.size) << "the size goes as it is";
        if (c.sent) EXPECT_EQ(payload.at("ratio"), json::value(*c.sent)) << c.size;
        else EXPECT_FALSE(payload.contains("ratio")) << c.size;
    }
}

// ---- The settings tag of the job's images ----------------------------------------

TEST(ParametersTag, TheJobsSettingsAsOneObject) {
    struct Case {
        const char* why;
        std::string size, ratio;
        int count;
        std::vector<std::string> stored;
        std::string tag;
    };
    // One character over the limit. Together with the row that is exactly SETTING_CHARS long, it
    // fixes the limit as inclusive and shows that a longer setting is dropped whole, not cut to
    // fit.
    const std::string long_text(app::SETTING_CHARS + 1, '9');
    const Case cases[] = {
        {"every member, the stored references in order",
         "2K",
         "16:9",
         3,
         {"a.png", "b.jpg"},
         R"({"tier":"max","size":"2K","ratio":"16:9","count":3,"refs":["a.png","b.jpg"]})"},
        {"no references is an empty list",
         "1K",
         "1:1",
         1,
         {},
         R"({"tier":"max","size":"1K","ratio":"1:1","count":1,"refs":[]})"},
        {"a size no page offers, as long as one can be, is kept",
         std::string(app::SETTING_CHARS, 'x'),
         "1:1",
         1,
         {},
         R"({"tier":"max","size":")" + std::string(app::SETTING_CHARS, 'x') +
             R"(","ratio":"1:1","count":1,"refs":[]})"},
        {"a longer size is left out", long_text, "4:3", 2, {}, R"({"tier":"max","ratio":"4:3","count":2,"refs":[]})"},
        {"and so is a longer ratio", "2K", long_text, 4, {}, R"({"tier":"max","size":"2K","count":4,"refs":[]})"},
        {"quotes and controls are escaped, never raw",
         "2\"K\n",
         "1:1",
         1,
         {},
         R"({"tier":"max","size":"2\"K\n","ratio":"1:1","count":1,"refs":[]})"},
    };
    // The tier and the references come from the arguments and not from the parameters: these hold
    // "high" and another file name, yet the tags show "max" and the names in `stored`.
    for (const auto& c : cases) {
        app::JobParams params = route_params();
        params.size = c.size;
        params.ratio = c.ratio;
        params.count = c.count;
        const std::string tag = app::parameters_tag(params, "max", c.stored);
        EXPECT_EQ(tag, c.tag) << c.why;
        // parse() throws on malformed text, so a setting that broke out of its quotes would fail
        // the test even if the expected text above had the same mistake.
        EXPECT_TRUE(json::parse(tag).is_object()) << c.why;
        EXPECT_EQ(tag.find("secret-token"), std::string::npos) << "nothing private: " << c.why;
        EXPECT_EQ(tag.find(params.prompt), std::string::npos) << "the prompt has its own tag: " << c.why;
    }
}

// ---- The log line of a progress event ----------------------------------------

TEST(EventLine, EveryKindOfEvent) {
    // `k` is the image's number and becomes the "#k" at the front; the attempt number is a
    // separate value inside the event. Hence "#2 第 1 次尝试" is the first attempt at the second
    // image.
    struct Case {
        int k;
        core::ProgressEvent event;
        std::optional<std::string> text;
        const char* kind;
    };
    // What a line shows depends on the type of the event. An attempt or busy line names the
    // channel, an error line gives just its message, without the channel or the 1.25 seconds, and
    // a success line gives the time to one decimal, so 42.0 stays "42.0s".
    const Case cases[] = {
        {2, core::attempt_event(1, core::pool_label(1)), "#2 第 1 次尝试 · 通道 1", "info"},
        {2, core::busy_event(core::BUSY_KEY_MSG, core::pool_label(1), 1), "#2 队列已满，换用下一把密钥（通道 1）",
         "warn"},
        {1, core::busy_event("连接 Tavrel 服务超时", core::GATEWAY_LABEL), "#1 连接 Tavrel 服务超时（Tavrel）", "warn"},
        {3, core::error_event(2, core::pool_label(3), "HTTP 500：boom", 1.25), "#3 HTTP 500：boom", "err"},
        {2, core::success_event(2, core::pool_label(2), 41.7), "#2 生成完成 · 用时 41.7s", "ok"},
        {4, core::success_event(1, core::LOCAL_LABEL, 42.0), "#4 生成完成 · 用时 42.0s", "ok"},  // one decimal kept
        {1, core::attempt_event(1, core::LOCAL_LABEL), "#1 第 1 次尝试 · 本机", "info"},
        {1, core::queued_event(), {}, ""},                                    // the local engine's wait: no line
        {1, core::ProgressEvent{{"type", "progress"}, {"pct", 40}}, {}, ""},  // unknown to the log
        {1, core::ProgressEvent{{"msg", "no type"}}, {}, ""},
    };
    for (const auto& c : cases) {
        auto line = app::event_line(c.k, c.event);
        // Queued events, unknown types and events with no type at all give no line. An unfamiliar
        // event is thus skipped quietly and does not raise an error.
        if (!c.text) {
            EXPECT_FALSE(line) << core::to_json(c.event);
            continue;
        }
        // Fatal because the next lines dereference the optional.
        ASSERT_TRUE(line) << core::to_json(c.event);
        EXPECT_EQ(line->text, *c.text);
        EXPECT_EQ(app::name_of(line->kind), c.kind) << *c.text;
    }
}

}  // namespace
