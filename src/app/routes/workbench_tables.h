// The built-in tables the workbench page receives through /api/config, and
// the system instruction of every polish request. Constants; any thread.
#pragma once

#include <boost/json/array.hpp>

#include <string_view>

namespace app {

inline constexpr std::string_view POLISH_SYSTEM =
    "You are a prompt engineer for an image generation and editing model. Rewrite the short "
    "instruction into ONE detailed English prompt. Describe subject, composition, lighting, "
    "color, style and level of detail. If the instruction edits an existing reference image, "
    "explicitly state what must stay unchanged. Output ONLY the final prompt text: no quotes, "
    "no preamble, no explanation. Keep it under 120 words.";

boost::json::array ratios();   // RATIOS, in the order offered
boost::json::array sizes();    // SIZES: {id, label}
boost::json::array presets();  // PRESETS: {group, items: [{label, text}]}

}  // namespace app
