#include "app/channel/cloud_channel.h"

#include "app/channel/gateway_glue.h"
#include "app/channel/key_pool.h"
#include "app/channel/provider_client.h"
#include "app/errors/ovrin_auth.h"
#include "core/json.h"
#include "core/utf8.h"

#include <algorithm>

namespace app {

namespace json = boost::json;

namespace {

constexpr std::size_t UNPARSABLE_BODY_CHARS = 200;

// Providers sometimes quote the key they were given in their error text;
// every text shown to people or kept in the pool's view carries the mask.
std::string without_key(std::string text, const std::string& key) {
    // An empty needle matches at every position, so the loop below would insert masks without end.
    if (key.empty()) return text;
    const std::string mask = KeyPool::mask(key);
    // The search resumes behind the inserted mask: a key of four characters, "abcd", becomes
    // "abcd…", which contains the key again and would be replaced forever.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + mask.size()))
        text.replace(at, key.size(), mask);
    return text;
}

// "HTTP {status}：{text}"; a request that never completed shows -1 there.
std::string http_error_text(const ProviderReply& reply, std::string_view msg) {
    const int status = reply.delivery == Delivery::answered ? reply.status : -1;
    return "HTTP " + std::to_string(status) + "：" + std::string(msg);
}

}  // namespace

json::object CloudChannel::call_with_rotation(std::string_view path, const json::object& payload, double deadline,
                                              double attempt_timeout_s, const core::OnEvent& on_event,
                                              const std::string& token) const {
    if (gateway_mode_) return gateway_call(gw_, path, payload, deadline, on_event, token);

    const KeyPoolTimings& time = pool_.timings();
    int attempts = 0;
    std::string last_error(UNKNOWN_ERROR_MSG);
    while (time.clock() < deadline) {
        Acquired got = pool_.acquire();
        if (!got.key) {
            if (got.wait < 0) throw OvrinAuth(std::string(NO_KEY_LEFT_MSG));
            // With a wait of 6 s and 2 s left this pauses 2 s and the loop ends; the inner max
            // keeps the upper bound from falling below 0, which std::clamp requires.
            time.pause(std::clamp(got.wait, 0.0, std::max(0.0, deadline - time.clock())));
            continue;
        }
        const std::string& key = *got.key;
        ++attempts;
        const std::string label = pool_.channel_label(key);
        core::emit(on_event, core::attempt_event(attempts, label));

        const double started = time.clock();
        // With a 120 s limit, 40 s left gives 40, but 2 s left gives 5, so the last request may
        // outlast the deadline.
        const double read_timeout =
            std::min(attempt_timeout_s, std::max(MIN_ATTEMPT_READ_TIMEOUT_S, deadline - started));
        ProviderReply reply = provider_.post_to_provider(path, payload, key, read_timeout);
        const double elapsed = core::round1(time.clock() - started);

        if (reply.delivery == Delivery::channel_down) throw UserError(reply.body);
        if (reply.delivery == Delivery::answered && reply.status == 200) {
            // Reported before parsing: an unreadable 200 still counts as a success for the key,
            // and the throw below ends the call without another try.
            pool_.report(key, KeyOutcome::ok);
            core::emit(on_event, core::success_event(attempts, label, elapsed));
            json::value answer;
            try {
                answer = core::parse_json(reply.body);
            } catch (const std::exception&) {}
            // Callers read members of the answer; anything but an object is as unreadable as no JSON.
            if (!answer.is_object())
                throw UserError(std::string(UNPARSABLE_ANSWER_MSG) +
                                core::utf8_prefix(without_key(reply.body, key), UNPARSABLE_BODY_CHARS));
            return std::move(answer.get_object());
        }

        const int status = reply.delivery == Delivery::answered ? reply.status : -1;
        const std::string msg = err_message(without_key(reply.body, key));
        if (is_auth_error(status, msg)) {
            pool_.report(key, KeyOutcome::dead, msg);
            last_error = std::string(DEAD_KEY_PREFIX) + msg;
            core::emit(on_event, core::error_event(attempts, label, core::DEAD_KEY_MSG, elapsed));
        } else if (is_busy_error(status, msg)) {
            // No pause here: the next turn can take another key at once, and `acquire` sets the
            // wait when the rest are cooling.
            pool_.report(key, KeyOutcome::busy, msg);
            last_error = std::string(BUSY_PREFIX) + msg;
            core::emit(on_event, core::busy_event(core::BUSY_KEY_MSG, label, attempts));
        } else {
            pool_.report(key, KeyOutcome::fail, msg);
            last_error = http_error_text(reply, msg);
            core::emit(on_event, core::error_event(attempts, label, last_error, elapsed));
            time.pause(time.fail_pause_s);
        }
    }
    throw UserError(last_error + "（已尝试 " + std::to_string(attempts) + " 次）");
}

}  // namespace app
