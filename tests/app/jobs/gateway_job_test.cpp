// Jobs end to end in gateway mode over HTTP: a user signed in at the account
// service's stand-in uploads references, asks for images and polls the job
// until it ends, against the gateway's stand-in. Whole jobs, partial and
// total failure, cancelling in the queue and while running, a reference
// that is not there, the cloud lane's slots, the history line written
// before the job is seen to end, and several jobs of several images at once.
#include "job_http.h"

#include "app/jobs/job.h"
#include "core/clock.h"
#include "sandbox/gateway_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace {

using namespace job_http;

class GatewayJobs : public ::testing::Test {
protected:
    GatewayJobs() {
        gateway_.set_token_validator([this](const std::string& t) { return wb_.account().token_valid(t); });
    }

    // The service in gateway mode with `product` as product.json.
    void start(const std::string& product = "{}") {
        // Short waits between polls and between attempts keep the tests quick: with 0.02 s between
        // polls, the fixture's usual gateway job of 0.2 s spans about ten of them.
        app::LoadOptions o;
        o.gateway.poll_s = 0.02;
        o.gateway.backoff_base_s = 0.05;
        wb_.start({{"config/tavrel.json", core::to_json(json::object{{"gateway", {{"base", gateway_.base_url()}}}})},
                   {"config/product.json", product}},
                  o);
    }

    // Filters everything the gateway received down to the POSTs that ask for an image, so polls
    // are left out. A repeated attempt at one image would add another entry, which is why tests
    // can use the count to show that nothing was sent twice.
    std::vector<sandbox::Received> submissions() const {
        std::vector<sandbox::Received> out;
        for (const auto& r : gateway_.received())
            if (r.method == "POST" && r.path == "/images/generations") out.push_back(r);
        return out;
    }

    // A job of `count` images of the prompt "p" with no references.
    std::string plain_job(int count = 1, const std::string& title = "") {
        // Size and ratio are left out, so the job takes the service's defaults, which show up in
        // the logs as "1K 1:1".
        return wb_.generate({{"prompt", "p"}, {"quality", "high"}, {"count", count}, {"title", title}});
    }

    // The failure text of each failed image, by image number, from its
    // "#k 失败：" line.
    static std::map<int, std::string> failures(const json::object& view) {
        // The map sorts by image number, whatever order the image threads logged in, so callers
        // can walk the failures in image order. A line "#2 失败：提交被拒" becomes the entry 2 → "提交被拒".
        std::map<int, std::string> out;
        static const std::regex failed("^#([0-9]+) 失败：(.*)$");
        for (const auto& e : view.at("log").as_array()) {
            std::smatch m;
            std::string text(e.at("text").as_string());
            // The whole text has to match, so start, success and job-level lines are passed over
            // without being counted as failures.
            if (std::regex_match(text, m, failed)) {
                EXPECT_EQ(e.at("kind"), "err") << text;
                out[std::stoi(m[1])] = m[2];
            }
        }
        return out;
    }

    Workbench wb_;
    // The image scale of 16 has to agree with the 16 passed to image_size in
    // ThreeImagesWithTwoReferences, or the expected dimensions there no longer fit the images
    // made.
    sandbox::GatewayService gateway_{{.job_seconds = 0.2, .image_scale = 16}};
};

TEST_F(GatewayJobs, ThreeImagesWithTwoReferences) {
    start();
    // The two references differ in size and drawing, so their bytes differ and a swap would show
    // when the submitted data URIs are compared in order.
    auto files = wb_.upload({{32, 24}, {20, 30}});
    ASSERT_EQ(files.size(), 2u);
    const std::string ref0(files[0].at("id").as_string()), ref1(files[1].at("id").as_string());
    // The request carries spaces around the prompt and an empty entry among the references. The
    // checks below expect the prompt trimmed and the empty entry dropped, so three entries in
    // `refs` count as two references.
    std::string id = wb_.generate({{"prompt", " 雪山上的小屋 "},
                                   {"quality", "high"},
                                   {"count", 3},
                                   {"refs", json::array{ref0, "", ref1}},
                                   {"size", "2K"},
                                   {"ratio", "16:9"},
                                   {"title", "小屋"}});
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
    auto v = wb_.until_ended(id);
    ASSERT_EQ(v.at("status"), "done") << core::to_json(v);
    EXPECT_EQ(v.at("progress"), 3);
    EXPECT_EQ(v.at("total"), 3);
    EXPECT_TRUE(v.at("error").is_null());
    EXPECT_EQ(v.at("mode"), "图生图");
    EXPECT_EQ(v.at("lane"), "cloud");
    EXPECT_EQ(v.at("title"), "小屋");
    // Position 0 means the job is not waiting; the first job in the queue has position 1.
    EXPECT_EQ(v.at("queue_pos"), 0);
    EXPECT_TRUE(v.contains("started"));
    EXPECT_TRUE(v.contains("finished"));
    // The view gives the running time rounded to one decimal: started at 100.0 and finished at
    // 100.27 gives round(2.7) / 10 = 0.3.
    EXPECT_EQ(v.at("elapsed").to_number<double>(),
              std::round((v.at("finished").to_number<double>() - v.at("started").to_number<double>()) * 10) / 10);
    // Comparing serialized text pins the order of the members as well as their values. The request
    // names neither budget nor timeout, so 600 and 240 are what the service filled in.
    EXPECT_EQ(core::to_json(v.at("params")),
              R"({"prompt":"雪山上的小屋","quality":"high","size":"2K","ratio":"16:9","count":3,"refs":[")" + ref0 +
                  R"(",")" + ref1 + R"("],"budget":600,"timeout":240})");

    // Each image: a stored, tagged PNG under an "i2i" id, with the gateway's job id.
    const auto dims = *sandbox::image_size("2K", "16:9", 16);
    const auto& results = v.at("results").as_array();
    ASSERT_EQ(results.size(), 3u);
    // Sets drop duplicates, so a size of 3 after three insertions proves that no two images share
    // a file id or a gateway job.
    std::set<std::string> ids, tasks;
    std::vector<std::filesystem::path> stored;
    // Taken after the job has ended, so the gateway jobs of all three images are already in it.
    const auto gateway_jobs = gateway_.job_ids();
    for (const auto& r : results) {
        const auto& o = r.as_object();
        const std::string rid(o.at("id").as_string());
        EXPECT_TRUE(generated_id(rid, "i2i")) << rid;
        EXPECT_EQ(o.at("url").as_string(), "/files/outputs/" + rid);
        EXPECT_EQ(o.at("w"), dims.width);
        EXPECT_EQ(o.at("h"), dims.height);
        EXPECT_EQ(o.at("revised_prompt"), "");
        const std::string task(o.at("task_id").as_string());
        EXPECT_NE(std::find(gateway_jobs.begin(), gateway_jobs.end(), task), gateway_jobs.end()) << task;
        ids.insert(rid);
        tasks.insert(task);
        stored.push_back(wb_.root() / "data/outputs" / rid);
        auto served = wb_.get(std::string(o.at("url").as_string()));
        EXPECT_EQ(served.status, 200);
        EXPECT_EQ(served.header("Content-Type"), "image/png");
        auto header = sandbox::png_header(served.body);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->size.width, dims.width);
        // `bytes` is the size as received, before the tags were written.
        EXPECT_LT(o.at("bytes").to_number<double>(), static_cast<double>(served.body.size()));
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(tasks.size(), 3u) << "one gateway job per image";
    // All the files go to Python in one call. The settings stored in each image use "tier" where
    // the job's parameters say "quality", and leave out the prompt, which has a tag of its own,
    // and the budget and timeout.
    for (const auto& png : png_texts(stored))
        expect_tags(
            png, "Lumaro", "雪山上的小屋",
            R"({"tier":"high","size":"2K","ratio":"16:9","count":3,"refs":[")" + ref0 + R"(",")" + ref1 + R"("]})");

    // The images run side by side, so expect_log fixes the order within each image's lines but not
    // between images. It also checks the total number of lines, so an unexpected retry line would
    // fail the test.
    expect_log(v, {"info 经 Tavrel 通道发出", "info 模式 图生图｜云端｜2K 16:9｜共 3 张", "info 已载入 2 张参考图"},
               {{1, {"info #1 第 1 次尝试 · Tavrel", "ok #1 生成完成 · 用时 *s"}},
                {2, {"info #2 第 1 次尝试 · Tavrel", "ok #2 生成完成 · 用时 *s"}},
                {3, {"info #3 第 1 次尝试 · Tavrel", "ok #3 生成完成 · 用时 *s"}}});

    // What the gateway was sent: one submission per image, each with both
    // references as data URIs of the stored uploads and the user's token.
    auto sent = submissions();
    ASSERT_EQ(sent.size(), 3u);
    // Builds the expected URI from the file as stored, not from the PNG the test drew, so the
    // check is about what the service kept under that id.
    auto data_uri = [&](const std::string& ref) {
        std::ifstream in(wb_.root() / "data/uploads" / ref, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        return "data:image/png;base64," + core::base64_encode(bytes);
    };
    for (const auto& r : sent) {
        auto body = json::parse(r.body).as_object();
        EXPECT_EQ(body.at("tier"), "high");
        EXPECT_EQ(body.at("prompt"), "雪山上的小屋");
        EXPECT_EQ(body.at("size"), "2K");
        EXPECT_EQ(body.at("ratio"), "16:9");
        EXPECT_EQ(body.at("images"), (json::array{json::value(data_uri(ref0)), json::value(data_uri(ref1))}));
        EXPECT_FALSE(body.contains("model"));
        auto auth = r.header("Authorization").value_or("");
        // The prefix is tested first because substr(7), which skips "Bearer ", throws on a string
        // shorter than seven characters; && keeps a missing header a plain test failure.
        EXPECT_TRUE(auth.starts_with("Bearer ") && wb_.account().token_valid(auth.substr(7))) << auth;
    }

    // One history line, members in order, the references in their own form.
    auto history = wb_.history();
    ASSERT_EQ(history.size(), 1u);
    const auto& h = history[0].as_object();
    std::vector<std::string> keys;
    // A Boost.JSON object iterates in insertion order, which after parsing is the order in the
    // text, so this compares the order of the members too.
    for (const auto& [k, val] : h) keys.emplace_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "job", "mode", "quality", "prompt", "size", "ratio", "refs",
                                              "results"}));
    EXPECT_TRUE(std::regex_match(std::string(h.at("time").as_string()),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
    EXPECT_EQ(h.at("job").as_string(), id);
    EXPECT_EQ(h.at("mode"), "图生图");
    EXPECT_EQ(h.at("quality"), "high");
    EXPECT_EQ(h.at("prompt"), "雪山上的小屋");
    EXPECT_EQ(h.at("size"), "2K");
    EXPECT_EQ(h.at("ratio"), "16:9");
    EXPECT_EQ(h.at("refs"), (json::array{json::value(ref0), json::value(ref1)})) << "file ids, never data URIs";
    // The history keeps four members of each result; bytes, revised_prompt and task_id stay in the
    // job view only.
    json::array expected_results;
    for (const auto& r : results)
        expected_results.push_back(
            json::object{{"id", r.at("id")}, {"url", r.at("url")}, {"w", r.at("w")}, {"h", r.at("h")}});
    EXPECT_EQ(h.at("results"), expected_results) << "in image order";

    // The job in the user's list.
    auto list = wb_.get_json("/api/jobs");
    ASSERT_EQ(list.at("jobs").as_array().size(), 1u);
    EXPECT_EQ(core::to_json(list.at("jobs").as_array()[0].at("kind")), R"("single")");
    // These are the limits with an empty product.json; `cloud_concurrency` there changes the
    // first, as the queue test does.
    EXPECT_EQ(core::to_json(list.at("concurrency")), R"({"cloud":4,"local":1})");
}

TEST_F(GatewayJobs, ImagesTwoAndFourFailTheJobIsDoneWithTheirTexts) {
    start();
    // One image's submission is refused, another's gateway job fails: two
    // different texts, so their order in `error` can be seen.
    gateway_.misbehave("/images/generations",
                       {.status = 400, .body = R"({"detail":{"code":"bad_request","message":"提交被拒"}})"}, 1);
    // Each fault is set to strike once, and which of the four images it hits depends on the order
    // in which their threads reach the gateway. The checks therefore take the image numbers from
    // the log instead of assuming them. A failure marked as not retryable is final for its image.
    gateway_.fail_jobs({.code = "engine_error", .message = "引擎出错", .retryable = false}, 1);
    std::string id = plain_job(4);
    auto v = wb_.until_ended(id);
    ASSERT_EQ(v.at("status"), "done") << core::to_json(v);
    EXPECT_EQ(v.at("results").as_array().size(), 2u);
    EXPECT_EQ(v.at("progress"), 2);
    EXPECT_EQ(v.at("total"), 4);
    auto failed = failures(v);
    ASSERT_EQ(failed.size(), 2u) << core::to_json(v.at("log"));
    std::set<std::string> texts;
    std::string expected = "部分失败：";
    // Rebuilds the job's error from the log. If image 2 was refused and image 4 failed in the
    // engine, the result is "部分失败：提交被拒；引擎出错"; the separator goes before every text but the first.
    for (const auto& [k, text] : failed) {
        texts.insert(text);
        expected += (k == failed.begin()->first ? "" : "；") + text;
    }
    EXPECT_EQ(texts, (std::set<std::string>{"提交被拒", "引擎出错"}));
    EXPECT_EQ(v.at("error").as_string(), expected) << "the failed images' texts in image order";
    auto history = wb_.history();
    ASSERT_EQ(history.size(), 1u) << "a job with some images is done, and goes into the history";
    EXPECT_EQ(history[0].at("results").as_array().size(), 2u);
    EXPECT_EQ(history[0].at("mode"), "文生图");
}

TEST_F(GatewayJobs, AllImagesFailTheJobEndsInErrorWithImageOnesText) {
    start();
    gateway_.misbehave("/images/generations", {.status = 400, .body = R"({"detail":{"message":"提交被拒"}})"}, 1);
    // With -1 the engine failure applies to the remaining images, so one image has the refusal and
    // two have this text. Image 1 may have either, hence the comparison with its own log line
    // below.
    gateway_.fail_jobs({.message = "引擎出错", .retryable = false}, -1);
    std::string id = plain_job(3);
    auto v = wb_.until_ended(id);
    ASSERT_EQ(v.at("status"), "error") << core::to_json(v);
    auto failed = failures(v);
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(v.at("error").as_string(), failed.at(1)) << "image 1's text, whatever the others said";
    EXPECT_EQ(v.at("progress"), 0);
    EXPECT_TRUE(v.at("results").as_array().empty());
    EXPECT_TRUE(wb_.history().empty()) << "only a job that ends done has a history line";
}

TEST_F(GatewayJobs, CancelledInTheQueueItEndsAtOnceAndTheNextMovesUp) {
    // A single cloud slot makes the second and third jobs wait behind the first.
    start(R"({"cloud_concurrency": 1})");
    gateway_.set_job_seconds(1.0);
    std::string running = plain_job(1, "first");
    // The first job has to hold the slot before the others are sent; otherwise it could still be
    // counted in the queue and the positions 1 and 2 below would not be certain.
    ASSERT_TRUE(eventually([&] { return wb_.status(running) == "running"; }));
    std::string second = plain_job(1, "second");
    std::string third = plain_job(1, "third");
    EXPECT_EQ(wb_.job(second).at("queue_pos"), 1);
    EXPECT_EQ(wb_.job(third).at("queue_pos"), 2);

    auto asked = std::chrono::steady_clock::now();
    auto answer = wb_.cancel(second);
    // The answer still says "queued": the request only records the wish to cancel, and the job is
    // ended a moment later by the lane, which is why the test then waits for the status to change.
    EXPECT_EQ(core::to_json(answer), R"({"status":"queued","cancel":true})");
    ASSERT_TRUE(eventually([&] { return wb_.status(second) == "cancelled"; }, 3s));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 0.9)
        << "noticed within the lane's half-second wake-up";
    auto v = wb_.job(second);
    EXPECT_TRUE(v.contains("finished"));
    // A job cancelled in the queue gets an end time but no start time, so code reading the view
    // cannot count on `started` being there for every ended job.
    EXPECT_FALSE(v.contains("started"));
    EXPECT_EQ(v.at("queue_pos"), 0);
    EXPECT_TRUE(v.at("error").is_null());
    EXPECT_TRUE(v.at("results").as_array().empty());
    // The first line comes with the cancel request and has the same wording for a running job; the
    // second is written when the waiting job is ended.
    EXPECT_EQ(log_lines(v), (std::vector<std::string>{"warn 收到取消请求：已开始的这一张会做完，之后不再生成",
                                                      "warn 排队中已取消，未生成任何图片"}));
    EXPECT_EQ(wb_.job(third).at("queue_pos"), 1) << "moved up one place";
    // The slot is still taken here, which shows that the cancelled job ended without waiting for
    // its turn.
    EXPECT_EQ(wb_.status(running), "running");

    EXPECT_EQ(wb_.until_ended(third).at("status"), "done");
    EXPECT_EQ(wb_.until_ended(running).at("status"), "done");
    EXPECT_EQ(submissions().size(), 2u) << "nothing was generated for the cancelled job";
    // A second cancel of an ended job changes nothing and logs nothing.
    EXPECT_EQ(core::to_json(wb_.cancel(second)), R"({"status":"cancelled","cancel":true})");
    EXPECT_EQ(wb_.job(second).at("log").as_array().size(), 2u);
    // A job that ended done does not take the cancel mark, so `cancel` stays false; the second job
    // answers true because its mark was set while it was still queued.
    EXPECT_EQ(core::to_json(wb_.cancel(third)), R"({"status":"done","cancel":false})");
}

TEST_F(GatewayJobs, CancelledWhileRunningItKeepsTheImagesAlreadyUnderWay) {
    start();
    gateway_.set_job_seconds(0.6);
    std::string id = plain_job(3);
    // All three submissions must be out before the cancel, since an image that has not started yet
    // would be stopped and the count would vary. It also puts the cancel's log line after the
    // opening lines, where expect_log looks for it.
    ASSERT_TRUE(eventually([&] { return submissions().size() == 3; }));
    EXPECT_EQ(core::to_json(wb_.cancel(id)), R"({"status":"running","cancel":true})");
    auto v = wb_.until_ended(id);
    // The cancel decides the final status even though all three images were completed.
    ASSERT_EQ(v.at("status"), "cancelled") << core::to_json(v);
    EXPECT_TRUE(v.at("error").is_null());
    EXPECT_EQ(v.at("cancel"), true);
    EXPECT_EQ(v.at("progress"), 3);
    ASSERT_EQ(v.at("results").as_array().size(), 3u) << "a call under way is not interrupted";
    for (const auto& r : v.at("results").as_array())
        EXPECT_TRUE(
            std::filesystem::is_regular_file(wb_.root() / "data/outputs" / std::string(r.at("id").as_string())));
    expect_log(v, {"info 经 Tavrel 通道发出", "info 模式 文生图｜云端｜1K 1:1｜共 3 张"},
               {{1, {"info #1 第 1 次尝试 · Tavrel", "ok #1 生成完成 · 用时 *s"}},
                {2, {"info #2 第 1 次尝试 · Tavrel", "ok #2 生成完成 · 用时 *s"}},
                {3, {"info #3 第 1 次尝试 · Tavrel", "ok #3 生成完成 · 用时 *s"}}},
               {"warn 已取消：保留已完成的 3 张"}, {"warn 收到取消请求：已开始的这一张会做完，之后不再生成"});
    EXPECT_TRUE(wb_.history().empty()) << "a cancelled job writes no history line";
    EXPECT_EQ(submissions().size(), 3u);
}

// A cancel that comes before the image threads start (while the references
// load): every image fails at once with "已取消", none is attempted, and the
// job ends cancelled with nothing kept.
TEST_F(GatewayJobs, ACancelBeforeTheImagesStartStopsEveryImage) {
    start();
    auto files = wb_.upload({{16, 16}});
    // The parameters are filled in by hand because the job bypasses the HTTP route. The reference
    // must be a real upload, as it is still loaded before the images are tried.
    app::JobParams params{.prompt = "p",
                          .quality = "high",
                          .model = "m",
                          .token = "t",
                          .email = EMAIL,
                          .size = "1K",
                          .ratio = "1:1",
                          .count = 3,
                          .refs = {std::string(files[0].at("id").as_string())},
                          .budget = 600,
                          .timeout = 240};
    // This job is local to the test and unknown to the service's lanes, so no other thread can
    // start or change it, and the cancel falls exactly before the run.
    app::Job job("0123456789ab", app::JobLane::cloud, params, core::wall_now());
    job.start_running(core::wall_now());
    ASSERT_TRUE(job.request_cancel());
    // Runs the job on the test's own thread and returns once it has ended, so the view can be read
    // without polling.
    wb_.service().runner.run_job(job);
    auto v = job.view(core::wall_now(), 0);
    EXPECT_EQ(v.at("status"), "cancelled");
    EXPECT_TRUE(v.at("error").is_null());
    EXPECT_TRUE(v.at("results").as_array().empty());
    EXPECT_EQ(v.at("progress"), 0);
    EXPECT_TRUE(v.contains("finished"));
    // There is no "收到取消请求" line here: request_cancel called directly sets the mark without
    // logging, unlike a cancel that comes over HTTP.
    expect_log(v, {"info 经 Tavrel 通道发出", "info 模式 图生图｜云端｜1K 1:1｜共 3 张", "info 已载入 1 张参考图"},
               {{1, {"err #1 失败：已取消"}}, {2, {"err #2 失败：已取消"}}, {3, {"err #3 失败：已取消"}}},
               {"warn 已取消：保留已完成的 0 张"});
    EXPECT_TRUE(submissions().empty());
    EXPECT_TRUE(wb_.history().empty());
}

TEST_F(GatewayJobs, AReferenceThatIsNotThereFailsTheJobBeforeAnyImage) {
    start();
    auto files = wb_.upload({{16, 16}});
    // One reference exists and the other has a well-formed name that was not uploaded, so a single
    // missing file is enough to fail the whole job.
    std::string id = wb_.generate({{"prompt", "p"},
                                   {"quality", "high"},
                                   {"count", 2},
                                   {"refs", json::array{files[0].at("id"), "20250101_000000_abcdef.png"}}});
    auto v = wb_.until_ended(id);
    ASSERT_EQ(v.at("status"), "error") << core::to_json(v);
    EXPECT_EQ(v.at("error"), "找不到图片：20250101_000000_abcdef.png");
    EXPECT_TRUE(v.at("results").as_array().empty());
    EXPECT_EQ(v.at("progress"), 0);
    EXPECT_TRUE(v.contains("finished"));
    const auto& log = v.at("log").as_array();
    // Even the two opening lines of other jobs are absent, so the references are loaded before
    // anything else is logged.
    ASSERT_EQ(log.size(), 1u) << core::to_json(log);
    EXPECT_EQ(log[0].at("kind"), "err");
    // The log line carries more than the job's `error`: it ends with the same message but also
    // names the job.
    const std::string line(log[0].at("text").as_string());
    EXPECT_TRUE(line.ends_with("找不到图片：20250101_000000_abcdef.png")) << line;
    EXPECT_NE(line.find(id), std::string::npos) << "the diagnostic says where it arose: " << line;
    EXPECT_TRUE(submissions().empty()) << "no image was attempted";
    EXPECT_TRUE(wb_.history().empty());

    // Only the last 400 characters of the diagnostic go into the log.
    const std::string long_name = std::string(420, 'x') + ".png";
    v = wb_.until_ended(wb_.generate({{"prompt", "p"}, {"refs", json::array{long_name}}}));
    EXPECT_EQ(v.at("error").as_string(), "找不到图片：" + long_name);
    const std::string diagnostic(v.at("log").as_array().at(0).at("text").as_string());
    // The message prefix takes 18 bytes in UTF-8 and the name 424, 442 in all. Cutting at byte 42
    // removes the prefix and 24 of the x's, leaving 396 x's and ".png".
    EXPECT_EQ(diagnostic, ("找不到图片：" + long_name).substr(std::string("找不到图片：" + long_name).size() - 400))
        << "the last 400 characters (all of them ASCII here)";
}

TEST_F(GatewayJobs, FourCloudSlotsFiveJobsTheFifthWaitsForAFreeSlot) {
    start();
    // The jobs have to last long enough for all four to be seen running at once and for the fifth
    // to be looked at while it still waits.
    gateway_.set_job_seconds(0.8);
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(plain_job(1, "job " + std::to_string(i)));
    ASSERT_TRUE(eventually([&] {
        for (int i = 0; i < 4; ++i)
            if (wb_.status(ids[i]) != "running") return false;
        return true;
    }));
    auto fifth = wb_.job(ids[4]);
    EXPECT_EQ(fifth.at("status"), "queued");
    EXPECT_EQ(fifth.at("queue_pos"), 1);
    // The list is searched by id, so its order does not matter; the flag makes the test fail if
    // the job is missing, when the checks inside the loop would not run at all.
    bool listed = false;
    auto list = wb_.get_json("/api/jobs");
    for (const auto& b : list.at("jobs").as_array())
        if (b.at("id").as_string() == ids[4]) {
            listed = true;
            EXPECT_EQ(b.at("queue_pos"), 1);
            EXPECT_EQ(b.at("status"), "queued");
        }
    EXPECT_TRUE(listed);
    EXPECT_EQ(wb_.until_ended(ids[4]).at("status"), "done");
    // It started only once one of the four had ended, and ran alongside the rest.
    double first_end = 1e300;
    // Finds the earliest end among the first four. If they ended at 10.81, 10.83, 10.84 and 10.90,
    // the fifth may have started at 10.81 or later.
    for (int i = 0; i < 4; ++i) {
        auto v = wb_.until_ended(ids[i]);
        EXPECT_EQ(v.at("status"), "done");
        first_end = std::min(first_end, v.at("finished").to_number<double>());
    }
    auto v = wb_.job(ids[4]);
    EXPECT_GE(v.at("started").to_number<double>(), first_end);
    EXPECT_EQ(wb_.history().size(), 5u);
}

// The job is seen to end only once everything it does at its end is done:
// while its history line cannot be written yet (the history file is a pipe
// nobody reads), the job still shows as running and not finished, so that a
// page which stops polling at "done" finds the line in the history.
TEST_F(GatewayJobs, TheJobEndsOnlyOnceItsHistoryLineIsWritten) {
    start();
    const auto history = wb_.root() / "data/history.jsonl";
    // Made before the job is started, so that the service finds the pipe in place of a regular
    // file. Opening a pipe for writing blocks until some process opens it for reading.
    ASSERT_EQ(::mkfifo(history.c_str(), 0600), 0);
    std::string id = plain_job(1);
    // Progress 1 means that the only image is complete, so what remains is the work at the job's
    // end.
    ASSERT_TRUE(eventually([&] { return wb_.job(id).at("progress") == 1; }));
    std::this_thread::sleep_for(100ms);  // the job thread is now blocked on the pipe
    auto v = wb_.job(id);
    EXPECT_EQ(v.at("status"), "running") << core::to_json(v);
    EXPECT_FALSE(v.contains("finished"));
    // Opening the pipe for reading lets the job write its line; read it
    // whole, looking for at most five seconds (scaled for this machine).
    int fd = ::open(history.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string line;
    const auto until = std::chrono::steady_clock::now() + testing_support::scaled(5s);
    // The line may arrive in pieces, so reading goes on until the newline. With O_NONBLOCK a read
    // gives 0 while no writer has the pipe open and -1 while it is empty; both just lead to
    // another round.
    while (!line.ends_with("\n") && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 50);
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked on what was read here, because a pipe keeps no copy for a later look at the history.
    EXPECT_NE(line.find(id), std::string::npos) << line;
    v = wb_.until_ended(id);
    EXPECT_EQ(v.at("status"), "done");
    EXPECT_TRUE(v.contains("finished"));
}

TEST_F(GatewayJobs, AHistoryLineThatCannotBeWrittenFailsTheJobAndKeepsItsImages) {
    start();
    std::filesystem::create_directory(wb_.root() / "data/history.jsonl");  // cannot be opened for appending
    std::string id = plain_job(2);
    auto v = wb_.until_ended(id);
    ASSERT_EQ(v.at("status"), "error") << core::to_json(v);
    // Only the beginning is fixed, since the reason that follows depends on the system.
    EXPECT_TRUE(std::string(v.at("error").as_string()).starts_with("无法写入历史记录：")) << v.at("error");
    // The images were stored before the history was tried, so the job ends in error and still
    // lists both of them.
    EXPECT_EQ(v.at("results").as_array().size(), 2u);
    EXPECT_EQ(v.at("progress"), 2);
    EXPECT_EQ(v.at("log").as_array().back().at("kind"), "err");
}

// Four jobs of four images at once: sixteen image threads sharing the
// store, the history and the jobs' logs (the case the sanitizers watch).
TEST_F(GatewayJobs, FourJobsOfFourImagesAtOnce) {
    start();
    std::vector<std::string> ids;
    // The default of four cloud slots lets all four jobs run at the same time.
    for (int i = 0; i < 4; ++i) ids.push_back(plain_job(4, "job " + std::to_string(i)));
    std::set<std::string> all;
    for (const auto& id : ids) {
        auto v = wb_.until_ended(id, 60s);
        ASSERT_EQ(v.at("status"), "done") << core::to_json(v);
        EXPECT_EQ(v.at("progress"), 4);
        ASSERT_EQ(v.at("results").as_array().size(), 4u);
        for (const auto& r : v.at("results").as_array()) all.insert(std::string(r.at("id").as_string()));
        // The same two lines are expected for each image: one attempt and one success, so a retry
        // under load would fail the test.
        std::map<int, std::vector<std::string>> per_image;
        for (int k = 1; k <= 4; ++k)
            per_image[k] = {"info #" + std::to_string(k) + " 第 1 次尝试 · Tavrel",
                            "ok #" + std::to_string(k) + " 生成完成 · 用时 *s"};
        expect_log(v, {"info 经 Tavrel 通道发出", "info 模式 文生图｜云端｜1K 1:1｜共 4 张"}, per_image);
    }
    EXPECT_EQ(all.size(), 16u) << "every image under an id of its own";
    auto history = wb_.history();
    ASSERT_EQ(history.size(), 4u);
    std::set<std::string> jobs;
    for (const auto& h : history) jobs.insert(std::string(h.at("job").as_string()));
    // Jobs may end in any order, so the ids are compared as sets. Together with the count of four
    // lines, this shows that each job has exactly one.
    EXPECT_EQ(jobs, std::set<std::string>(ids.begin(), ids.end()));
}

}  // namespace
