#include "local_engine/local_config.h"

#include "core/config_file.h"
#include "core/json.h"

#include <cmath>
#include <limits>

namespace local_engine {

namespace {

// A setting that is a whole number: the number read, cut to a whole number
// and held within an int, so that 1e20 means "as many as an int holds"
// rather than a conversion with no defined result. NaN (which the JSON
// reader makes of a text such as 0e9999) is no number: the fallback.
int whole_number(double v, int fallback) {
    if (std::isnan(v)) return fallback;
    const double n = std::trunc(v);
    if (n >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (n <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(n);
}

}  // namespace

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

LocalSettings load_config(const std::filesystem::path& path) {
    auto merged = defaults();
    if (!path.empty())
        if (auto file = core::read_json_object_file(path)) core::merge_one_level(merged, *file);
    return settings_of(std::move(merged), path.empty() ? std::string("config/local_model.json") : path.string());
}

LocalSettings settings_of(boost::json::object merged, const std::string& path) {
    auto number = [&](const boost::json::object& o, const char* key, double fallback, const std::string& where) {
        return core::number_setting(o, key, fallback, where);
    };
    auto sampler = [&](const char* key, Sampler fallback) {
        const boost::json::object* o = core::object_member(merged, key);
        if (!o) return fallback;
        const std::string where = path + ": " + key;
        return Sampler{whole_number(number(*o, "steps", fallback.steps, where), fallback.steps),
                       number(*o, "cfg", fallback.cfg, where)};
    };
    LocalSettings s;
    s.enabled = core::member_truthy(merged, "enabled", true);  // a missing member counts as on
    s.engine = core::text_setting(merged, "engine", path);
    s.root = core::text_setting(merged, "tamselimage_root", path);
    s.qwen_url = core::text_setting(merged, "qwen_url", path);
    s.tamsel_url = core::text_setting(merged, "tamsel_url", path);
    s.max_edge = whole_number(number(merged, "max_edge", 1024, path), 1024);
    s.timeout_s = number(merged, "timeout_s", 1800, path);
    s.qwen = sampler("qwen", {25, 1.0});
    s.tamsel_turbo = sampler("tamsel_turbo", {4, 1.0});
    s.tamsel_edit = sampler("tamsel_edit", {25, 3.5});
    s.merged = std::move(merged);
    return s;
}

}  // namespace local_engine
