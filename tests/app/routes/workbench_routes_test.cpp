// The workbench page's routes over real HTTP, apart from generation, jobs and
// polishing: its configuration, the generation channel against the gateway's
// stand-in and behind a relay that cannot come up, the local engine's status
// and start against a ComfyUI stand-in and a recording start script, uploads,
// the history and opening the output folder with a recording file manager.
#include "app/channel/channel_messages.h"
#include "app/routes/workbench_tables.h"
#include "local_engine/engines.h"
#include "sandbox/comfy_service.h"
#include "support/recording_script.h"
#include "support/wait.h"
#include "workbench_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace workbench_test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> keys_of(const json::object& o) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : o) keys.emplace_back(k);
    return keys;
}

// ---- /api/config

TEST_F(WorkbenchRoutes, ConfigForThePage) {
    // Sets only the concurrency, which has to come back as the cloud engine's; the tiers are left
    // to the merged defaults.
    start({{"config/product.json", R"({"cloud_concurrency":3})"}});
    auto r = get("/api/config");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    const json::object c = parsed(r).as_object();
    // Boost.JSON keeps members in the order they were parsed, so this pins the order on the wire
    // as well as the set of names.
    EXPECT_EQ(keys_of(c), (std::vector<std::string>{"product", "quality_tiers", "ratios", "sizes", "presets",
                                                    "has_image_codec", "output_dir", "local", "engines"}));
    app::Service& s = svc_->service();
    EXPECT_EQ(c.at("product"), s.product_info());
    EXPECT_EQ(c.at("quality_tiers"), s.product.merged.at("quality_tiers"));
    EXPECT_EQ(c.at("quality_tiers").as_array().size(), 3u);
    EXPECT_EQ(c.at("ratios"), app::ratios());
    EXPECT_EQ(c.at("sizes"), app::sizes());
    EXPECT_EQ(c.at("presets"), app::presets());
    EXPECT_EQ(c.at("has_image_codec"), true);
    EXPECT_EQ(c.at("output_dir"), (svc_->root() / "data" / "outputs").string().c_str());
    // The three public members only: the engines' details stay inside.
    EXPECT_EQ(c.at("local"), (json::object{{"enabled", true}, {"installed", false}, {"available", false}}));
    const json::array& engines = c.at("engines").as_array();
    // An ASSERT, because the lines below index both engines.
    ASSERT_EQ(engines.size(), 2u);
    EXPECT_EQ(engines[0].at("id"), "cloud");
    EXPECT_EQ(engines[0].at("concurrency"), 3);
    EXPECT_EQ(engines[1].at("id"), "local");
    EXPECT_EQ(engines[1].at("concurrency"), 1);
}

// A service loaded as a start from the working directory would load it:
// `root` named relative to it, the codec module at `codec`.
class OwnService {
public:
    OwnService(const testing_support::Files& files, const fs::path& codec) {
        testing_support::prepare_root(root_, files);
        const fs::path was = fs::current_path();
        // The root is passed as a bare folder name, which resolves only from its parent: for
        // /tmp/x the working directory is /tmp and the root is x.
        fs::current_path(root_.path().parent_path());
        app::LoadOptions o;
        o.root = root_.path().filename();
        o.account_base = testing_support::NO_ACCOUNT_SERVICE;
        o.codec_module = codec;
        service_ = std::make_unique<app::Service>(o);
        // The working directory belongs to the whole process, so it is put back before the
        // server's thread starts. Paths the service resolves later no longer see the parent
        // folder.
        fs::current_path(was);
        server_ = app::create_server(*service_, 0);
        serving_ = std::thread([this] { server_->serve_forever(); });
        // The session is put straight into the store, so no login is needed and the service can do
        // without an account service.
        sid_ = service_->sessions.new_session("token", json::object{{"email", USER}});
    }
    ~OwnService() {
        // The loop must end and its thread be joined before the members go, since a joinable
        // std::thread that is destroyed terminates the program.
        server_->shutdown();
        serving_.join();
    }
    RawResponse get(const std::string& target) {
        return testing_support::http_request(server_->port(), "GET", target, {{"Cookie", "tvl_session=" + sid_}});
    }
    const fs::path& root() const { return root_.path(); }

private:
    // Members are destroyed in reverse order: the server goes before the service it refers to, and
    // the folder goes last. Keep this order when adding one.
    testing_support::TempDir root_;
    std::unique_ptr<app::Service> service_;
    std::unique_ptr<app::Server> server_;
    std::thread serving_;
    std::string sid_;
};

TEST(WorkbenchConfig, NoTiersNoCodecAndARelativeRoot) {
    // null replaces the default tiers with something that is not a list, and the codec path names
    // no file, so both fallbacks show in one answer.
    OwnService svc({{"config/product.json", R"({"quality_tiers":null})"}}, "/nonexistent/libovrin-codec.so");
    auto c = parsed(svc.get("/api/config")).as_object();
    EXPECT_EQ(c.at("quality_tiers"), json::array()) << "a list, even when the setting is not one";
    EXPECT_EQ(c.at("has_image_codec"), false);
    const fs::path out(std::string(c.at("output_dir").as_string()));
    EXPECT_TRUE(out.is_absolute()) << out;
    // The request comes after the working directory was put back, so a path still relative, or
    // resolved only now, would not match.
    EXPECT_EQ(out, svc.root() / "data" / "outputs");
}

TEST(WorkbenchConfig, TheProductsOwnTiersAsTheyAre) {
    // Two tiers where the defaults have three: a list in the settings replaces the default list
    // and is not merged with it, and its order is kept.
    const char* tiers = R"([{"id":"max","label":"顶级"},{"id":"low","label":"快"}])";
    OwnService svc({{"config/product.json", std::string(R"({"quality_tiers":)") + tiers + "}"}},
                   fs::path(OVRIN_BUILD_DIR) / "libovrin-codec.so");
    auto c = parsed(svc.get("/api/config")).as_object();
    EXPECT_EQ(c.at("quality_tiers"), json::parse(tiers));
    EXPECT_EQ(c.at("has_image_codec"), true);
}

// ---- /api/channel and /api/channel/reconnect

const std::string CONNECTED = R"({"connected":true,"required":true})";
const std::string DISCONNECTED = R"({"connected":false,"required":true})";
// Only the reconnect answer carries "error", and on success it is null rather than left out.
const std::string RECONNECTED = R"({"connected":true,"required":true,"error":null})";
// Built with to_json so that the message is quoted and escaped just as in the route's answer.
const std::string NOT_RECONNECTED =
    core::to_json(json::object{{"connected", false}, {"required", true}, {"error", app::CHANNEL_ERR}});

int health_probes(const sandbox::GatewayService& gw) {
    int n = 0;
    // The comparison adds 1 or 0, which counts the requests to /health.
    for (const auto& r : gw.received()) n += r.path == "/health";
    return n;
}

TEST_F(WorkbenchRoutes, ChannelInGatewayModeFollowsTheGatewaysHealth) {
    start();
    auto r = get("/api/channel");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, CONNECTED);
    r = post("/api/channel/reconnect", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, RECONNECTED);

    // The gateway goes down: a reconnection asks it afresh, whatever is cached.
    gateway_.set_health(false, "down");
    // Counted just before the reconnection, so the expected + 1 means exactly one new probe:
    // neither a cached answer nor a repeated one.
    int probes = health_probes(gateway_);
    r = post("/api/channel/reconnect", "");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, NOT_RECONNECTED);
    EXPECT_EQ(health_probes(gateway_), probes + 1);
    EXPECT_EQ(get("/api/channel").body, DISCONNECTED) << "the fresh probe is what the channel shows next";

    gateway_.set_health(true, "sandbox-engine");
    r = post("/api/channel/reconnect", "");
    EXPECT_EQ(r.status, 200) << "not the failure of a moment ago";
    EXPECT_EQ(r.body, RECONNECTED);
    EXPECT_EQ(get("/api/channel").body, CONNECTED);

    // Here the gateway gives no HTTP answer at all, where before it answered that it was down.
    // Both lead to the same 503 and message.
    gateway_.misbehave("/health", {.body = "", .drop_connection = true});
    r = post("/api/channel/reconnect", "");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, NOT_RECONNECTED);
}

TEST_F(WorkbenchRoutes, ChannelInKeyPoolModeBehindARequiredRelayThatCannotComeUp) {
    // A keys file and no gateway settings give key-pool mode. The relay settings leave "required"
    // out, and the answers below still say true; with auto_start off nothing brings the relay up.
    start({{"config/keys.json", R"({"base_url":"http://127.0.0.1:9/v1","keys":[{"key":"sk-channel-test-01"}]})"},
           {"config/tavrel.json", R"({"relay":{"auto_start":false}})"}});
    EXPECT_EQ(get("/api/channel").body, DISCONNECTED);
    // The capture spans only the reconnection, so the text found below was printed by it and not
    // by the start or the earlier request.
    testing::internal::CaptureStdout();
    auto r = post("/api/channel/reconnect", "");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, NOT_RECONNECTED);
    // Only the fixed opening of the line is matched; the reason after it may vary.
    EXPECT_NE(out.find("  ! 生成通道连接失败："), std::string::npos) << "the reason goes to the console: " << out;
    EXPECT_EQ(get("/api/channel").body, DISCONNECTED);
}

// ---- /api/local/status and /api/local/start

const std::string READY = R"({"enabled":true,"installed":true,"available":true})";

class LocalRoutes : public WorkbenchRoutes {
protected:
    // config/local_model.json for an installation below install_ (with the
    // qwen engine's model files when `models`) served by qwen_.
    testing_support::Files local_files(bool enabled = true, bool models = true) {
        // Empty files are enough, because this test setup counts as installed by their being
        // there. They stay in install_ until a test removes them, so a later call with `models`
        // false does not undo them.
        if (models)
            for (auto f : local_engine::QWEN_FILES)
                install_.write("runtime/qwen-image-2.1/ComfyUI/models/" + std::string(f), "");
        // tamselimage_root says where the installation is looked for and qwen_url where the
        // running engine is asked, so "installed" and "available" can be set apart.
        return {{"config/local_model.json", core::to_json(json::object{{"enabled", enabled},
                                                                       {"engine", "qwen"},
                                                                       {"tamselimage_root", install_.path().string()},
                                                                       {"qwen_url", qwen_.base_url()}})}};
    }

    testing_support::TempDir install_;
    sandbox::ComfyService qwen_{{.engine = "qwen", .render_ms = 10, .image_scale = 16}};
};

TEST_F(LocalRoutes, StatusIsAFreshProbe) {
    start(local_files());
    EXPECT_EQ(parsed(get("/api/config")).at("local"), json::parse(READY));  // now in the cache
    auto r = get("/api/local/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, READY);
    // The cache still holds an available engine at this point, so only a new probe can give false.
    qwen_.down();
    EXPECT_EQ(get("/api/local/status").body, R"({"enabled":true,"installed":true,"available":false})");
    qwen_.up();
    EXPECT_EQ(get("/api/local/status").body, READY);
}

TEST_F(LocalRoutes, StatusWhenSwitchedOffOrNotInstalled) {
    start(local_files(false));  // installed and running, but switched off: nothing is looked at
    EXPECT_EQ(get("/api/local/status").body, R"({"enabled":false,"installed":false,"available":false})");
    // start builds the new service before it releases the old one, so the old one is ended here,
    // before its installation is taken away.
    svc_.reset();
    // local_files only adds model files; those written by the first call have to be deleted for
    // the second to count as not installed.
    fs::remove_all(install_.path() / "runtime");
    start(local_files(true, false));
    EXPECT_EQ(get("/api/local/status").body, R"({"enabled":true,"installed":false,"available":false})");
}

TEST_F(LocalRoutes, Start) {
    struct Case {
        bool enabled, models, running, script;
        int status;
        std::string body;
        bool launched;
        const char* why;
    } cases[] = {
        {false, true, false, true, 400, error_body(local_engine::NOT_ENABLED), false, "switched off"},
        {true, false, false, true, 400, error_body(local_engine::NOT_INSTALLED), false, "no model files"},
        {true, true, true, true, 200, R"({"starting":false,"enabled":true,"installed":true,"available":true})", false,
         "already running: nothing launched"},
        {true, true, false, true, 202, R"({"starting":true,"enabled":true,"installed":true,"available":false})", true,
         "stopped: the start script runs, the route does not wait"},
        {true, true, false, false, 500, error_body(local_engine::NO_START_SCRIPT), false, "no start script"},
    };
    for (const auto& c : cases) {
        // Ends the previous case's service before its installation folder is emptied.
        svc_.reset();
        fs::remove_all(install_.path());
        fs::create_directories(install_.path());
        // Creating the object is what puts the script in place, so it stays empty for the case
        // without one. The folder was just cleared, so no script of an earlier case is left.
        std::optional<testing_support::RecordingScript> script;
        if (c.script) script.emplace(install_.path() / "scripts" / "start-qwen.sh");
        if (c.running && qwen_.is_down()) qwen_.up();
        if (!c.running && !qwen_.is_down()) qwen_.down();
        start(local_files(c.enabled, c.models));
        auto r = post("/api/local/start", "");
        EXPECT_EQ(r.status, c.status) << c.why;
        EXPECT_EQ(r.body, c.body) << c.why;
        if (!script) continue;
        if (c.launched) {
            // The route answers 202 without waiting for the script, so the run may come after the
            // answer and has to be waited for.
            auto run = script->wait_for_run();
            ASSERT_TRUE(run) << c.why << ": the script never ran";
            EXPECT_EQ(fs::path(run->get("cwd")), install_.path()) << "it runs in the installation folder";
        } else {
            // That nothing runs can only be seen by waiting a little; 300 ms is spent in each case
            // that must not launch.
            EXPECT_FALSE(script->wait_for_run(std::chrono::milliseconds(300))) << c.why << ": a script ran";
        }
    }
}

// ---- /api/upload

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    // The order of a directory listing is unspecified, so callers use only the number of files.
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
}

TEST_F(WorkbenchRoutes, UploadOfNothing) {
    start();
    // An empty list, a missing member, null and an empty body all count as no images and are
    // answered with 200, not refused.
    for (const char* body : {R"({"images":[]})", R"({})", R"({"images":null})", ""}) {
        auto r = post("/api/upload", body);
        EXPECT_EQ(r.status, 200) << body;
        EXPECT_EQ(r.body, R"({"files":[]})") << body;
    }
    EXPECT_TRUE(files_in(svc_->service().paths.upload_dir).empty());
}

TEST_F(WorkbenchRoutes, UploadRecordsInRequestOrder) {
    start();
    // Widths and heights differ from image to image, so a changed order or a swapped width and
    // height would show.
    const sandbox::ImageSize sizes[] = {{30, 20}, {20, 40}, {50, 10}};
    json::array images;
    for (const auto& s : sizes) images.emplace_back(png_data_uri("ref", s));
    auto r = post("/api/upload", json::object{{"images", images}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json::array files = parsed(r).at("files").as_array();
    ASSERT_EQ(files.size(), 3u);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const json::object& f = files[i].as_object();
        EXPECT_EQ(keys_of(f), (std::vector<std::string>{"id", "url", "w", "h", "bytes"}));
        EXPECT_EQ(f.at("w"), sizes[i].width) << i;
        EXPECT_EQ(f.at("h"), sizes[i].height) << i;
        const std::string id(f.at("id").as_string());
        EXPECT_EQ(f.at("url"), ("/files/uploads/" + id).c_str());
        // Fetched through the URL from the answer, so the check covers the stored file and the
        // route that serves it, not just the record.
        auto served = get(std::string(f.at("url").as_string()));
        EXPECT_EQ(served.status, 200);
        EXPECT_EQ(sandbox::png_header(served.body)->size.width, sizes[i].width) << "the stored file is that image";
        // The size is that of the decoded file as served, not of the base64 text in the request,
        // which is about a third longer.
        EXPECT_EQ(f.at("bytes"), static_cast<std::int64_t>(served.body.size()));
    }
    EXPECT_EQ(files_in(svc_->service().paths.upload_dir).size(), 3u);
}

TEST_F(WorkbenchRoutes, UploadEndsAtTheFirstElementThatIsNotAnImageAndKeepsTheOnesBefore) {
    start();
    // Each value falls short at a different point: no data URI, another media type, an empty
    // payload, no base64 marker, or no string at all. The answer must be the same for them all.
    struct Case {
        json::value bad;
        const char* why;
    } cases[] = {
        {"hello", "plain text"},
        {"data:text/plain;base64,aGk=", "a data URI of text"},
        {"data:image/png;base64,", "no data"},
        {"data:image/png,iVBORw0KGgo=", "not base64"},
        {42, "a number"},
        {nullptr, "null"},
        {json::object{{"data", "x"}}, "an object"},
    };
    const fs::path dir = svc_->service().paths.upload_dir;
    for (const auto& c : cases) {
        // Files of earlier cases are not removed, so the folder grows by two each time: 0, 2, 4
        // and so on.
        const std::size_t before = files_in(dir).size();
        // The bad element is third of four. Two new files therefore mean that storing went on up
        // to it and stopped there, without taking back what was stored.
        json::array images{png_data_uri("a", {8, 8}), png_data_uri("b", {9, 9}), c.bad, png_data_uri("c", {7, 7})};
        auto r = post("/api/upload", json::object{{"images", images}});
        EXPECT_EQ(r.status, 500) << c.why;
        EXPECT_EQ(r.body, error_body("不是合法的图片数据")) << c.why;
        EXPECT_EQ(files_in(dir).size(), before + 2) << c.why << ": the two before it stay, the one after is not stored";
    }
}

// ---- /api/history

TEST_F(WorkbenchRoutes, HistoryLimitsAndOrder) {
    start();
    EXPECT_EQ(get("/api/history").body, R"({"items":[]})") << "no history file yet";
    {
        // The inner block closes the stream, which flushes the file before the first request reads
        // it. 600 lines are more than the cap of 500, so the cap can be seen.
        std::ofstream h(svc_->service().paths.history_file);
        for (int i = 0; i < 600; ++i)
            h << core::to_json(json::object{{"job", "j" + std::to_string(i)}, {"n", i}}) << "\n";
    }
    // A readable limit is brought into 1 to 500, and anything unreadable gives 60. An integer too
    // large for 64 bits still counts as a number and gives 500, while 2.5 gives 60. "%207%20"
    // decodes to a 7 between blanks and gives 7.
    struct Case {
        const char* query;
        std::size_t items;
        const char* why;
    } cases[] = {
        {"", 60, "missing"},
        {"?limit=5", 5, "as asked"},
        {"?limit=0", 1, "at least one"},
        {"?limit=-7", 1, "negative"},
        {"?limit=1000", 500, "at most 500"},
        {"?limit=99999999999999999999", 500, "beyond 64 bits"},
        {"?limit=abc", 60, "not a number"},
        {"?limit=2.5", 60, "not an integer"},
        {"?limit=", 60, "empty"},
        {"?limit=%207%20", 7, "white space around it"},
        {"?limit=3&limit=9", 3, "the first value"},
    };
    for (const auto& c : cases) {
        auto r = get(std::string("/api/history") + c.query);
        ASSERT_EQ(r.status, 200) << c.why;
        const json::array items = parsed(r).at("items").as_array();
        ASSERT_EQ(items.size(), c.items) << c.why;
        // Lines are appended, so the last one, n = 599, comes first: with limit 5 the items are
        // 599 down to 595.
        for (std::size_t i = 0; i < items.size(); ++i)
            EXPECT_EQ(items[i].at("n"), 599 - static_cast<int>(i)) << c.why << ": newest first";
    }
}

// ---- /api/open-folder

// PATH holding only `bin` while it lives.
class PathOf {
public:
    // The old value is copied into a string, because setenv may invalidate the pointer getenv
    // gave. The change holds for the whole process, and so for the service running inside it.
    explicit PathOf(const fs::path& bin) : was_(std::getenv("PATH")) { setenv("PATH", bin.c_str(), 1); }
    ~PathOf() { setenv("PATH", was_.c_str(), 1); }

private:
    std::string was_;
};

TEST_F(WorkbenchRoutes, OpenFolderStartsTheFileManagerOnTheOutputFolder) {
    start();
    testing_support::TempDir d;
    auto opener = d.write("bin/xdg-open",
                          "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$@\" > \"${0%/*}/../opened.tmp\"\nmv "
                          "\"${0%/*}/../opened.tmp\" "
                          "\"${0%/*}/../opened\"\n");
    // Without the execute permission the script could not be started as a program.
    fs::permissions(opener, fs::perms::owner_all);
    RawResponse r;
    {
        // PATH is narrowed for this request only; the scope's end restores it before anything else
        // is run.
        PathOf path(d.path() / "bin");
        r = post("/api/open-folder", "");
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    // The route may answer before the script is done, so the renamed file is waited for, up to 5
    // s.
    testing_support::eventually([&] { return fs::exists(d.path() / "opened"); }, std::chrono::seconds(5));
    // The script prints one argument to a line, so this also shows that the folder was the only
    // argument.
    EXPECT_EQ(testing_support::read_file(d.path() / "opened"), svc_->service().paths.output_dir.string() + "\n");
}

TEST_F(WorkbenchRoutes, OpenFolderSaysWhenNoFileManagerStarts) {
    start();
    testing_support::TempDir d;
    // The folder exists but is empty, so the search through PATH finds no program to start.
    fs::create_directories(d.path() / "bin");
    RawResponse r;
    {
        PathOf path(d.path() / "bin");
        r = post("/api/open-folder", "");
    }
    EXPECT_EQ(r.status, 500);
    const std::string message(parsed(r).at("error").as_string());
    // Only the folder's path is looked for, which leaves the wording free but requires the message
    // to say where the output is.
    EXPECT_NE(message.find(svc_->service().paths.output_dir.string()), std::string::npos) << message;
}

}  // namespace
}  // namespace workbench_test
