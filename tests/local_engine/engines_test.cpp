// The engines' status and start-up against a real installation folder (the
// model files as empty files), stand-in engines on real sockets that answer
// /system_stats as told, a port where nothing listens, and real start
// scripts that write down that they ran.
#include "local_engine/engines.h"
#include "local_engine/local_engine_error.h"

#include "core/json.h"
#include "sandbox/stub_server.h"
#include "support/child_process.h"
#include "support/recording_script.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing_support::RecordingScript;
using testing_support::TempDir;

// A stand-in engine: GET /system_stats answers `reply`; every request is
// counted before it is answered.
class StubEngine {
public:
    // The filter captures this, so the object must stay where it was made for as long as the
    // server runs. The reply is copied into the handler and is the same for each request.
    explicit StubEngine(sandbox::StubReply reply)
        : server_(sandbox::StubRoutes()
                      .filter([this](const sandbox::StubRequest& r, const sandbox::StubHandler& next) {
                          // The lock is held until next(r) has returned, so requests are handled
                          // one at a time and the list keeps their order.
                          std::lock_guard lock(lock_);
                          paths_.push_back(r.method + " " + r.path);
                          return next(r);
                      })
                      .on("GET", "/system_stats", [reply](const sandbox::StubRequest&) { return reply; })) {}

    std::string url() const { return server_.origin(); }
    // Returns a copy made under the lock, because the server may add a request while the test
    // reads.
    std::vector<std::string> requests() const {
        std::lock_guard lock(lock_);
        return paths_;
    }

private:
    mutable std::mutex lock_;         // guards paths_
    std::vector<std::string> paths_;  // "METHOD /path" of every request, in order
    // Must stay the last member: it is then built after the lock and the list that its filter
    // uses, and destroyed before them.
    sandbox::StubServer server_;
};

// A base URL where nothing listens.
std::string nobody() {
    // A closed port on the loopback address refuses the connection at once, so tests that use it
    // do not sit through the probe's time-out.
    return "http://127.0.0.1:" + std::to_string(testing_support::free_port());
}

// The model files of `engine` under `root`, empty.
void install(const fs::path& root, const char* engine) {
    // File names and folder come from the same functions that the status check relies on, so a
    // change to the list of model files needs no change here.
    local_engine::LocalSettings s;
    s.root = root.string();
    for (std::string_view f : local_engine::engine_files(engine)) {
        const fs::path file = local_engine::model_root(s, engine) / f;
        fs::create_directories(file.parent_path());
        // Opening the stream creates the file and the end of the statement closes it. Empty files
        // are enough, as being present is what counts.
        std::ofstream(file).flush();
    }
}

// Starts from the defaults and goes through settings_of(), so the tests use the member names of
// the stored settings, such as tamselimage_root for root. An empty root path stands for no
// installation folder.
local_engine::LocalSettings settings(const fs::path& root, const std::string& engine = "auto",
                                     const std::string& qwen_url = "", const std::string& tamsel_url = "",
                                     bool enabled = true) {
    auto merged = local_engine::defaults();
    merged["tamselimage_root"] = root.string();
    merged["engine"] = engine;
    merged["qwen_url"] = qwen_url;
    merged["tamsel_url"] = tamsel_url;
    merged["enabled"] = enabled;
    return local_engine::settings_of(std::move(merged));
}

fs::path qwen_file(const fs::path& root, std::size_t i) {
    return local_engine::model_root(settings(root), "qwen") / local_engine::QWEN_FILES[i];
}

// Puts the chosen engine and the error text into one string, so that a table can state either in a
// single column. Exceptions of other types pass through and fail the test.
std::string pick(const local_engine::LocalSettings& cfg) {
    try {
        return local_engine::pick_engine(cfg);
    } catch (const local_engine::LocalEngineError& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(EngineStatus, OnlyExactly200WithinTheTimeOutIsRunning) {
    struct Case {
        std::optional<sandbox::StubReply> reply;  // none: nothing listens
        std::string suffix;                       // after the stand-in's origin in the settings
        bool running;
        const char* why;
    };
    sandbox::StubReply late = sandbox::StubReply::json(200, json::object{});
    // Longer than the 2 s the probe waits, so the answer, though a 200, comes too late to count.
    late.delay_ms = 3000;
    const Case cases[] = {
        {sandbox::StubReply::json(200, {{"system", json::object{}}}), "", true, "200"},
        {sandbox::StubReply::json(200, json::object{}), "///", true, "trailing slashes leave the base URL"},
        {sandbox::StubReply::json(500, json::object{}), "", false, "500"},
        {sandbox::StubReply::json(201, json::object{}), "", false, "201 is not 200"},
        {sandbox::StubReply::text(404, "Not Found", "text/plain"), "", false, "another program on the port"},
        {sandbox::StubReply::drop(), "", false, "the connection dropped"},
        {late, "", false, "no answer within 2 s"},
        {std::nullopt, "", false, "nothing listens"},
    };
    TempDir root;
    // The models are there in every case, so running and ready depend on the probe alone and must
    // be equal.
    install(root.path(), "qwen");
    for (const auto& c : cases) {
        // Held by pointer because a StubEngine cannot be moved and some cases have none. It lives
        // to the end of the case, so it is still up when its requests are read.
        std::unique_ptr<StubEngine> engine;
        if (c.reply) engine = std::make_unique<StubEngine>(*c.reply);
        const auto cfg = settings(root.path(), "qwen", (engine ? engine->url() : nobody()) + c.suffix);
        const auto s = local_engine::engine_status(cfg, "qwen");
        // Compared as text, which fixes the names and the order of the members as well as their
        // values.
        EXPECT_EQ(core::to_json(s.to_json()), std::string(R"({"id":"qwen","models_present":true,"running":)") +
                                                  (c.running ? "true" : "false") + R"(,"ready":)" +
                                                  (c.running ? "true" : "false") + "}")
            << c.why;
        if (engine) {
            // Exactly one request: a failed probe is not repeated. With the "///" suffix the path
            // must still be /system_stats, so the slashes are removed before the path is added.
            EXPECT_EQ(engine->requests(), std::vector<std::string>{"GET /system_stats"}) << c.why;
        }
    }
}

TEST(EngineStatus, AnEngineWithoutItsModelsIsNeverContacted) {
    // Answers 200 to everyone, so a probe sent in any case below would make the engine appear to
    // be running.
    StubEngine up(sandbox::StubReply::json(200, json::object{}));
    struct Case {
        std::function<void(const fs::path&)> prepare;
        bool with_root;
        const char* why;
    };
    const Case cases[] = {
        {[](const fs::path&) {}, true, "nothing installed"},
        {[](const fs::path& r) {
             install(r, "qwen");
             fs::remove(qwen_file(r, 2));
         },
         true, "one file missing"},
        {[](const fs::path& r) {
             install(r, "qwen");
             // The folder has the name of a model file, so a check that asked only whether the
             // path exists would accept it.
             const fs::path f = qwen_file(r, 0);
             fs::remove(f);
             fs::create_directories(f);
         },
         true, "a folder in a file's place"},
        {[](const fs::path& r) { install(r, "tamsel"); }, true, "the other engine's files"},
        {[](const fs::path&) { install(fs::current_path(), "qwen"); }, false,
         "no installation folder: not the files below the working folder"},
    };
    for (const auto& c : cases) {
        TempDir root;
        const fs::path here = fs::current_path();
        // The case without an installation folder puts the files below the working folder, where
        // an empty root would lead if it were taken as a relative path. The working folder is set
        // back before the checks, and before the temporary folder goes.
        fs::current_path(root.path());
        c.prepare(root.path());
        const auto cfg = settings(c.with_root ? root.path() : fs::path(), "qwen", up.url());
        const auto s = local_engine::engine_status(cfg, "qwen");
        fs::current_path(here);
        EXPECT_FALSE(s.models_present) << c.why;
        EXPECT_FALSE(s.running) << c.why;
        EXPECT_FALSE(s.ready) << c.why;
    }
    // Installed, but asked not to probe.
    TempDir root;
    install(root.path(), "qwen");
    // With the last argument false the files are still looked at but the engine is not, so
    // models_present is true and running stays false.
    const auto s = local_engine::engine_status(settings(root.path(), "qwen", up.url()), "qwen", false);
    EXPECT_TRUE(s.models_present);
    EXPECT_FALSE(s.running);
    EXPECT_TRUE(up.requests().empty()) << "an engine was contacted";
}

TEST(EngineStatus, TheEnvironmentsProxiesAreNotUsed) {
    // A proxy that would call every engine running.
    sandbox::StubServer any_path(sandbox::StubRoutes().on(
        "GET", "*", [](const sandbox::StubRequest&) { return sandbox::StubReply::json(200, json::object{}); }));
    TempDir root;
    install(root.path(), "tamsel");
    const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    // Upper and lower case are both set because clients differ in which they read. no_proxy is
    // cleared below, so that an exception for this address cannot hide a probe that does use the
    // proxy.
    for (const char* n : names) ::setenv(n, any_path.origin().c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    // Nothing listens at the engine's own address, so a 200 could only have come through the
    // proxy.
    const auto s = local_engine::engine_status(settings(root.path(), "tamsel", "", nobody()), "tamsel");
    // The environment belongs to the whole process; the names are removed before the checks so
    // that later tests do not run with this proxy.
    for (const char* n : names) ::unsetenv(n);
    EXPECT_TRUE(s.models_present);
    EXPECT_FALSE(s.running) << "the probe went through the environment's proxy";
}

enum class Engine { missing, down, up };

TEST(LocalStatus, WhichEnginesAreExaminedAndWhichIsUsed) {
    StubEngine qwen_up(sandbox::StubReply::json(200, json::object{}));
    StubEngine tamsel_up(sandbox::StubReply::json(200, json::object{}));
    // running and ready are written alike: in these tests an engine that is up has its files too,
    // so the two cannot differ.
    auto record = [](const char* id, Engine e) {
        return std::string(R"({"id":")") + id + R"(","models_present":)" + (e != Engine::missing ? "true" : "false") +
               R"(,"running":)" + (e == Engine::up ? "true" : "false") + R"(,"ready":)" +
               (e == Engine::up ? "true" : "false") + "}";
    };
    struct Case {
        const char* engine;
        Engine qwen, tamsel;
        // The engine records joined by commas, then installed, available and active, the last as
        // JSON: a quoted id or null.
        std::string want;  // the status record's engines and then its flags
        const char* picked;
        const char* why;
    };
    using enum Engine;
    const Case cases[] = {
        {"auto", up, missing, record("qwen", up) + "," + record("tamsel", missing) + R"( true true "qwen")", "qwen",
         "auto: qwen ready, tamsel not installed"},
        {"auto", down, up, record("qwen", down) + "," + record("tamsel", up) + R"( true true "tamsel")", "tamsel",
         "auto: qwen installed but down, tamsel ready"},
        {"auto", up, up, record("qwen", up) + "," + record("tamsel", up) + R"( true true "qwen")", "qwen",
         "auto: both ready, qwen first"},
        {"auto", down, down, record("qwen", down) + "," + record("tamsel", down) + " true false null",
         "error: 本机模型未启动，请先点击「启动本机模型」", "auto: both installed, neither running"},
        {"auto", missing, missing, record("qwen", missing) + "," + record("tamsel", missing) + " false false null",
         "error: 本机未安装本地模型", "auto: nothing installed"},
        {"", missing, up, record("qwen", missing) + "," + record("tamsel", up) + R"( true true "tamsel")", "tamsel",
         "no engine setting is auto"},
        {"qwen", missing, up, record("qwen", missing) + " false false null", "error: 本机未安装本地模型",
         "qwen only: a ready tamsel engine does not count"},
        {"tamsel", up, down, record("tamsel", down) + " true false null",
         "error: 本机模型未启动，请先点击「启动本机模型」", "tamsel only"},
        {"tamsel-b", up, up, record("tamsel-b", up) + R"( true true "tamsel-b")", "tamsel-b",
         "another id is the tamsel engine, under its own name"},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, so that files installed for one do not make an engine
        // present in the next.
        TempDir root;
        if (c.qwen != missing) install(root.path(), "qwen");
        if (c.tamsel != missing) install(root.path(), "tamsel");
        const auto cfg = settings(root.path(), c.engine, c.qwen == up ? qwen_up.url() : nobody(),
                                  c.tamsel == up ? tamsel_up.url() : nobody());
        const auto st = local_engine::status(cfg);
        std::string engines = core::to_json(st.to_json().at("engines"));
        // Cuts off the array's brackets, as want lists the records without them.
        engines = engines.substr(1, engines.size() - 2);
        const std::string flags = std::string(st.installed ? "true" : "false") + " " +
                                  (st.available ? "true" : "false") + " " + core::to_json(st.to_json().at("active"));
        EXPECT_EQ(engines + " " + flags, c.want) << c.why;
        // The engine picked must be the one that status() calls active. When there is none, the
        // error tells whether nothing is installed or it merely is not running.
        EXPECT_EQ(pick(cfg), c.picked) << c.why;
    }
    // The record's own order of members.
    TempDir root;
    install(root.path(), "qwen");
    // The loop above takes the record apart, so it would not notice members in another order; this
    // compares the whole text once.
    EXPECT_EQ(
        core::to_json(local_engine::status(settings(root.path(), "qwen", qwen_up.url())).to_json()),
        R"({"enabled":true,"installed":true,"available":true,"active":"qwen","engines":[)" + record("qwen", up) + "]}");
}

TEST(LocalStatus, SwitchedOffItLooksAtNothing) {
    StubEngine qwen_up(sandbox::StubReply::json(200, json::object{}));
    StubEngine tamsel_up(sandbox::StubReply::json(200, json::object{}));
    // Both engines are installed and answering, so nothing but the switch can account for the
    // empty record.
    TempDir root;
    install(root.path(), "qwen");
    install(root.path(), "tamsel");
    for (const char* engine : {"auto", "qwen", "tamsel"}) {
        const auto cfg = settings(root.path(), engine, qwen_up.url(), tamsel_up.url(), false);
        EXPECT_EQ(core::to_json(local_engine::status(cfg).to_json()),
                  R"({"enabled":false,"installed":false,"available":false,"active":null,"engines":[]})");
        // Switched off has a message of its own and is not reported as "not installed", although
        // installed is false in the record.
        EXPECT_EQ(pick(cfg), "error: 本机模型未启用");
    }
    EXPECT_TRUE(qwen_up.requests().empty());
    EXPECT_TRUE(tamsel_up.requests().empty());
}

TEST(StartEngines, LaunchesTheScriptOfTheEngineWantedUnlessItIsReady) {
    StubEngine qwen_up(sandbox::StubReply::json(200, json::object{}));
    StubEngine tamsel_up(sandbox::StubReply::json(200, json::object{}));
    // both means the Windows scripts and the shell scripts, windows_only the .ps1 files alone.
    enum Scripts { both, windows_only, none };
    struct Case {
        const char* engine;
        // The engine asked for in the call. It goes before the setting, but an empty string counts
        // as no wish, just like nullopt.
        std::optional<std::string> which;
        Engine qwen, tamsel;
        Scripts scripts;
        std::vector<std::string> started;  // also the scripts that ran: qwen's or comfyui's
        // nullptr where the start must succeed, including the cases where the engine is ready and
        // the list of started engines is empty.
        const char* error;
        const char* why;
    };
    using enum Engine;
    const Case cases[] = {
        {"auto", std::nullopt, down, down, both, {"qwen"}, nullptr, "auto starts qwen only"},
        {"auto", std::nullopt, missing, up, both, {"qwen"}, nullptr, "auto never starts tamsel, ready or not"},
        {"", std::nullopt, down, down, both, {"qwen"}, nullptr, "no setting is auto"},
        {"auto", std::nullopt, up, down, both, {}, nullptr, "qwen is ready: nothing to start"},
        {"tamsel", std::nullopt, up, down, both, {"tamsel"}, nullptr, "a fixed engine, the other one ready"},
        {"tamsel", std::nullopt, down, up, both, {}, nullptr, "a fixed engine that is ready"},
        {"qwen", "tamsel", down, down, both, {"tamsel"}, nullptr, "the engine asked for, over the setting"},
        {"qwen", "", down, down, both, {"qwen"}, nullptr, "an empty ask is none"},
        {"tamsel-b", std::nullopt, down, down, both, {"tamsel-b"}, nullptr, "another id runs tamsel's script"},
        {"qwen",
         std::nullopt,
         down,
         down,
         windows_only,
         {},
         "找不到本机模型启动脚本",
         "only the Windows script: nothing this platform runs"},
        {"auto", std::nullopt, missing, missing, none, {}, "找不到本机模型启动脚本", "no script at all"},
    };
    for (const auto& c : cases) {
        TempDir root;
        if (c.qwen != missing) install(root.path(), "qwen");
        if (c.tamsel != missing) install(root.path(), "tamsel");
        const fs::path scripts = root.path() / "scripts";
        fs::create_directories(scripts);
        if (c.scripts != none) {
            root.write("scripts/start-qwen.ps1", "# for Windows\n");
            root.write("scripts/start-comfyui.ps1", "# for Windows\n");
        }
        std::optional<RecordingScript> qwen_script, comfy_script;
        if (c.scripts == both) {
            // qwen has a script of its own; tamsel, under whatever id, is started by the comfyui
            // one. The optionals stay empty unless the case has shell scripts, so they may be used
            // only when scripts is both.
            qwen_script.emplace(scripts / "start-qwen.sh");
            comfy_script.emplace(scripts / "start-comfyui.sh");
        }
        const auto cfg = settings(root.path(), c.engine, c.qwen == up ? qwen_up.url() : nobody(),
                                  c.tamsel == up ? tamsel_up.url() : nobody());
        try {
            EXPECT_EQ(local_engine::start_engines(cfg, c.which), c.started) << c.why;
            // Reached only if nothing was thrown, so a case that expects an error fails here when
            // none comes.
            EXPECT_EQ(c.error, nullptr) << c.why << ": no error";
        } catch (const local_engine::LocalEngineError& e) {
            EXPECT_STREQ(e.what(), c.error) << c.why;
        }
        if (c.scripts != both) continue;
        const bool qwen_ran = !c.started.empty() && c.started[0] == "qwen";
        // Any started id other than qwen, such as tamsel-b, means the comfyui script.
        const bool comfy_ran = !c.started.empty() && !qwen_ran;
        for (auto [script, ran] : {std::pair{&*qwen_script, qwen_ran}, std::pair{&*comfy_script, comfy_ran}}) {
            if (!ran) continue;
            // start_engines() can return before the script has written anything, so the record is
            // waited for rather than read at once.
            auto run = script->wait_for_run();
            // ASSERT, because the lines below read from the record.
            ASSERT_TRUE(run) << c.why << ": " << script->path() << " did not run";
            EXPECT_EQ(run->get("argv0"), script->path().string()) << c.why;
            EXPECT_EQ(run->get("cwd"), root.path().string()) << c.why << ": in the installation folder";
            // Waits for the script's process to end, so that it is not still running in the folder
            // when the case removes it.
            EXPECT_TRUE(testing_support::wait_until_gone(std::stoi(run->get("pid"))));
        }
        // A script launched would have run by now, with the one that was meant to.
        if (!qwen_ran && !comfy_ran) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Both scripts are checked in each of these cases, so launching the wrong one, or both, is
        // noticed.
        EXPECT_EQ(qwen_script->ran(), qwen_ran) << c.why;
        EXPECT_EQ(comfy_script->ran(), comfy_ran) << c.why;
    }
}

}  // namespace

namespace {

TEST(LocalSettingsTyped, AMissingEnabledCountsAsOn) {
    // The empty object does not go through defaults(), so it is settings_of() itself that takes a
    // missing member as true. A member that is there is read by its truth value, so null and 0
    // both switch the engines off.
    EXPECT_TRUE(local_engine::settings_of(boost::json::object{}).enabled);
    EXPECT_FALSE(local_engine::settings_of(boost::json::object{{"enabled", nullptr}}).enabled);
    EXPECT_FALSE(local_engine::settings_of(boost::json::object{{"enabled", 0}}).enabled);
}

}  // namespace

namespace {

// Whole-number settings beyond an int are held at its bounds, whatever form
// the number takes in the file.
TEST(LocalSettingsTyped, WholeNumbersOutsideAnIntAreHeldAtItsBounds) {
    constexpr int MAX = std::numeric_limits<int>::max(), MIN = std::numeric_limits<int>::min();
    struct Case {
        // A number or its text. Converting a double outside the range to int is undefined in C++,
        // so the value has to be limited before the conversion.
        boost::json::value value;
        int expect;
        const char* why;
    };
    const Case cases[] = {
        {1e20, MAX, "a number far beyond an int"},
        {"99999999999999999991", MAX, "the same as text"},
        {-1e20, MIN, "far below"},
        {2147483647.9, MAX, "just past the largest int, cut to it"},
        {2048.7, 2048, "a fraction is cut off"},
        {-3, -3, "a negative number inside an int is kept"},
    };
    for (const auto& c : cases) {
        // The same value goes in at the top level and inside the nested qwen object, to show that
        // both are read by the same rule.
        auto s = local_engine::settings_of(
            boost::json::object{{"max_edge", c.value}, {"qwen", boost::json::object{{"steps", c.value}}}});
        EXPECT_EQ(s.max_edge, c.expect) << c.why;
        EXPECT_EQ(s.qwen.steps, c.expect) << c.why;
        // steps is given without cfg, so the nested object is filled up member by member: cfg
        // keeps its default of 1.0.
        EXPECT_EQ(s.qwen.cfg, 1.0) << c.why;
    }
    // The JSON reader makes NaN of 0e9111, a zero: the defaults hold, for
    // fractions and whole numbers alike.
    const boost::json::value nan = boost::json::parse("0e9111");
    // NaN compares false with every bound, so a simple limit check would let it through to the
    // conversion. It is given for whole numbers and fractions, on both levels.
    auto s = local_engine::settings_of(boost::json::object{{"max_edge", nan},
                                                           {"timeout_s", nan},
                                                           {"qwen", boost::json::object{{"steps", NAN}, {"cfg", nan}}},
                                                           {"tamsel_edit", boost::json::object{{"cfg", nan}}}});
    EXPECT_EQ(s.max_edge, 1024);
    EXPECT_EQ(s.timeout_s, 1800);
    EXPECT_EQ(s.qwen.steps, 25);
    EXPECT_EQ(s.qwen.cfg, 1.0);
    // tamsel_edit has a default of its own, 3.5 where qwen has 1.0, so this shows that the
    // fallback is that of the right group.
    EXPECT_EQ(s.tamsel_edit.cfg, 3.5);
}

}  // namespace
