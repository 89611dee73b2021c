// `Gateway::generate` against the gateway's stand-in over real sockets:
// submission, polling through a real job lifecycle, resubmission after busy
// answers, lost jobs and retryable job failures, and every way it gives up.
// Poll and back-off times are a hundred times shorter than in use.
#include "gateway/gateway.h"

#include "gateway_fixture.h"
#include "support/process_memory.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <set>
#include <thread>

namespace gateway_test {
namespace {

namespace json = boost::json;
using gateway::GatewayError;
using Steady = std::chrono::steady_clock;

// The expected events are compared as whole strings with what EventLog::shapes() gives, so the
// member order matters as much as the values. The "*" matches the mark shapes() puts in place of
// `elapsed`, which differs from run to run.
constexpr const char* ATTEMPT_1 = R"({"type":"attempt","n":1,"key":"Tavrel"})";
constexpr const char* ATTEMPT_2 = R"({"type":"attempt","n":2,"key":"Tavrel"})";
constexpr const char* ATTEMPT_3 = R"({"type":"attempt","n":3,"key":"Tavrel"})";
constexpr const char* SUCCESS_1 = R"({"type":"success","n":1,"key":"Tavrel","elapsed":"*"})";
constexpr const char* SUCCESS_2 = R"({"type":"success","n":2,"key":"Tavrel","elapsed":"*"})";
constexpr const char* SUCCESS_3 = R"({"type":"success","n":3,"key":"Tavrel","elapsed":"*"})";

// Built with the same core::to_json that shapes() uses, so a message in Chinese or with quotes is
// written the same way on both sides of a comparison.
std::string busy(std::string_view msg) {
    return core::to_json(core::ProgressEvent{{"type", "busy"}, {"msg", msg}, {"key", "Tavrel"}});
}

using Shapes = std::vector<std::string>;

class GenerateTest : public GatewayFixture {
protected:
    // The client takes an absolute wall-clock deadline. It is worked out here at the moment of the
    // call, so time spent earlier in a test does not eat into `seconds_left`.
    json::object generate(double seconds_left, std::string_view tier = "high") {
        return gw.generate(TOKEN, tier, "一只红狐狸", "1K", "1:1", {}, wall_now() + seconds_left, log.callback());
    }
    // If generate() returns normally, error_of records a test failure and hands back an error of
    // status -1, so a following expect_error fails as well instead of passing by accident.
    GatewayError failure(double seconds_left) {
        return error_of([&] { generate(seconds_left); });
    }
    void expect_error(const GatewayError& e, int status, std::string_view code, std::string_view message,
                      bool retryable) {
        EXPECT_EQ(e.status(), status);
        EXPECT_EQ(e.code(), code);
        EXPECT_EQ(e.message(), message);
        EXPECT_EQ(e.retryable(), retryable);
    }
    int submissions() const { return count("POST", "/images/generations"); }
    int polls() const { return count("GET", "/images/jobs/"); }

    // The callback handed to the client keeps a pointer to this object, so a log has to outlive
    // the generate() call that reports to it.
    EventLog log;
};

TEST_F(GenerateTest, PollsARealJobUntilItIsDone) {
    service.set_job_seconds(0.5);  // queued, then running, for about ten polls
    json::array refs{"data:image/png;base64,iVBORw0KGgo="};
    json::object r = gw.generate(TOKEN, "high", "一只红狐狸", "1K", "16:9", refs, wall_now() + 60, log.callback());

    ASSERT_EQ(service.job_ids().size(), 1u);
    const std::string id = service.job_ids()[0];
    // The engine result: one image, empty url and revised prompt, the job id, the job's tier.
    auto keys_of = [](const json::object& o) {
        // Keys are collected in the order the object holds them, so the comparisons below check
        // the order of members as well as their presence.
        std::vector<std::string> keys;
        for (const auto& kv : o) keys.emplace_back(kv.key());
        return keys;
    };
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"data", "task_id", "tier"}));
    ASSERT_EQ(r.at("data").as_array().size(), 1u);
    const json::object& image = r.at("data").as_array().at(0).as_object();
    EXPECT_EQ(keys_of(image), (std::vector<std::string>{"b64_json", "url", "revised_prompt"}));
    EXPECT_TRUE(image.at("b64_json").as_string().starts_with("iVBORw0KGgo"));  // a PNG's first bytes in base64
    EXPECT_EQ(image.at("url"), "");
    EXPECT_EQ(image.at("revised_prompt"), "");
    EXPECT_EQ(r.at("task_id"), id.c_str());
    EXPECT_EQ(r.at("tier"), "high");

    // The submission as the gateway received it.
    auto first = service.received().front();
    EXPECT_EQ(
        first.body,
        R"({"tier":"high","prompt":"一只红狐狸","size":"1K","ratio":"16:9","images":["data:image/png;base64,iVBORw0KGgo="]})");
    // At one poll every 0.05 s a job of 0.5 s allows about ten. The bound is far lower because a
    // loaded machine polls less often.
    EXPECT_GE(polls(), 4);  // several waiting answers first
    EXPECT_EQ(submissions(), 1);

    // One attempt, one success, nothing in between.
    EXPECT_EQ(log.shapes(), (Shapes{ATTEMPT_1, SUCCESS_1}));
    double elapsed = log.events()[1].at("elapsed").as_double();
    // `elapsed` covers the whole job, so it cannot be less than the job's own 0.5 s.
    EXPECT_GE(elapsed, 0.5);
    EXPECT_LT(elapsed, testing_support::scaled_seconds(5));
    // Passing the value through core::round1 again must change nothing, which shows that the event
    // carries an already rounded number.
    EXPECT_DOUBLE_EQ(elapsed, core::round1(elapsed));
}

TEST_F(GenerateTest, TheFirstPollWaitsOneInterval) {
    // The job takes no time, so a client that polled straight after submitting would finish well
    // within 0.3 s and fail the check below.
    service.set_job_seconds(0);
    auto started = Steady::now();
    // The last argument overrides the 0.05 s of fast_options() for this call. The single poll
    // counted below shows that the job was ready when first asked about.
    gw.generate(TOKEN, "low", "p", "1K", "1:1", {}, wall_now() + 30, {}, 0.3);  // poll given per call
    EXPECT_GE(std::chrono::duration<double>(Steady::now() - started).count(), 0.3);
    EXPECT_EQ(polls(), 1);
}

TEST_F(GenerateTest, TierFromTheJobElseTheOneAskedFor) {
    service.misbehave("/images/jobs/*", canned(200, R"({"status": "done", "b64_json": "QUJD", "tier": "max"})"), 1);
    json::object a = generate(30, "high");
    EXPECT_EQ(a.at("tier"), "max");
    EXPECT_EQ(a.at("data").at(0).at("b64_json"), "QUJD");
    service.misbehave("/images/jobs/*", canned(200, R"({"status": "done"})"), 1);
    json::object b = generate(30, "low");
    EXPECT_EQ(b.at("tier"), "low");
    EXPECT_EQ(b.at("data").at(0).at("b64_json"), "");  // absent is empty text
}

TEST_F(GenerateTest, BusySubmissionsWaitAndTryAgain) {
    // Longer waits than the other tests, so that they can be measured.
    gateway::GatewayOptions o = fast_options();
    // The jitter factor runs from 0.75 to 1.25 and the base doubles with each attempt: 0.2 s gives
    // 0.15 to 0.25 s, then 0.4 s gives 0.3 to 0.5 s.
    o.backoff_base_s = 0.2;
    gateway::Gateway slow(service.base_url(), o);
    service.misbehave("/images/generations",
                      canned(429, R"({"detail": {"code": "busy", "message": "排队已满，请稍候"}})"), 2);
    json::object r = slow.generate(TOKEN, "high", "p", "1K", "1:1", {}, wall_now() + 100, log.callback());

    EXPECT_EQ(log.shapes(),
              (Shapes{ATTEMPT_1, busy("排队已满，请稍候"), ATTEMPT_2, busy("排队已满，请稍候"), ATTEMPT_3, SUCCESS_3}));
    // The first wait is 0.15 to 0.25 s, the second 0.3 to 0.5 s.
    double first = log.between(1, 2), second = log.between(3, 4);
    EXPECT_GE(first, 0.15);
    EXPECT_LT(first, 0.25 + 0.15);
    EXPECT_GE(second, 0.3);
    EXPECT_LT(second, 0.5 + 0.15);
    EXPECT_EQ(submissions(), 3);
    // The two 429 answers made no job, so the id at index 0 belongs to the third submission.
    EXPECT_EQ(r.at("task_id"), service.job_ids().at(0).c_str());  // the only job that was made
}

TEST_F(GenerateTest, ASubmissionFailureWithoutTimeOrHopeIsRaisedAtOnce) {
    // Even the shortest wait rules out a retry in the first row: 0.05 s times 0.75 is 0.0375 s,
    // and with 5 s added that is 5.0375 s, more than the 5.03 s left. The rows with 100 s have
    // ample time, so there it is the kind of error that stops the client.
    struct Case {
        const char* what;
        sandbox::Misbehaviour answer;
        double seconds_left;
        int status;
        const char* code;
        const char* message;
        bool retryable;
    } cases[] = {
        // the wait (at most 0.0625 s) plus 5 s no longer fits before the deadline
        {"busy, too close", canned(429, R"({"detail": {"code": "busy", "message": "排队已满"}})"), 5.03, 429, "busy",
         "排队已满", true},
        {"not worth another try", canned(400, R"({"detail": {"code": "bad_tier", "message": "不支持的档位"}})"), 100,
         400, "bad_tier", "不支持的档位", false},
        {"login expired", canned(401, "{}"), 100, 401, "http_401", "登录已过期，请重新登录", false},
        {"network, too close", dropped(), 4, 0, "network", "无法连接 Tavrel 服务，请检查网络", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A log for each case; the fixture's own would still hold the attempts of the cases
        // before.
        EventLog events;
        service.misbehave("/images/generations", c.answer, 1);
        int before = submissions();
        GatewayError e = error_of(
            [&] { gw.generate(TOKEN, "high", "p", "1K", "1:1", {}, wall_now() + c.seconds_left, events.callback()); });
        expect_error(e, c.status, c.code, c.message, c.retryable);
        EXPECT_EQ(events.shapes(), (Shapes{ATTEMPT_1}));  // no busy event
        EXPECT_EQ(submissions() - before, 1);
    }
}

TEST_F(GenerateTest, ABusySubmissionWithTimeEnoughIsRetried) {
    // 6 s left: the wait plus 5 s still fits.
    service.misbehave("/images/generations", dropped(), 1);
    // The longest first wait is 0.0625 s, so at most 5.0625 s of the 6 s is needed. A dropped
    // connection is reported as a busy event too, with the client's network message as its text.
    generate(6);
    EXPECT_EQ(log.shapes(), (Shapes{ATTEMPT_1, busy("无法连接 Tavrel 服务，请检查网络"), ATTEMPT_2, SUCCESS_2}));
}

TEST_F(GenerateTest, ASubmissionWithoutJobIdIsNotRetried) {
    // An empty job id counts as none. The gateway answered 200, so the 502 expected below is the
    // client's own status for an answer it cannot use.
    service.misbehave("/images/generations", canned(200, R"({"status": "queued", "job_id": ""})"), 1);
    // The error is marked retryable and 100 s are left, yet generate() does not submit again by
    // itself: the flag is passed on to the caller.
    expect_error(failure(100), 502, "no_job", "服务没有返回任务号", true);
    EXPECT_EQ(submissions(), 1);
    EXPECT_EQ(log.shapes(), (Shapes{ATTEMPT_1}));
}

TEST_F(GenerateTest, ALostJobWithTimeLeftIsSubmittedAgainAtOnce) {
    // A back-off here would be 0.75 s or more: long enough to notice.
    gateway::GatewayOptions o = fast_options();
    // With this base the first back-off would last 0.75 to 1.25 s, clearly apart from the 0.05 s
    // poll interval. The 0.5 s bound on the gap between the two attempts rests on that difference.
    o.backoff_base_s = 1.0;
    gateway::Gateway patient(service.base_url(), o);
    service.set_job_seconds(0.3);
    service.misbehave("/images/jobs/*",
                      canned(404, R"({"detail": {"code": "job_not_found", "message": "没有这个任务"}})"), 1);
    json::object r = patient.generate(TOKEN, "high", "p", "1K", "1:1", {}, wall_now() + 20, log.callback());
    EXPECT_EQ(log.shapes(), (Shapes{ATTEMPT_1, ATTEMPT_2, SUCCESS_2}));  // no busy event
    EXPECT_LT(log.between(0, 1), 0.5);                                   // one poll interval and no back-off
    ASSERT_EQ(service.job_ids().size(), 2u);
    EXPECT_EQ(r.at("task_id"), service.job_ids()[1].c_str());  // the new job
}

TEST_F(GenerateTest, AJobForgottenByARestartedGatewayIsSubmittedAgain) {
    // The job has to be unfinished when the other thread forgets it after 0.15 s. With the
    // fixture's usual 0.1 s it could be done before then, and nothing would be submitted again.
    service.set_job_seconds(0.4);
    std::thread restart([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // while the first job is polled
        service.forget_jobs();
    });
    json::object r = generate(20);
    restart.join();
    EXPECT_EQ(log.shapes(), (Shapes{ATTEMPT_1, ATTEMPT_2, SUCCESS_2}));
    ASSERT_EQ(service.job_ids().size(), 2u);
    EXPECT_EQ(r.at("task_id"), service.job_ids()[1].c_str());
}

TEST_F(GenerateTest, ALostJobCloseToTheDeadlineFails) {
    service.set_job_seconds(10);
    // The body names no code, so the 404 status alone marks the job as lost. The code `job_lost`
    // and the message expected below come from the client.
    service.misbehave("/images/jobs/*", canned(404, "{}"), 1);
    // A lost job needs more time left than a failed submission does: 6 s is enough to retry a
    // dropped submission but not to start a lost job over, while the tests above do so with 20 s.
    expect_error(failure(6), 404, "job_lost", "任务已过期，请重试", true);
    EXPECT_EQ(submissions(), 1);
    EXPECT_EQ(log.shapes(), (Shapes{ATTEMPT_1}));
}

TEST_F(GenerateTest, RetryableTroubleWhilePollingIsIgnored) {
    struct Case {
        const char* what;
        sandbox::Misbehaviour answer;
    } cases[] = {
        {"service unavailable", canned(503, R"({"detail": "维护中"})")},
        {"an HTML 502 page", canned(502, "<html><body>Bad Gateway</body></html>", "text/html")},
        {"too many requests", canned(429, "{}")},
        {"dropped connection", dropped()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EventLog events;
        // The first three polls get the bad answer, and the fourth is the earliest that can see
        // the job, hence the bound of four below. A 429 here gives no busy event, unlike a 429 to
        // a submission.
        service.misbehave("/images/jobs/*", c.answer, 3);
        int before = polls();
        gw.generate(TOKEN, "low", "p", "1K", "1:1", {}, wall_now() + 30, events.callback());
        EXPECT_EQ(events.shapes(), (Shapes{ATTEMPT_1, SUCCESS_1}));
        EXPECT_GE(polls() - before, 4);  // three troubled polls, then the job
    }
}

TEST_F(GenerateTest, OtherTroubleWhilePollingFailsTheImage) {
    struct Case {
        sandbox::Misbehaviour answer;
        int status;
        const char* code;
        const char* message;
    } cases[] = {
        {canned(400, R"({"detail": {"code": "bad_job", "message": "任务号无效"}})"), 400, "bad_job", "任务号无效"},
        {canned(401, R"({"detail": "会话已结束"})"), 401, "http_401", "会话已结束"},
        {canned(403, ""), 403, "http_403", "Tavrel 服务返回错误（403）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        service.misbehave("/images/jobs/*", c.answer, 1);
        int before = submissions();
        // With 100 s left, time is not what ends the call: these errors are not retryable, so the
        // first one met while polling is raised unchanged.
        expect_error(failure(100), c.status, c.code, c.message, false);
        EXPECT_EQ(submissions() - before, 1);
    }
}

TEST_F(GenerateTest, ARetryableJobFailureIsSubmittedAgain) {
    // The submission succeeds and the failure comes later, in the job's own status. Its message
    // becomes the text of the busy event, and a new job is submitted after the back-off.
    service.fail_jobs({"engine_busy", "引擎繁忙，正在重试", true}, 1);
    json::object r = generate(100);
    EXPECT_EQ(log.shapes(), (Shapes{ATTEMPT_1, busy("引擎繁忙，正在重试"), ATTEMPT_2, SUCCESS_2}));
    // 0.05 s times the lowest jitter factor, 0.75. Only the lower bound is checked, since a slow
    // machine can stretch the gap.
    EXPECT_GE(log.between(1, 2), 0.0375);  // the back-off of attempt 1
    ASSERT_EQ(service.job_ids().size(), 2u);
    EXPECT_EQ(r.at("task_id"), service.job_ids()[1].c_str());
}

TEST_F(GenerateTest, AJobFailureThatCannotBeRetriedEndsTheImage) {
    struct Case {
        const char* what;
        // Sent with HTTP status 200, as a job's failure is told in the body. The client raises it
        // as 502 and fills in `error` and its own message where the body has none or an empty one.
        std::string job;  // the job's answer
        double seconds_left;
        const char* code;
        const char* message;
        bool retryable;
    } cases[] = {
        {"not retryable",
         R"({"status": "error", "code": "content_blocked", "message": "内容不合规", "retryable": false})", 100,
         "content_blocked", "内容不合规", false},
        {"retryable, but no time for the wait",
         R"({"status": "error", "code": "engine_busy", "message": "引擎繁忙", "retryable": true})", 5.03, "engine_busy",
         "引擎繁忙", true},
        {"nothing said", R"({"status": "error"})", 100, "error", "生成失败", false},
        {"retryable taken by truthiness", R"({"status": "error", "message": "", "retryable": 0})", 100, "error",
         "生成失败", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EventLog events;
        service.misbehave("/images/jobs/*", canned(200, c.job), 1);
        int before = submissions();
        GatewayError e = error_of(
            [&] { gw.generate(TOKEN, "high", "p", "1K", "1:1", {}, wall_now() + c.seconds_left, events.callback()); });
        expect_error(e, 502, c.code, c.message, c.retryable);
        EXPECT_EQ(events.shapes(), (Shapes{ATTEMPT_1}));
        EXPECT_EQ(submissions() - before, 1);
    }
}

TEST_F(GenerateTest, TheDeadlinePassesWhilePolling) {
    service.set_job_seconds(30);
    auto started = Steady::now();
    // The submission goes out although only 0.4 s are left: the 5 s margin applies to trying
    // again, not to the first attempt. Status 0 means that the error comes from the client and not
    // from an answer.
    expect_error(failure(0.4), 0, "timeout", "生成超时，请稍后重试", true);
    double took = std::chrono::duration<double>(Steady::now() - started).count();
    EXPECT_GE(took, 0.4);
    EXPECT_LT(took, 0.4 + testing_support::scaled_seconds(1.6));  // the deadline, and slack
    EXPECT_EQ(log.shapes(), (Shapes{ATTEMPT_1}));
}

TEST_F(GenerateTest, NoCallbackNoEvents) {
    // Neither a callback nor a poll interval is given, so the client has to cope with having
    // nobody to report to.
    json::object r = gw.generate(TOKEN, "low", "p", "1K", "1:1", {}, wall_now() + 30);
    EXPECT_EQ(r.at("tier"), "low");
}

TEST_F(GenerateTest, ManyImagesAtOnceOnOneClient) {
    service.set_job_seconds(0.2);
    service.fail_jobs({"engine_busy", "引擎繁忙", true}, 2);
    constexpr int IMAGES = 6;
    // Sized before the threads start, because each callback points into its own EventLog and the
    // elements must not move. Each thread also writes only its own slot of `ids`, so no lock is
    // needed there.
    std::vector<EventLog> logs(IMAGES);
    std::vector<std::string> ids(IMAGES);
    std::vector<std::thread> threads;
    for (int i = 0; i < IMAGES; ++i) {
        // `i` is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, i] {
            json::object r = gw.generate(TOKEN, "low", "prompt " + std::to_string(i), "1K", "1:1", {}, wall_now() + 60,
                                         logs[i].callback());
            ids[i] = std::string(r.at("task_id").as_string());
            // Sends a health probe through the same client while other images may still be
            // polling.
            gw.health(0);
        });
    }
    // The ids are read only after all threads have ended; the joins make their writes visible
    // here.
    for (auto& t : threads) t.join();
    std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(IMAGES));
    int retried = 0;
    for (const auto& l : logs) {
        auto shapes = l.shapes();
        ASSERT_FALSE(shapes.empty());
        EXPECT_EQ(shapes.front(), ATTEMPT_1);
        EXPECT_TRUE(shapes.back().starts_with(R"({"type":"success")"));
        // A straight run gives two events, attempt and success. One failed job makes four:
        // attempt, busy, attempt, success.
        retried += shapes.size() == 4;
    }
    EXPECT_EQ(retried, 2);  // the two failing jobs, each submitted once more
    EXPECT_EQ(service.job_ids().size(), static_cast<std::size_t>(IMAGES + 2));
}

TEST_F(GenerateTest, NoTokenInAnyEventOrMessage) {
    service.misbehave("/images/generations", canned(429, "{}"), 1);
    service.fail_jobs({"engine_busy", "引擎繁忙", true}, 1);
    // This image meets a busy submission and then a failed job, so the log holds two busy events,
    // one made from each source of message, besides the attempts and the success.
    generate(100);
    // Set only after the first image is finished, so that it is the second image's poll that gets
    // the 400 and yields an error to search.
    service.misbehave("/images/jobs/*", canned(400, "{}"), 1);
    GatewayError e = failure(100);
    for (const auto& s : log.shapes()) EXPECT_EQ(s.find(TOKEN), std::string::npos) << s;
    EXPECT_EQ(e.message().find(TOKEN), std::string::npos);
    EXPECT_EQ(core::to_json(e.extra()).find(TOKEN), std::string::npos);
}

// A poll answer broken off mid-way is a retryable failure, absorbed: the next
// poll finds the image.
TEST_F(GenerateTest, APollAnswerCutMidWayIsPolledAgain) {
    // late(0) passes the request through without delay, so the job's real answer is sent and then
    // cut after ten bytes. A canned answer would replace it.
    sandbox::Misbehaviour cut = late(0);
    cut.cut_after_body_bytes = 10;
    service.misbehave("/images/jobs/*", cut, 1);
    json::object r = generate(30);
    EXPECT_FALSE(r.at("data").as_array().at(0).at("b64_json").as_string().empty());
    EXPECT_EQ(count("GET", "/images/jobs/"), 2);
    // One submission in all: the client kept polling the job it had and did not start another.
    EXPECT_EQ(count("POST", "/images/generations"), 1);
}

// A job answer past the limit (8 MB here, 96 MB in use) of an endless body
// fails the call at once, whatever the deadline, and memory stays near the
// limit.
TEST_F(GenerateTest, AnEndlessJobAnswerFailsAtTheLimit) {
    gateway::GatewayOptions small_limit = fast_options();
    small_limit.job_answer_max_bytes = 8u << 20;
    gateway::Gateway limited(service.base_url(), small_limit);
    sandbox::Misbehaviour endless = canned(200, R"({"status": "done", "b64_json": ")");
    endless.filler_bytes = 100u << 20;
    service.misbehave("/images/jobs/*", endless, -1);
    // A peak does not fall again, so the difference taken after the call shows how far this call
    // pushed it beyond what the process had already reached.
    long before_kib = test_support::peak_resident_kib();
    auto started = Steady::now();
    GatewayError e = error_of([&] { limited.generate(TOKEN, "high", "p", "1K", "1:1", {}, wall_now() + 60, {}); });
    double took = std::chrono::duration<double>(Steady::now() - started).count();
    long grown_kib = test_support::peak_resident_kib() - before_kib;
    // The code is the same as for a dropped connection, but this error is not retryable. That is
    // what makes the client give up here instead of polling on as it does after a cut answer.
    expect_error(e, 0, "network", gateway::ANSWER_TOO_LARGE_MSG, false);
    EXPECT_LT(took, testing_support::scaled_seconds(5));
    EXPECT_EQ(count("GET", "/images/jobs/"), 1);  // not polled again
    // 40 MiB, scaled by the factor, leaves room above the 8 MiB limit for copies and buffers.
    // Taken unscaled, it is still well below the 100 MiB that holding the whole body would need.
    EXPECT_LT(grown_kib, 40 * 1024 * test_support::MEMORY_BOUND_FACTOR)
        << "peak resident set grew by " << grown_kib << " KiB";
}

}  // namespace
}  // namespace gateway_test
