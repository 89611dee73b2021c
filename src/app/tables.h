// The built-in tables the pages receive through /api/config and the fixed
// names and messages several routes share. Constants; any thread.
#pragma once

#include <boost/json/array.hpp>

#include <array>
#include <string_view>

namespace app {

inline constexpr std::string_view TEXT_MODEL = "ovrin-2.0-flash";
inline constexpr std::string_view TEXT_MODEL_FALLBACK = "ovrin-2.5-flash";

inline constexpr std::string_view POLISH_SYSTEM =
    "You are a prompt engineer for an image generation and editing model. Rewrite the short "
    "instruction into ONE detailed English prompt. Describe subject, composition, lighting, "
    "color, style and level of detail. If the instruction edits an existing reference image, "
    "explicitly state what must stay unchanged. Output ONLY the final prompt text: no quotes, "
    "no preamble, no explanation. Keep it under 120 words.";

inline constexpr std::string_view CHANNEL_ERR = "无法连接 Tavrel 生成通道，请检查网络后重试";
inline constexpr std::string_view LOCAL_NOT_READY = "本机模型未就绪：请先在本机启动本地模型，或改用云端档位";

inline constexpr std::array<std::string_view, 4> OPS_PREFIXES = {"/api/servers/", "/api/relay/", "/api/keys",
                                                                 "/api/reload-keys"};

inline constexpr std::string_view COOKIE = "tvl_session";

bool is_ops_path(std::string_view path);  // starts with one of OPS_PREFIXES

boost::json::array ratios();   // RATIOS, in the order offered
boost::json::array sizes();    // SIZES: {id, label}
boost::json::array presets();  // PRESETS: {group, items: [{label, text}]}

}  // namespace app
