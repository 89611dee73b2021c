#include "app/jobs/result_download.h"

#include "app/channel/channel_messages.h"
#include "app/channel/relay_guard.h"
#include "app/errors/user_error.h"
#include "core/agent_name.h"
#include "platform/http_client.h"

#include <algorithm>

namespace app {

ImageRecord ResultDownloader::download_result(const std::string& url, std::string_view tag, double deadline) const {
    std::string id = store_.generated_id(tag);
    if (relay_.required() && !relay_.ensure()) throw UserError(std::string(CHANNEL_ERR));
    platform::HttpCall call;
    call.url = url;
    call.headers = {{"User-Agent", std::string(core::AGENT_NAME)}};
    call.connect_timeout_s = 20;
    call.read_timeout_s = 180;
    call.deadline = std::max(deadline, platform::deadline_after(RESULT_GRACE_S));
    call.max_body_bytes = RESULT_MAX_BYTES;
    call.proxy = relay_.proxies();  // unset while the relay is down: a direct connection
    platform::HttpReply reply;
    try {
        reply = platform::http_fetch(call);
    } catch (const platform::HttpFailure& e) {
        throw UserError(std::string("下载结果图片失败：") + e.what());
    }
    if (reply.status >= 400) {
        std::string status = std::to_string(reply.status);
        if (!reply.reason.empty()) status += " " + reply.reason;
        throw UserError("下载结果图片失败：HTTP " + status + "：" + url);
    }
    if (reply.truncated) throw UserError("下载结果图片失败：图片超过 64 MB：" + url);
    return store_.store_output(id, reply.body);
}

}  // namespace app
