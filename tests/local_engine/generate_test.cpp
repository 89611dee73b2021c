// One local image against two ComfyUI stand-ins over real sockets: the
// ComfyUI client's requests, the graphics card taken by one image at a time,
// the events, the other engine freed only when idle in "auto" mode, and every
// failure of the local engine as the user reads it.
#include "local_engine/generate.h"
#include "local_engine/comfy_client.h"
#include "local_engine/engines.h"
#include "local_engine/local_engine_error.h"

#include "codec/image_codec.h"
#include "core/base64.h"
#include "core/json.h"
#include "platform/shared_library.h"
#include "sandbox/comfy_service.h"
#include "sandbox/png_image.h"
#include "sandbox/stub_server.h"
#include "support/process_memory.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::TempDir;

// Wall-clock seconds since the epoch, with a fraction, so a test can write a deadline as now() +
// 1.5. It feeds GenerateRequest::deadline and Comfy::wait; how long a call took is measured with
// steady_clock further down.
double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The codec module of the build, loaded once for every test.
const codec::ImageCodec* the_codec() {
    // The library handle is static like the pointer below it, because the codec's code lives in
    // the module: closing the library would leave the pointer aimed at unmapped code. It must also
    // be initialized first, since the symbol is looked up through it.
    static auto lib =
        platform::SharedLibrary::open(std::filesystem::path(OVRIN_BUILD_DIR) / codec::MODULE_NAME, nullptr);
    // If the module does not open, this stays null for the rest of the run and make() passes that
    // null to generate().
    static const codec::ImageCodec* c =
        lib ? reinterpret_cast<codec::CreateFn>(lib->symbol(codec::CREATE_SYMBOL))() : nullptr;
    return c;
}

// The callback captures this, so a log has to outlive the generate() call it is given to. The lock
// is needed because two image threads can share one log; the tests read events without it, after
// the calls have returned or the threads were joined.
struct EventLog {
    std::mutex lock;
    std::vector<std::string> events;  // as JSON
    core::OnEvent callback() {
        return [this](const core::ProgressEvent& e) {
            std::lock_guard l(lock);
            events.push_back(core::to_json(e));
        };
    }
};

// GoogleTest builds a new fixture for each test, so each starts with its own directory and two
// services whose recorded prompts, uploads and frees are empty. A test that runs several
// generations sees the records add up.
class GenerateTest : public ::testing::Test {
public:
    GenerateTest() {
        // The model files are empty and carry just the expected names. The two engines look in
        // different places: qwen under runtime/qwen-image-2.1, tamsel directly under the root that
        // settings() passes on.
        for (auto f : local_engine::QWEN_FILES)
            root_.write("runtime/qwen-image-2.1/ComfyUI/models/" + std::string(f), "");
        for (auto f : local_engine::TAMSEL_FILES) root_.write("ComfyUI/models/" + std::string(f), "");
    }

    // Overrides the defaults and sends them through settings_of, so the tests work with converted
    // settings and not a hand-made struct. The qwen address gets a trailing slash and the tamsel
    // one does not, so both spellings have to lead to the same paths.
    local_engine::LocalSettings settings(const std::string& engine = "qwen", double timeout_s = 1800) {
        auto merged = local_engine::defaults();
        merged["engine"] = engine;
        merged["tamselimage_root"] = root_.path().string();
        merged["qwen_url"] = qwen_.base_url() + "/";
        merged["tamsel_url"] = tamsel_.base_url();
        merged["timeout_s"] = timeout_s;
        return local_engine::settings_of(merged);
    }

    // The request is taken by value, so a test can run the same one again.
    std::string make(const local_engine::LocalSettings& cfg, local_engine::GenerateRequest r) {
        return local_engine::generate(cfg, r, the_codec());
    }

    // The failure text of a generation, or "no failure".
    std::string failure(const local_engine::LocalSettings& cfg, local_engine::GenerateRequest r) {
        try {
            make(cfg, std::move(r));
        } catch (const std::exception& e) {
            return e.what();
        }
        // This text doubles as the sign of success: tests compare with it when a generation is
        // expected to work. The image itself is dropped.
        return "no failure";
    }

    TempDir root_;
    sandbox::ComfyService qwen_{{.engine = "qwen", .render_ms = 20, .image_scale = 8}};
    sandbox::ComfyService tamsel_{{.engine = "tamsel", .render_ms = 20, .image_scale = 8}};
};

TEST_F(GenerateTest, TextToImageOnTheChosenEngine) {
    EventLog log;
    local_engine::GenerateRequest r;
    r.prompt = "一只红狐狸";
    // 1K sets the long side and the ratio the other one: 1024 × 9 / 16 = 576.
    r.size = "1K";
    r.ratio = "16:9";
    r.seed = 1234;
    r.on_event = log.callback();
    std::string png = make(settings(), r);
    auto header = sandbox::png_header(png);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->size.width, 1024 / 8);  // the stand-in draws 1024 × 576 divided by its scale
    EXPECT_EQ(header->size.height, 576 / 8);

    auto prompts = qwen_.prompts();
    ASSERT_EQ(prompts.size(), 1u);
    // Nodes are looked up by their id in the graph: 5 holds the size, 7 the sampling numbers and 4
    // the prompt.
    const auto& g = prompts[0].graph;
    EXPECT_EQ(core::to_json(g.at("5").at("inputs")), R"({"width":1024,"height":576,"batch_size":1})");
    EXPECT_EQ(g.at("7").at("inputs").at("seed"), 1234);
    // On the wire: integers where the graph wants integers, a fraction where it wants a number.
    EXPECT_EQ(core::to_json(g.at("7").at("inputs").at("steps")), "25");
    EXPECT_EQ(core::to_json(g.at("7").at("inputs").at("cfg")), "1.0");
    EXPECT_EQ(core::to_json(g.at("7").at("inputs").at("denoise")), "1");
    EXPECT_EQ(core::to_json(g.at("4").at("inputs").at("resolution")), "1024");
    EXPECT_EQ(g.at("4").at("inputs").at("prompt"), "一只红狐狸");
    EXPECT_EQ(prompts[0].client_id.size(), 32u);
    EXPECT_TRUE(tamsel_.prompts().empty());
    EXPECT_TRUE(qwen_.uploads().empty());
    EXPECT_TRUE(qwen_.frees().empty() && tamsel_.frees().empty());  // a fixed engine frees nothing
    ASSERT_EQ(log.events.size(), 3u);
    EXPECT_EQ(log.events[0], R"({"type":"queued","msg":"等待本机显卡"})");
    EXPECT_EQ(log.events[1], R"({"type":"attempt","n":1,"key":"本机"})");
    // The elapsed time differs from run to run, so the comparison stops right before its value.
    EXPECT_TRUE(log.events[2].starts_with(R"({"type":"success","n":1,"key":"本机","elapsed":)")) << log.events[2];

    // No proxy of the environment stands between us and the engine.
    for (const auto& rec : qwen_.received()) EXPECT_FALSE(rec.header("Proxy-Connection")) << rec.path;
}

TEST_F(GenerateTest, AReferenceArrivesAsAnRgbPngWithoutAlpha) {
    // A transparent RGBA reference (2 × 2, made by Pillow), as a data URI.
    std::string rgba = core::base64_decode_lenient(
        "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEElEQVR4nGP8zwABTFCaAQARJQED72uL6QAAAABJRU5ErkJggg==");
    local_engine::GenerateRequest r;
    r.prompt = "把背景换成雪地";
    // The blanks in front and the line break behind belong to the test: a reference with stray
    // white space around it must still be read as a data URI.
    r.ref = "  data:image/png;base64," + core::base64_encode(rgba) + "\n";
    make(settings("tamsel"), r);
    auto uploads = tamsel_.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(uploads[0].filename.starts_with("tavrel_")) << uploads[0].filename;
    // The digits merely stand for length: 7 characters of prefix, 10 that vary and 4 of extension
    // make 21.
    EXPECT_EQ(uploads[0].filename.size(), std::string("tavrel_0123456789.png").size());
    EXPECT_EQ(uploads[0].content_type, "image/png");
    EXPECT_EQ(uploads[0].type, "input");
    EXPECT_EQ(uploads[0].overwrite, "true");
    auto header = sandbox::png_header(uploads[0].bytes);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->bit_depth, 8);
    EXPECT_EQ(header->channels, 3);
    EXPECT_FALSE(header->alpha) << "the reference kept its alpha channel";
    EXPECT_EQ(header->size.width, 2);
    auto g = tamsel_.prompts().at(0).graph;
    EXPECT_EQ(g.at("1").at("class_type"), "LoadImage");
    // The graph must name the file as the service stored it, which need not be the name that was
    // sent.
    EXPECT_EQ(g.at("1").at("inputs").at("image").as_string(), uploads[0].stored_as);
}

TEST_F(GenerateTest, TheStoredNameComfyAnswersGoesIntoTheGraph) {
    // The new name has a blank and brackets, so it also shows that the name reaches the graph
    // unchanged.
    qwen_.rename_next_upload("tavrel_renamed (1).png");
    local_engine::GenerateRequest r;
    r.prompt = "edit";
    r.ref = "data:image/png;base64," + core::base64_encode(sandbox::draw_png("ref", {40, 30}));
    make(settings(), r);
    auto g = qwen_.prompts().at(0).graph;
    EXPECT_EQ(g.at("10").at("inputs").at("image"), "tavrel_renamed (1).png");
    // Node 5, which carries width and height when there is no reference, is left out of the graph
    // of an edit.
    EXPECT_FALSE(g.contains("5"));
}

TEST_F(GenerateTest, FailuresAsTheUserReadsThem) {
    // Each case sets up one failure on the fixture it is handed, then one generation runs and its
    // text is compared. The texts are exact unless they end in the ellipsis, so an added blank or
    // a lost detail fails the case.
    struct Case {
        std::function<void(GenerateTest&)> arrange;
        const char* message;  // what the user reads, whole or as its start (ending in "…")
        const char* why;
    };
    const Case cases[] = {
        {[](GenerateTest& t) {
             // The status is 200, so the rejection has to be found in the body. The user gets the
             // node_errors object, which names the node at fault, and not the general error type.
             t.qwen_.misbehave(
                 "/prompt",
                 {200,
                  R"({"error":{"type":"prompt_outputs_failed_validation"},"node_errors":{"7":{"errors":[{"message":"bad seed"}]}}})"},
                 1);
         },
         "本机模型工作流错误：{\"7\":{\"errors\":[{\"message\":\"bad seed\"}]}}", "the graph is rejected"},
        {[](GenerateTest& t) { t.qwen_.end_jobs(sandbox::ComfyJobEnd::error("  CUDA out of memory  ")); },
         "本机模型生成失败：CUDA out of memory", "an execution error with its detail"},
        {[](GenerateTest& t) { t.qwen_.end_jobs(sandbox::ComfyJobEnd::error("")); }, "本机模型生成失败",
         "an execution error without detail"},
        {[](GenerateTest& t) { t.qwen_.end_jobs(sandbox::ComfyJobEnd::no_images()); }, "本机模型没有返回图片",
         "finished without images"},
        {[](GenerateTest& t) {
             // The body has 409 characters. Cut to 300, it leaves 291 after the expected start,
             // within the 300 bytes allowed below; uncut it would leave 400 and fail.
             t.qwen_.misbehave("/prompt", {500, "internal " + std::string(400, 'x')}, 1);
         },
         "本机模型返回错误（HTTP 500）：internal …", "an error status, the answer cut to 300 characters"},
        {[](GenerateTest& t) {
             t.qwen_.misbehave("/history/*", {200, "<html>not json</html>", "text/html"}, 1);
         },
         "无法连接本机模型：InvalidAnswer", "an answer that is not JSON"},
        {[](GenerateTest& t) {
             t.qwen_.misbehave("/view", {0, "", "", true}, 1);
         },
         "无法连接本机模型：HttpError", "the download is cut off"},
        {[](GenerateTest& t) { t.qwen_.misbehave("/view", {.pass_through = true, .cut_after_body_bytes = 100}, 1); },
         "无法连接本机模型：HttpError", "the image broken off mid-way"},
        {[](GenerateTest& t) {
             // The body opens a JSON string that the filler never closes. The size limit therefore
             // has to strike while reading; parsing first would give InvalidAnswer instead.
             t.qwen_.misbehave("/history/*", {.body = R"({"x": ")", .filler_bytes = 100u << 20}, 1);
         },
         "无法连接本机模型：AnswerTooLarge", "an endless history answer"},
        {[](GenerateTest& t) {
             // The answer begins with a proper PNG signature, so the refusal comes from its size
             // and not from its content.
             t.qwen_.misbehave(
                 "/view", {.body = "\x89PNG\r\n\x1a\n", .content_type = "image/png", .filler_bytes = 100u << 20}, 1);
         },
         "无法连接本机模型：AnswerTooLarge", "an image of 100 MB"},
    };
    for (const auto& c : cases) {
        // The cases share one service, so whatever the last one left behind must go first, or it
        // would strike in the next case.
        qwen_.clear_misbehaviour();
        qwen_.clear_job_ends();
        c.arrange(*this);
        local_engine::GenerateRequest r;
        r.prompt = "p";
        std::string got = failure(settings(), r);
        std::string want = c.message;
        // The ellipsis takes three bytes in UTF-8, which is why its length is computed and not
        // written as 1.
        if (want.ends_with("…")) {
            want.erase(want.size() - std::string("…").size());
            EXPECT_TRUE(got.starts_with(want)) << c.why << ": " << got;
            EXPECT_LE(got.size(), want.size() + 300) << c.why;
        } else {
            EXPECT_EQ(got, want) << c.why;
        }
    }
}

TEST_F(GenerateTest, NoEngineReadyAndReferencesThatAreNotImages) {
    auto off = local_engine::defaults();
    off["enabled"] = false;
    local_engine::GenerateRequest r;
    r.prompt = "p";
    EXPECT_EQ(failure(local_engine::settings_of(off), r), "本机模型未启用");
    qwen_.down();
    EXPECT_EQ(failure(settings(), r), "本机模型未启动，请先点击「启动本机模型」");
    // The engine must be ready again, or the next failure would be about the engine and not about
    // the reference.
    qwen_.up();
    // Valid base64 with an image type in front, but plain text inside: the content decides, not
    // the label.
    r.ref = "data:image/png;base64," + core::base64_encode("this is no picture");
    EventLog log;
    r.on_event = log.callback();
    EXPECT_EQ(failure(settings(), r), "参考图不是有效图片");
    // Not even the queued event was sent, so a bad reference never makes the user wait for the
    // card.
    EXPECT_TRUE(log.events.empty()) << "it failed before the graphics card was waited for";
}

TEST_F(GenerateTest, AnEngineThatGoesAwayBetweenTheCheckAndTheQueue) {
    // The reference is fetched after the check: the engine stops before it
    // is answered, however long the check took.
    sandbox::StubRoutes routes;
    std::string ref = sandbox::draw_png("ref", {20, 20});
    routes.on("GET", "/ref.png", [&](const sandbox::StubRequest&) {
        qwen_.down();
        return sandbox::StubReply::text(200, ref, "image/png");
    });
    sandbox::StubServer slow(std::move(routes));
    local_engine::GenerateRequest r;
    r.prompt = "p";
    r.ref = slow.origin() + "/ref.png";
    EXPECT_EQ(failure(settings(), r), "无法连接本机模型：ConnectError");
}

TEST_F(GenerateTest, ADeadlineWhilePolling) {
    qwen_.end_jobs(sandbox::ComfyJobEnd::never_finishes());
    local_engine::GenerateRequest r;
    r.prompt = "p";
    // 1.5 s on a quiet machine; where the steps before the first poll take
    // longer, the deadline leaves the polls as long.
    const double allowed = 1 + testing_support::scaled_seconds(0.5);
    r.deadline = now() + allowed;
    EXPECT_EQ(failure(settings(), r), "本机模型生成超时");
    // History was polled at once and then every second, not more often.
    int polls = 0;
    for (const auto& rec : qwen_.received()) polls += rec.path.starts_with("/history/");
    EXPECT_GE(polls, 2);
    EXPECT_LE(polls, 1 + static_cast<int>(std::ceil(allowed)));
}

TEST_F(GenerateTest, ADeadlineThatPassesWhileAnotherImageHoldsTheCard) {
    // One image holds the card for about a second; the other's deadline passes meanwhile.
    qwen_.set_render_ms(1200);
    std::string first_failure;
    std::thread holder([&] {
        local_engine::GenerateRequest a;
        a.prompt = "a";
        a.deadline = now() + 30;
        first_failure = failure(settings(), a);
    });
    // The first has the card once its graph is queued.
    EXPECT_TRUE(testing_support::eventually([&] { return qwen_.prompts().size() == 1; })) << "the first never queued";
    local_engine::GenerateRequest b;
    b.prompt = "b";
    b.deadline = now() + 0.3;
    EXPECT_EQ(failure(settings(), b), "本机模型排队超时");
    holder.join();
    EXPECT_EQ(first_failure, "no failure");
    EXPECT_EQ(qwen_.prompts().size(), 1u) << "the image whose time ran out was queued all the same";
}

TEST_F(GenerateTest, TheImagesOfOneJobTakeTheCardOneAfterAnother) {
    // Long enough for the second thread to arrive while the first image is still being drawn.
    // Without the turn-taking, both prompts would then come before the first view.
    qwen_.set_render_ms(150);
    EventLog log;
    std::vector<std::thread> images;
    std::atomic<int> done{0};
    for (int i = 0; i < 2; ++i)
        images.emplace_back([&, i] {
            local_engine::GenerateRequest r;
            r.prompt = "image " + std::to_string(i);
            r.on_event = log.callback();
            if (failure(settings(), r) == "no failure") ++done;
        });
    for (auto& t : images) t.join();
    EXPECT_EQ(done.load(), 2);
    // Both waited for the card; the second graph was queued only after the
    // first image had been downloaded.
    int queued = 0;
    for (const auto& e : log.events) queued += e.find("\"queued\"") != std::string::npos;
    EXPECT_EQ(queued, 2);
    std::vector<std::string> order;
    for (const auto& rec : qwen_.received())
        if (rec.path == "/prompt" || rec.path == "/view") order.push_back(rec.path);
    // The card is held through the download, not just until the drawing ends: releasing it earlier
    // could put the second prompt ahead of the first view.
    EXPECT_EQ(order, (std::vector<std::string>{"/prompt", "/view", "/prompt", "/view"}));
}

// `before_start` is asked only once the card is the image's own, after the
// image that held it has been downloaded; what it throws reaches the caller
// as it is, nothing goes to either engine (not even the request to free the
// other one in "auto" mode), and the card is free for the next image.
TEST_F(GenerateTest, AWithdrawnImageGivesTheCardUpUnsent) {
    struct Withdrawn : std::runtime_error {
        Withdrawn() : std::runtime_error("withdrawn") {}
    };
    qwen_.misbehave("/history/*", {.body = "{}"});  // the first image stays on the card until let go
    std::string holder_failure;
    std::thread holder([&] {
        local_engine::GenerateRequest a;
        a.prompt = "a";
        holder_failure = failure(settings("auto"), a);
    });
    ASSERT_TRUE(testing_support::eventually([&] { return qwen_.prompts().size() == 1; })) << "the first never queued";
    const auto frees_before = tamsel_.frees().size();

    std::atomic<int> asked{0};
    std::atomic<int> served_when_asked{-1};
    std::atomic<bool> waiting{false};
    std::thread withdrawn([&] {
        local_engine::GenerateRequest b;
        b.prompt = "b";
        b.on_event = [&](const core::ProgressEvent& e) {
            if (core::json_string(e, "type") == "queued") waiting = true;
        };
        b.before_start = [&] {
            served_when_asked = qwen_.images_served();
            ++asked;
            throw Withdrawn();
        };
        EXPECT_THROW(make(settings("auto"), b), Withdrawn);
    });
    // The second image waits for the card and is not asked meanwhile.
    ASSERT_TRUE(testing_support::eventually([&] { return waiting.load(); }));
    EXPECT_EQ(asked.load(), 0) << "asked before the card was its own";
    qwen_.clear_misbehaviour();
    holder.join();
    withdrawn.join();
    EXPECT_EQ(holder_failure, "no failure");
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(served_when_asked.load(), 1) << "asked while the first image still held the card";
    EXPECT_EQ(qwen_.prompts().size(), 1u) << "the withdrawn image queued a graph";
    EXPECT_EQ(tamsel_.frees().size(), frees_before) << "the withdrawn image asked the other engine to free its memory";

    local_engine::GenerateRequest c;  // the card was given back
    c.prompt = "c";
    c.deadline = now() + 30;
    EXPECT_EQ(failure(settings(), c), "no failure");
    EXPECT_EQ(qwen_.prompts().size(), 2u);
}

TEST_F(GenerateTest, AutoModeFreesTheOtherEngineOnlyWhenItIdles) {
    local_engine::GenerateRequest r;
    r.prompt = "p";
    make(settings("auto"), r);  // qwen is ready, so it works; tamsel is idle
    ASSERT_EQ(tamsel_.frees().size(), 1u);
    EXPECT_EQ(tamsel_.frees()[0], R"({"unload_models":true,"free_memory":true})");
    // The count stays at the 1 left by the first run, so the second run sent no request to free
    // memory.
    tamsel_.set_busy(true);
    make(settings("auto"), r);
    EXPECT_EQ(tamsel_.frees().size(), 1u) << "a busy engine was asked to free its memory";
    // The engine that does the work keeps its models loaded.
    EXPECT_TRUE(qwen_.frees().empty());
}

TEST(Comfy, FreeIfIdleIsSilentAboutEnginesThatAreDownOrStrange) {
    sandbox::ComfyService engine;
    // An answer that cannot be read does not count as idle, so no request to free memory may
    // follow.
    engine.misbehave("/queue", {200, "not json", "text/plain"}, 1);
    local_engine::Comfy(engine.base_url()).free_if_idle();
    EXPECT_TRUE(engine.frees().empty());
    engine.down();
    EXPECT_NO_THROW(local_engine::Comfy(engine.base_url()).free_if_idle());
}

// A failing engine: an answer broken off, trickled slower than the client's
// time-out (0.3 s here), or endless. Each call ends within about its
// time-out (each case well under 3 s) with the kind of failure that becomes
// "无法连接本机模型：<kind>", and reads at most a few MB (the image limit is
// 8 MB here, 64 MB in use).
TEST(Comfy, FailingEnginesEndEachCallWithinItsLimits) {
    sandbox::ComfyService engine({.render_ms = 20, .image_scale = 8});
    local_engine::Comfy comfy(engine.base_url(), 0.3, 8u << 20);
    const local_engine::OutputImage image{"ComfyUI_00001_.png", "", "output"};
    constexpr std::size_t huge = 100u << 20;
    struct Case {
        const char* what;
        const char* path;
        sandbox::Misbehaviour m;
        std::function<void()> call;
        const char* kind;
    } cases[] = {
        {"queue answer dropped mid-way",
         "/prompt",
         {.pass_through = true, .cut_after_body_bytes = 3},
         [&] { comfy.queue(json::object{}); },
         "HttpError"},
        {"history a byte at a time, slower than the time-out",
         "/history/*",
         {.pass_through = true, .trickle_bytes = 1, .trickle_every_ms = 1000},
         [&] { comfy.wait("p1", now() + 30, 0.05); },
         "Timeout"},
        {"100 MB of history",
         "/history/*",
         {.body = R"({"p1": ")", .filler_bytes = huge},
         [&] { comfy.wait("p1", now() + 30, 0.05); },
         "AnswerTooLarge"},
        {"an image of 100 MB",
         "/view",
         {.body = "\x89PNG", .content_type = "image/png", .filler_bytes = huge},
         [&] { comfy.download(image); },
         "AnswerTooLarge"},
        {"an image trickled slower than the time-out",
         "/view",
         {.body = "\x89PNG",
          .content_type = "image/png",
          .filler_bytes = 100,
          .trickle_bytes = 1,
          .trickle_every_ms = 1000},
         [&] { comfy.download(image); },
         "Timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        engine.clear_misbehaviour();
        engine.misbehave(c.path, c.m, 1);
        long before_kib = test_support::peak_resident_kib();
        auto started = std::chrono::steady_clock::now();
        std::string kind = "no failure";
        try {
            c.call();
        } catch (const local_engine::ComfyTransportError& e) {
            kind = e.kind();
        }
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        long grown_kib = test_support::peak_resident_kib() - before_kib;
        EXPECT_EQ(kind, c.kind);
        EXPECT_LT(took, testing_support::scaled_seconds(3));
        EXPECT_LT(grown_kib, 40 * 1024 * test_support::MEMORY_BOUND_FACTOR)
            << "peak resident set grew by " << grown_kib << " KiB";
    }
}

}  // namespace
