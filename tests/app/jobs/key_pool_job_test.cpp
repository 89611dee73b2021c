// A job end to end in key-pool mode over HTTP: the user signed in at the
// account service's stand-in, the provider's stand-in reached through the
// relay over a real sshd, its answers naming result URLs that the result
// download fetches through the relay too.
#include "job_http.h"

#include "sandbox/provider_service.h"
#include "support/sshd.h"

#include <fstream>
#include <set>

namespace {

using namespace job_http;

const std::string KEY = "sk-jobs-3f9c0e71d2b4a5e6";

class KeyPoolJobs : public ::testing::Test {
protected:
    // Key-pool mode with `keys`; through the relay over a real sshd (brought
    // up by the generation route), or directly when `relay` is false.
    void start(bool relay, const std::vector<std::string>& keys = {KEY}, app::LoadOptions o = {}) {
        json::object cfg{{"relay", {{"required", false}, {"auto_start", false}}}};
        if (relay) {
            sshd_ = std::make_unique<testing_support::Sshd>();
            cfg = sshd_->tavrel_cfg();
            cfg["relay"] = json::object{{"auto_start", false}};
        }
        json::array list;
        for (const auto& k : keys) list.push_back(json::object{{"key", k}});
        json::object file{{"base_url", provider_.base_url()}, {"keys", list}};
        wb_.start({{"config/tavrel.json", core::to_json(cfg)}, {"config/keys.json", core::to_json(file)}}, o);
    }

    std::vector<sandbox::ProviderRequest> generations() const {
        std::vector<sandbox::ProviderRequest> out;
        for (const auto& r : provider_.received())
            if (r.method == "POST" && r.path == "/images/generations") out.push_back(r);
        return out;
    }

    std::unique_ptr<testing_support::Sshd> sshd_;
    sandbox::ProviderService provider_{{.image_scale = 16}};
    Workbench wb_;
};

TEST_F(KeyPoolJobs, ThreeImagesThroughTheRelayWithResultsFetchedThroughItToo) {
    start(true);
    auto& s = wb_.service();
    ASSERT_FALSE(s.gateway_mode());
    ASSERT_TRUE(s.relay_guard.required());
    auto files = wb_.upload({{32, 24}, {20, 30}});
    ASSERT_EQ(files.size(), 2u);
    const std::string ref0(files[0].at("id").as_string()), ref1(files[1].at("id").as_string());
    const std::string url_ref = "https://example.com/style.png";
    std::string id = wb_.generate({{"prompt", "雪山上的小屋"},
                                   {"quality", "high"},
                                   {"count", 3},
                                   {"refs", json::array{ref0, url_ref, ref1}},
                                   {"size", "2K"},
                                   {"ratio", "16:9"}});
    auto v = wb_.until_ended(id);
    ASSERT_EQ(v.at("status"), "done") << core::to_json(v);
    EXPECT_EQ(v.at("progress"), 3);
    EXPECT_TRUE(v.at("error").is_null());
    EXPECT_EQ(v.at("mode"), "图生图");
    EXPECT_TRUE(s.relay.active());

    // What the provider was sent: one request per image with the key, the
    // payload's members in order, the references in order (stored files as
    // data URIs, the URL as it is).
    auto sent = generations();
    ASSERT_EQ(sent.size(), 3u);
    auto data_uri = [&](const std::string& ref) {
        std::ifstream in(wb_.root() / "data/uploads" / ref, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        return "data:image/png;base64," + core::base64_encode(bytes);
    };
    const std::string model = s.routing.model_for_quality("high");
    for (const auto& r : sent) {
        EXPECT_EQ(r.bearer, KEY);
        EXPECT_EQ(r.body, core::to_json(json::object{
                              {"model", model},
                              {"prompt", "雪山上的小屋"},
                              {"size", "2K"},
                              {"extra_body",
                               {{"response_format", "url"},
                                {"image", json::array{json::value(data_uri(ref0)), json::value(url_ref),
                                                      json::value(data_uri(ref1))}}}},
                              {"ratio", "16:9"},
                          }));
    }

    // The results came by URL and were downloaded, through the relay: three
    // relayed requests to the API and three to its files.
    EXPECT_EQ(provider_.images_served(), 3);
    EXPECT_GE(s.relay.status().at("stats").at("conn").to_number<double>(), 6) << core::to_json(s.relay.status());
    const auto dims = *sandbox::image_size("2K", "16:9", 16);
    std::set<std::string> tasks;
    std::vector<std::filesystem::path> stored;
    for (const auto& r : v.at("results").as_array()) {
        const std::string rid(r.at("id").as_string());
        EXPECT_TRUE(generated_id(rid, "i2i")) << rid;
        EXPECT_EQ(r.at("url").as_string(), "/files/outputs/" + rid);
        EXPECT_EQ(r.at("w"), dims.width);
        EXPECT_EQ(r.at("h"), dims.height);
        EXPECT_EQ(r.at("revised_prompt"), "雪山上的小屋");
        tasks.insert(std::string(r.at("task_id").as_string()));
        stored.push_back(wb_.root() / "data/outputs" / rid);
    }
    EXPECT_EQ(tasks, (std::set<std::string>{"task-1", "task-2", "task-3"}));
    for (const auto& png : png_texts(stored))
        expect_tags(png, "Lumaro", "雪山上的小屋",
                    R"({"tier":"high","size":"2K","ratio":"16:9","count":3,"refs":[")" + ref0 + R"(",")" + ref1 +
                        R"("]})");  // the address elsewhere is no file of this store

    expect_log(v, {"info 经 Tavrel 通道发出", "info 模式 图生图｜云端｜2K 16:9｜共 3 张", "info 已载入 3 张参考图"},
               {{1, {"info #1 第 1 次尝试 · 通道 1", "ok #1 生成完成 · 用时 *s"}},
                {2, {"info #2 第 1 次尝试 · 通道 1", "ok #2 生成完成 · 用时 *s"}},
                {3, {"info #3 第 1 次尝试 · 通道 1", "ok #3 生成完成 · 用时 *s"}}});
    EXPECT_EQ(core::to_json(v).find(KEY), std::string::npos) << "no key reaches the page";

    auto history = wb_.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].at("job").as_string(), id);
    EXPECT_EQ(history[0].at("quality"), "high");
    EXPECT_EQ(history[0].at("refs"), (json::array{json::value(ref0), json::value(url_ref), json::value(ref1)}))
        << "the job's own form: file ids and the URL, no data URI";
    EXPECT_EQ(history[0].at("results").as_array().size(), 3u);
}

// Keys that the provider answers with a full queue: the image goes on to
// the next key, and the log says so in the channels' labels. Without the
// relay nothing says the requests go through the channel.
TEST_F(KeyPoolJobs, BusyKeysAreLoggedAndAFreeKeyMakesTheImage) {
    const std::string second = "sk-jobs-second-0000000002";
    app::LoadOptions o;
    o.key_pool.queue_cooldown_s = 0.2;  // the wait for a cooling key is then the least there is, 0.4 s
    start(false, {KEY, second}, o);
    provider_.behave(KEY, sandbox::ProviderBehaviour::queue_full());
    provider_.behave(second, sandbox::ProviderBehaviour::queue_full());
    std::string id = wb_.generate({{"prompt", "p"}, {"quality", "high"}, {"count", 1}});
    auto v = wb_.until_ended(id);
    ASSERT_EQ(v.at("status"), "done") << core::to_json(v);
    // Both keys were full once; the first cools down first and makes the image.
    expect_log(
        v, {"info 模式 文生图｜云端｜1K 1:1｜共 1 张"},
        {{1,
          {"info #1 第 1 次尝试 · 通道 1", "warn #1 队列已满，换用下一把密钥（通道 1）", "info #1 第 2 次尝试 · 通道 2",
           "warn #1 队列已满，换用下一把密钥（通道 2）", "info #1 第 3 次尝试 · 通道 1", "ok #1 生成完成 · 用时 *s"}}});
    EXPECT_FALSE(wb_.service().relay.active());
    EXPECT_TRUE(generated_id(std::string(v.at("results").as_array()[0].at("id").as_string()), "t2i"));
    std::string page = core::to_json(v);
    EXPECT_EQ(page.find(KEY), std::string::npos);
    EXPECT_EQ(page.find(second), std::string::npos);
}

// Answers that bring no image: one with neither a URL nor base64 text, one
// whose URL cannot be fetched. Each image fails with its own text; nothing
// is stored and the job ends in error.
TEST_F(KeyPoolJobs, AnswersWithoutAnImageFailTheirImages) {
    start(false);
    provider_.behave(KEY, sandbox::ProviderBehaviour::canned(200, R"({"created":1,"data":[{}]})"));
    provider_.behave(
        KEY, sandbox::ProviderBehaviour::canned(
                 200, core::to_json(json::object{
                          {"task_id", "task-x"},
                          {"data", json::array{json::object{
                                       {"url", provider_.origin() + "/files/missing.png"},
                                       {"b64_json", core::base64_encode(sandbox::draw_png("b64", {8, 8}))}}}}})));
    std::string id = wb_.generate({{"prompt", "p"}, {"quality", "high"}, {"count", 2}});
    auto v = wb_.until_ended(id);
    ASSERT_EQ(v.at("status"), "error") << core::to_json(v);
    std::map<std::string, int> texts;
    static const std::regex failed("^#([12]) 失败：(.*)$");
    for (const auto& e : v.at("log").as_array()) {
        std::smatch m;
        std::string text(e.at("text").as_string());
        if (std::regex_match(text, m, failed)) texts[m[2]] = std::stoi(m[1]);
    }
    ASSERT_EQ(texts.size(), 2u) << core::to_json(v.at("log"));
    ASSERT_TRUE(texts.count("接口没有返回图片")) << core::to_json(v.at("log"));
    std::string other, first;
    for (const auto& [text, k] : texts) {
        if (text != "接口没有返回图片") other = text;
        if (k == 1) first = text;
    }
    EXPECT_NE(other.find("404"), std::string::npos) << "a URL is taken before the base64 beside it: " << other;
    EXPECT_EQ(v.at("error").as_string(), first) << "image 1's text";
    EXPECT_TRUE(std::filesystem::is_empty(wb_.root() / "data/outputs")) << "nothing stored";
    EXPECT_TRUE(wb_.history().empty());
}

}  // namespace
