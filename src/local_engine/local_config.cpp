#include "local_engine/local_config.h"

#include "core/config_file.h"

namespace local_engine {

boost::json::object defaults() {
    return {
        {"enabled", true},
        {"engine", "qwen"},
        {"tamselimage_root", "D:\\tamselimage"},
        {"qwen_url", "http://127.0.0.1:8189"},
        {"tamsel_url", "http://127.0.0.1:8188"},
        {"max_edge", 1024},
        {"timeout_s", 1800},
        {"qwen", {{"steps", 25}, {"cfg", 1.0}}},
        {"tamsel_turbo", {{"steps", 4}, {"cfg", 1.0}}},
        {"tamsel_edit", {{"steps", 25}, {"cfg", 3.5}}},
    };
}

boost::json::object load_config(const std::filesystem::path& path) {
    auto merged = defaults();
    if (path.empty()) return merged;
    auto file = core::read_json_object_file(path);
    if (!file) return merged;
    core::merge_one_level(merged, *file);
    return merged;
}

}  // namespace local_engine
