// The two local engines (ComfyUI instances installed side by side under one
// folder): their model files, folders, start scripts and addresses; whether
// each is installed and running; which one is used; starting them. Nothing
// here keeps state: every answer looks at the disk and asks the engines
// afresh. Any thread; start_engines on a request thread.
#pragma once

#include "local_engine/local_config.h"

#include <boost/json/object.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace local_engine {

// The files that must all exist under an engine's model root.
inline constexpr std::array<std::string_view, 3> QWEN_FILES = {
    "diffusion_models/qwen-image-2.1-UC-int8_convrot.safetensors",
    "text_encoders/qwen3vl_8b_int8_convrot.safetensors",
    "vae/qwen_image_2.1_vae_bf16.safetensors",
};
inline constexpr std::array<std::string_view, 4> TAMSEL_FILES = {
    "diffusion_models/tamsel_image_turbo_fp8_scaled.safetensors",
    "diffusion_models/tamsel_image_edit_fp8_scaled.safetensors",
    "text_encoders/qwen3vl_8b_fp8_scaled.safetensors",
    "vae/ae.safetensors",
};

inline constexpr const char* NOT_ENABLED = "本机模型未启用";
inline constexpr const char* NOT_INSTALLED = "本机未安装本地模型";
inline constexpr const char* NOT_STARTED = "本机模型未启动，请先点击「启动本机模型」";
inline constexpr const char* NO_START_SCRIPT = "找不到本机模型启动脚本";

// The running probe's time-out, for connecting and for the answer alike.
inline constexpr double PROBE_TIMEOUT_S = 2;
inline constexpr std::size_t PROBE_ANSWER_MAX_BYTES = 16 * 1024;  // only the status counts

// Every engine id but "qwen" is the tamsel engine: its folder, files,
// script, address and graphs.
std::span<const std::string_view> engine_files(std::string_view engine);

// <root>/runtime/qwen-image-2.1/ComfyUI/models or <root>/ComfyUI/models;
// empty when no installation folder is set (then nothing is installed).
std::filesystem::path model_root(const LocalSettings& cfg, std::string_view engine);

// The engine's base URL from the settings, every trailing "/" removed.
std::string engine_url(const LocalSettings& cfg, std::string_view engine);

// <root>/scripts/start-qwen.ps1 or <root>/scripts/start-comfyui.ps1, as the
// installation names it; empty when no installation folder is set.
// platform::start_script_for says which file is run for it.
std::filesystem::path start_script(const LocalSettings& cfg, std::string_view engine);

struct EngineStatus {
    std::string id;  // as asked for
    bool models_present = false;
    bool running = false;
    bool ready = false;  // models present and running

    boost::json::object to_json() const;  // id, models_present, running, ready
};

struct LocalStatus {
    bool enabled = false;
    bool installed = false;             // some examined engine has its models
    bool available = false;             // some examined engine is ready
    std::optional<std::string> active;  // the first ready engine examined
    std::vector<EngineStatus> engines;  // in the order examined

    boost::json::object to_json() const;  // enabled, installed, available, active (null when none), engines
};

// The model files are checked first (regular files, links followed); only
// when they are all there and `probe` is set is GET /system_stats sent,
// directly whatever proxies the environment names, ending within
// PROBE_TIMEOUT_S in all and reading at most PROBE_ANSWER_MAX_BYTES of it.
// Exactly 200 means running; any other answer or failure means not running.
EngineStatus engine_status(const LocalSettings& cfg, std::string_view engine, bool probe = true);

// Disabled: the disabled record, nothing looked at. Otherwise "auto" (or no
// engine setting) examines qwen then tamsel, any other setting only the
// engine it names. Never throws for an engine that is down.
LocalStatus status(const LocalSettings& cfg);

// The engine to use now, or LocalEngineError NOT_ENABLED, NOT_INSTALLED or
// NOT_STARTED, tested in that order.
std::string pick_engine(const LocalSettings& cfg);

// Launches the start script of `which` (else the engine setting; "auto", or
// none set, starts only the qwen engine), skipping an engine that is ready.
// Returns the ids whose script was launched. LocalEngineError
// NO_START_SCRIPT when a needed script is missing; std::system_error when
// the platform cannot start it.
std::vector<std::string> start_engines(const LocalSettings& cfg, const std::optional<std::string>& which = {});

}  // namespace local_engine
