/*
 * Composes the start-up text from a built service and returns it; printing is left to the caller.
 */
#include "app/startup/banner.h"

#include "app/startup/service.h"

namespace app {

std::string login_address(int port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/login";
}

std::string banner(const Service& s, int port) {
    // The channel line and the closing warning both use this one count, so they cannot disagree.
    const int live = s.pool->live_count();  // taken once, at the start
    const std::string rule(60, '=');
    std::string out;
    out += rule + "\n";
    out += "  " + s.product.vendor + " · " + s.product.name + "\n";
    out += rule + "\n";
    out += "  账户服务 " + s.account.base_url() + "\n";
    out += "  生成通道 ";
    out += s.gateway_mode() ? "Tavrel 云通道 " + s.gw.base_url() : std::to_string(live) + " 条";
    out += s.codec.available() ? " （图像处理可用）" : " （图像处理不可用：参考图按原样保存，不缩放）";
    out += "\n";
    out += "  输出目录 " + s.paths.output_dir.string() + "\n";
    out += "  登录地址 " + login_address(port) + "\n";
    out += rule + "\n";
    // Gateway mode does not draw on keys.json, so a zero count matters only without it.
    if (!s.gateway_mode() && live == 0) out += "  ! 没有可用生成通道，请检查 config/keys.json\n";
    return out;
}

}  // namespace app
