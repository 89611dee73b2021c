// Jobs of the local tier end to end over HTTP, against two ComfyUI stand-ins
// that share one graphics card: the images of a job made one at a time on
// the card, a cancel that stops the images still waiting for the card, and
// local jobs waiting for each other in the local lane while the cloud lane
// stands idle.
#include "job_http.h"

#include "local_engine/engines.h"
#include "sandbox/comfy_service.h"

namespace {

using namespace job_http;

class LocalJobs : public ::testing::Test {
protected:
    LocalJobs() {
        for (auto f : local_engine::QWEN_FILES)
            engines_root_.write("runtime/qwen-image-2.1/ComfyUI/models/" + std::string(f), "");
        for (auto f : local_engine::TAMSEL_FILES) engines_root_.write("ComfyUI/models/" + std::string(f), "");
        json::object cfg{{"engine", "qwen"},
                         {"tamselimage_root", engines_root_.path().string()},
                         {"qwen_url", qwen_.base_url()},
                         {"tamsel_url", tamsel_.base_url()}};
        wb_.start({{"config/local_model.json", core::to_json(cfg)}});
    }

    // The requests that made or fetched an image, in order: "prompt" for
    // each graph queued, "view" for each image fetched.
    std::vector<std::string> work(const sandbox::ComfyService& engine) const {
        std::vector<std::string> out;
        for (const auto& r : engine.received()) {
            if (r.method == "POST" && r.path == "/prompt") out.push_back("prompt");
            if (r.method == "GET" && r.path == "/view") out.push_back("view");
        }
        return out;
    }

    testing_support::TempDir engines_root_;
    sandbox::ComfyService qwen_{{.engine = "qwen", .render_ms = 150, .image_scale = 16}};
    sandbox::ComfyService tamsel_{{.engine = "tamsel", .render_ms = 150, .image_scale = 16}};
    Workbench wb_;
};

TEST_F(LocalJobs, TwoImagesMadeOneAtATimeOnTheCard) {
    qwen_.set_render_ms(0);  // done by the first look, which the driver takes at once
    auto files = wb_.upload({{24, 16}});
    ASSERT_EQ(files.size(), 1u);
    std::string id = wb_.generate(
        {{"prompt", "灯塔和海浪"}, {"quality", "local"}, {"count", 2}, {"refs", json::array{files[0].at("id")}}});
    auto v = wb_.until_ended(id);
    ASSERT_EQ(v.at("status"), "done") << core::to_json(v);
    EXPECT_EQ(v.at("lane"), "local");
    EXPECT_EQ(v.at("progress"), 2);
    EXPECT_EQ(v.at("params").at("quality"), "local");
    expect_log(
        v, {"info 在本机显卡上生成，不经网络", "info 模式 图生图｜本机显卡｜1K 1:1｜共 2 张", "info 已载入 1 张参考图"},
        {{1, {"info #1 第 1 次尝试 · 本机", "ok #1 生成完成 · 用时 *s"}},
         {2, {"info #2 第 1 次尝试 · 本机", "ok #2 生成完成 · 用时 *s"}}});

    // Both image threads started together, yet the second graph was queued
    // only once the first image had been fetched: one image at a time.
    EXPECT_EQ(work(qwen_), (std::vector<std::string>{"prompt", "view", "prompt", "view"}));
    EXPECT_TRUE(work(tamsel_).empty()) << "the engine not chosen made nothing";
    EXPECT_EQ(qwen_.uploads().size(), 2u) << "the reference went with each image";

    std::vector<std::filesystem::path> stored;
    for (const auto& r : v.at("results").as_array()) {
        const std::string rid(r.at("id").as_string());
        EXPECT_TRUE(generated_id(rid, "i2i")) << rid;
        EXPECT_EQ(r.at("task_id"), "");
        EXPECT_EQ(r.at("revised_prompt"), "");
        EXPECT_GT(r.at("w").to_number<double>(), 0);
        stored.push_back(wb_.root() / "data/outputs" / rid);
    }
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& png : png_texts(stored))
        expect_tags(png, "Lumaro", "灯塔和海浪",
                    R"({"tier":"local","size":"1K","ratio":"1:1","count":2,"refs":[")" +
                        std::string(files[0].at("id").as_string()) + R"("]})");

    auto history = wb_.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].at("quality"), "local");
    EXPECT_EQ(history[0].at("mode"), "图生图");
}

// Four images queue for the card; the cancel comes while the first of them
// is on it. That one finishes and is kept; the three still waiting give the
// card up without sending the engine anything.
TEST_F(LocalJobs, ACancelStopsTheImagesStillWaitingForTheCard) {
    qwen_.set_render_ms(0);
    // The engine reports its job as unfinished until the test lets it go, so
    // the cancel surely lands while that image holds the card.
    qwen_.misbehave("/history/*", {.body = "{}"});
    std::string id = wb_.generate({{"prompt", "四张"}, {"quality", "local"}, {"count", 4}});
    ASSERT_TRUE(eventually([&] { return qwen_.prompts().size() == 1; }));
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : qwen_.received())
            if (r.path.starts_with("/history/")) return true;
        return false;
    })) << "the first image waits for its result";
    EXPECT_EQ(core::to_json(wb_.cancel(id)), R"({"status":"running","cancel":true})");
    qwen_.clear_misbehaviour();

    auto v = wb_.until_ended(id);
    ASSERT_EQ(v.at("status"), "cancelled") << core::to_json(v);
    EXPECT_TRUE(v.at("error").is_null());
    EXPECT_EQ(v.at("progress"), 1);
    EXPECT_EQ(v.at("total"), 4);
    ASSERT_EQ(v.at("results").as_array().size(), 1u) << core::to_json(v);
    const std::string kept(v.at("results").at(0).at("id").as_string());
    EXPECT_TRUE(std::filesystem::is_regular_file(wb_.root() / "data/outputs" / kept)) << kept;

    // Which image took the card first is the threads' race; it is the one
    // that logged its attempt.
    int first = 0;
    for (const auto& line : log_lines(v))
        if (line.ends_with(" 第 1 次尝试 · 本机")) first = std::stoi(line.substr(line.find('#') + 1));
    ASSERT_GE(first, 1) << core::to_json(v.at("log"));
    std::map<int, std::vector<std::string>> images;
    for (int k = 1; k <= 4; ++k) {
        const std::string n = "#" + std::to_string(k);
        images[k] = k == first ? std::vector<std::string>{"info " + n + " 第 1 次尝试 · 本机",
                                                          "ok " + n + " 生成完成 · 用时 *s"}
                               : std::vector<std::string>{"err " + n + " 失败：已取消"};
    }
    expect_log(v, {"info 在本机显卡上生成，不经网络", "info 模式 文生图｜本机显卡｜1K 1:1｜共 4 张"}, images,
               {"warn 已取消：保留已完成的 1 张"}, {"warn 收到取消请求：已开始的这一张会做完，之后不再生成"});

    EXPECT_EQ(qwen_.prompts().size(), 1u) << "no graph went to the engine after the cancel";
    EXPECT_EQ(work(qwen_), (std::vector<std::string>{"prompt", "view"}));
    EXPECT_TRUE(work(tamsel_).empty());
    EXPECT_TRUE(wb_.history().empty()) << "a cancelled job writes no history line";
}

TEST_F(LocalJobs, ASecondLocalJobWaitsForTheFirstWhileTheCloudLaneIsIdle) {
    std::string first = wb_.generate({{"prompt", "一"}, {"quality", "local"}, {"count", 1}});
    std::string second = wb_.generate({{"prompt", "二"}, {"quality", "local"}, {"count", 1}});
    ASSERT_TRUE(eventually([&] { return wb_.status(first) == "running"; }));
    auto waiting = wb_.job(second);
    EXPECT_EQ(waiting.at("status"), "queued");
    EXPECT_EQ(waiting.at("queue_pos"), 1);
    EXPECT_EQ(waiting.at("lane"), "local");
    EXPECT_EQ(wb_.service().lanes.cloud.position(second), 0) << "not in the cloud lane";
    auto a = wb_.until_ended(first);
    auto b = wb_.until_ended(second);
    EXPECT_EQ(a.at("status"), "done");
    EXPECT_EQ(b.at("status"), "done");
    EXPECT_GE(b.at("started").to_number<double>(), a.at("finished").to_number<double>())
        << "the second started once the first had ended";
}

}  // namespace
