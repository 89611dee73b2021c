// Messages and names the channel's users share: the one text users see when
// the cloud channel cannot be reached, the local tier's "not ready", and the
// text models of the polish requests. Constants; any thread.
#pragma once

#include <string_view>

namespace app {

inline constexpr std::string_view CHANNEL_ERR = "无法连接 Tavrel 生成通道，请检查网络后重试";
inline constexpr std::string_view LOCAL_NOT_READY = "本机模型未就绪：请先在本机启动本地模型，或改用云端档位";

inline constexpr std::string_view TEXT_MODEL = "ovrin-2.0-flash";
inline constexpr std::string_view TEXT_MODEL_FALLBACK = "ovrin-2.5-flash";

}  // namespace app
