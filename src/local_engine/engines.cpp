/*
 * Decides which local image engine can be used by checking its model files on disk and then
 * probing it over HTTP, and launches a start script on request. engine_status makes both checks
 * for one id; status runs it over the ids to examine and notes the first ready one. pick_engine
 * turns that record into an id or an error, while start_engines asks engine_status directly about
 * its single candidate. The path and URL helpers share one test of the id, so they agree on which
 * installation it means.
 */
#include "local_engine/engines.h"

#include "local_engine/local_engine_error.h"

#include "core/text.h"
#include "platform/http_client.h"
#include "platform/process.h"

#include <boost/json/array.hpp>

#include <system_error>

namespace local_engine {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

bool is_qwen(std::string_view engine) {
    return engine == "qwen";
}

// The engine setting, or the `which` asked for; none means "auto".
std::string wanted(const std::string& engine) {
    return engine.empty() ? std::string("auto") : engine;
}

bool files_present(const fs::path& root, std::span<const std::string_view> files) {
    // With an empty root the relative names below would be looked up in the current directory.
    if (root.empty()) return false;
    for (std::string_view f : files) {
        // The error_code overload makes a missing or unreadable file count as absent instead of
        // throwing.
        std::error_code ec;
        if (!fs::is_regular_file(root / f, ec)) return false;
    }
    return true;
}

bool answers_200(const std::string& base) {
    platform::HttpCall call;
    call.url = base + "/system_stats";
    call.connect_timeout_s = PROBE_TIMEOUT_S;
    call.read_timeout_s = PROBE_TIMEOUT_S;
    // The read time-out limits a single wait for data, so a slow trickle could outlast it; the
    // deadline caps the whole probe.
    call.deadline = platform::deadline_after(PROBE_TIMEOUT_S);
    call.max_body_bytes = PROBE_ANSWER_MAX_BYTES;
    call.proxy = "";  // straight to the engine, whatever the environment says
    try {
        return platform::http_fetch(call).status == 200;
    } catch (const platform::HttpFailure&) {
        return false;
    }
}

}  // namespace

std::span<const std::string_view> engine_files(std::string_view engine) {
    if (is_qwen(engine)) return QWEN_FILES;
    return TAMSEL_FILES;
}

fs::path model_root(const LocalSettings& cfg, std::string_view engine) {
    if (cfg.root.empty()) return {};
    const fs::path root(cfg.root);
    if (is_qwen(engine)) return root / "runtime" / "qwen-image-2.1" / "ComfyUI" / "models";
    return root / "ComfyUI" / "models";
}

std::string engine_url(const LocalSettings& cfg, std::string_view engine) {
    return core::strip_trailing_slashes(is_qwen(engine) ? cfg.qwen_url : cfg.tamsel_url);
}

fs::path start_script(const LocalSettings& cfg, std::string_view engine) {
    if (cfg.root.empty()) return {};
    return fs::path(cfg.root) / "scripts" / (is_qwen(engine) ? "start-qwen.ps1" : "start-comfyui.ps1");
}

json::object EngineStatus::to_json() const {
    return {{"id", id}, {"models_present", models_present}, {"running", running}, {"ready", ready}};
}

json::object LocalStatus::to_json() const {
    json::array list;
    for (const auto& e : engines) list.push_back(e.to_json());
    json::object o;
    o["enabled"] = enabled;
    o["installed"] = installed;
    o["available"] = available;
    o["active"] = active ? json::value(*active) : json::value(nullptr);
    o["engines"] = std::move(list);
    return o;
}

EngineStatus engine_status(const LocalSettings& cfg, std::string_view engine, bool probe) {
    EngineStatus s;
    s.id = std::string(engine);
    s.models_present = files_present(model_root(cfg, engine), engine_files(engine));
    // An engine without its models is never contacted.
    s.running = s.models_present && probe && answers_200(engine_url(cfg, engine));
    s.ready = s.models_present && s.running;
    return s;
}

LocalStatus status(const LocalSettings& cfg) {
    LocalStatus st;
    if (!cfg.enabled) return st;
    st.enabled = true;
    const std::string engine = wanted(cfg.engine);
    // Order is preference: with both engines ready, qwen becomes active. The loop still examines
    // tamsel to complete the list, so two unresponsive engines can cost about 2 + 2 = 4 seconds.
    const std::vector<std::string> examined =
        engine == "auto" ? std::vector<std::string>{"qwen", "tamsel"} : std::vector<std::string>{engine};
    for (const auto& id : examined) {
        EngineStatus e = engine_status(cfg, id, true);
        st.installed = st.installed || e.models_present;
        // The id is copied here, before `e` is moved into the list.
        if (e.ready && !st.active) st.active = e.id;
        st.engines.push_back(std::move(e));
    }
    st.available = st.active.has_value();
    return st;
}

std::string pick_engine(const LocalSettings& cfg) {
    LocalStatus st = status(cfg);
    if (st.available) return *st.active;
    // Tested before `installed`, which is also false in the disabled record and would give the
    // wrong message.
    if (!st.enabled) throw LocalEngineError(NOT_ENABLED);
    if (!st.installed) throw LocalEngineError(NOT_INSTALLED);
    throw LocalEngineError(NOT_STARTED);
}

std::vector<std::string> start_engines(const LocalSettings& cfg, const std::optional<std::string>& which) {
    // An empty `which` counts as none: with cfg.engine empty too, this yields "auto" and the next
    // step "qwen".
    const std::string engine = wanted(which && !which->empty() ? *which : cfg.engine);
    // "auto" never starts the tamsel engine.
    const std::string id = engine == "auto" ? std::string("qwen") : engine;
    std::vector<std::string> started;
    // Returning here means a ready engine needs no start script on disk.
    if (engine_status(cfg, id, true).ready) return started;
    const fs::path named = start_script(cfg, id);
    const fs::path script = named.empty() ? named : platform::start_script_for(named);
    std::error_code ec;
    if (script.empty() || !fs::is_regular_file(script, ec)) throw LocalEngineError(NO_START_SCRIPT);
    platform::launch_start_script(script, cfg.root);
    started.push_back(id);
    return started;
}

}  // namespace local_engine
