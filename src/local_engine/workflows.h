// The node graphs queued on a local engine: text-to-image and editing with
// one reference image, for the qwen and the tamsel engine. Members come in a
// fixed order, integers as JSON integers and the sampler's numbers with a
// fraction. Pure functions of the settings; any thread.
#pragma once

#include "local_engine/local_config.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace local_engine {

// The graph for `engine` ("qwen", or any other id for the tamsel engine),
// with the reference image stored in ComfyUI's input folder under `ref_name`
// (none, or an empty name: the text-to-image graph). The sampler's steps and
// cfg come from the settings of that graph (qwen, tamsel_edit, tamsel_turbo).
boost::json::object build_workflow(const LocalSettings& cfg, std::string_view engine, std::string_view prompt,
                                   int width, int height, std::int64_t seed,
                                   const std::optional<std::string>& ref_name = {}, std::string_view negative = {});

}  // namespace local_engine
