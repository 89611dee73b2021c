// The health call of the inspection: one GET, the answer's status and the
// start of its body, or why there was none.
#include "servers/server_inspection.h"

#include "core/utf8.h"
#include "platform/http_client.h"

#include <chrono>
#include <cstdint>

namespace servers {

namespace json = boost::json;

namespace {

constexpr std::size_t BODY_CHARS = 400;
constexpr std::size_t ERROR_CHARS = 160;
// A character takes at most 4 bytes and a bad byte becomes one character,
// so this many bytes always hold the first BODY_CHARS characters.
constexpr std::size_t BODY_BYTES = 4 * BODY_CHARS;

}  // namespace

json::object http_health(const std::string& url, double timeout_s) {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    auto elapsed_ms = [&] {
        return static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    };
    std::string why;
    try {
        platform::HttpCall call;
        call.url = url;
        call.headers = {{"User-Agent", "OvrinStudio/1.0"}};
        call.connect_timeout_s = timeout_s;
        call.read_timeout_s = timeout_s;
        call.deadline = platform::deadline_after(timeout_s);  // the whole probe, however the answer trickles
        call.follow_redirects = true;
        call.max_body_bytes = BODY_BYTES;
        platform::HttpReply reply = platform::http_fetch(call);
        if (reply.status >= 200 && reply.status <= 299) {
            std::string body = core::utf8_prefix(core::utf8_replace_invalid(reply.body), BODY_CHARS);
            return {{"ok", reply.status == 200},
                    {"status", reply.status},
                    {"latency_ms", elapsed_ms()},
                    {"body", std::move(body)}};
        }
        why = "HTTP " + std::to_string(reply.status);
        if (!reply.reason.empty()) why += " " + reply.reason;
    } catch (const std::exception& e) {
        why = e.what();
    }
    std::int64_t ms = elapsed_ms();
    try {
        return {{"ok", false},
                {"status", 0},
                {"latency_ms", ms},
                {"error", core::utf8_prefix(core::utf8_replace_invalid(why), ERROR_CHARS)}};
    } catch (const std::exception&) {
        return {};  // out of memory building the record: nothing better to say
    }
}

}  // namespace servers
