// The local engine's settings: built-in `DEFAULTS` with config/local_model.json
// merged over them one level deep, typed once at load. Shared read-only.
#pragma once

#include <boost/json/object.hpp>

#include <filesystem>
#include <string>

namespace local_engine {

boost::json::object defaults();  // a fresh deep copy each call

// The sampler of one graph.
struct Sampler {
    int steps = 0;
    double cfg = 0;
};

struct LocalSettings {
    boost::json::object merged;  // LOCAL_CFG: members the defaults do not know stay here, unread
    bool enabled = true;         // the local channel is switched on
    std::string engine;          // "qwen", "tamsel" or "auto"
    std::string root;            // tamselimage_root: where both engines are installed
    std::string qwen_url;        // base URLs of the two ComfyUI instances
    std::string tamsel_url;
    int max_edge = 1024;      // the longest image edge, in pixels
    double timeout_s = 1800;  // one local image, when the caller sets no deadline
    Sampler qwen;
    Sampler tamsel_turbo;
    Sampler tamsel_edit;
};

// Defaults overlaid with the file at `path`; the defaults alone when `path` is
// empty or no file is there. Throws core::ConfigError for a broken file or a
// value that cannot be read as its setting.
LocalSettings load_config(const std::filesystem::path& path);

// The typed settings of merged settings (`path` names the file in messages).
LocalSettings settings_of(boost::json::object merged, const std::string& path = "config/local_model.json");

}  // namespace local_engine
