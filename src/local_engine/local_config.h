// The local engine's settings: built-in `DEFAULTS` with config/local_model.json
// merged over them one level deep. Read once at load; shared read-only.
#pragma once

#include <boost/json/object.hpp>

#include <filesystem>

namespace local_engine {

boost::json::object defaults();  // a fresh deep copy each call

// Defaults overlaid with the file at `path`; the defaults alone when `path` is
// empty or no file is there. Throws core::ConfigError for a broken file.
boost::json::object load_config(const std::filesystem::path& path);

}  // namespace local_engine
