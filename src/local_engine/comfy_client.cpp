/*
 * Drives one image engine over HTTP: a graph is queued, its history polled until images or an
 * error appear, and an image fetched. Every request passes through send, which sets the limits and
 * separates an error status from an exchange that gave no complete answer. upload yields the name
 * a graph can refer to, queue returns the id that wait needs, and wait returns the OutputImage
 * values that download takes. The fields are fixed at construction, so calls share settings but no
 * progress.
 */
#include "local_engine/comfy_client.h"

#include "core/clock.h"
#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "local_engine/local_engine_error.h"
#include "platform/http_client.h"
#include "platform/random.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cmath>

namespace local_engine {

namespace json = boost::json;

namespace {

constexpr std::size_t ERROR_BODY_CHARS = 300;
constexpr std::size_t NODE_ERRORS_CHARS = 300;
constexpr std::size_t EXECUTION_DETAIL_CHARS = 200;
constexpr double QUEUE_PROBE_TIMEOUT_S = 2;
constexpr double FREE_TIMEOUT_S = 5;
constexpr std::size_t JSON_ANSWER_MAX_BYTES = 4u << 20;  // the engine's JSON answers are small

std::string random_hex32() {
    std::string id = platform::random_uuid4();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id;
}

// Percent-encodes everything but unreserved characters, so a "&" or "/" in a value cannot end its
// parameter or path segment: "a b&c.png" becomes "a%20b%26c.png".
std::string query_value(std::string_view v) {
    return boost::urls::encode(v, boost::urls::unreserved_chars);
}

// One request straight to the engine, ended within `timeout_s` and by
// `deadline` when there is one; a status of 400 or more is the engine's
// error, no complete answer a transport failure.
platform::HttpReply send(platform::HttpCall call, double timeout_s, std::optional<double> deadline,
                         std::size_t max_bytes = JSON_ANSWER_MAX_BYTES) {
    call.proxy = "";  // the engine is on this machine: never through a proxy
    call.connect_timeout_s = timeout_s;
    call.read_timeout_s = timeout_s;
    // The earlier limit wins, and HUGE_VAL stands for no deadline: with a time-out of 60 s and 20
    // s left, the request ends after 20 s.
    call.deadline = std::min(platform::deadline_after(timeout_s), deadline.value_or(HUGE_VAL));
    call.max_body_bytes = max_bytes;
    platform::HttpReply reply;
    try {
        reply = platform::http_fetch(call);
    } catch (const platform::HttpFailure& e) {
        throw ComfyTransportError(std::string(e.name()), e.what());
    }
    // The status is tested before truncation, so an overlong error page is still reported as the
    // engine's error, with the start of its body.
    if (reply.status >= 400)
        throw LocalEngineError("本机模型返回错误（HTTP " + std::to_string(reply.status) + "）：" +
                               core::utf8_prefix(core::utf8_replace_invalid(reply.body), ERROR_BODY_CHARS));
    if (reply.truncated)
        throw ComfyTransportError("AnswerTooLarge", "answer longer than " + std::to_string(max_bytes) + " bytes");
    return reply;
}

json::object json_object_of(std::string_view body) {
    json::value v;
    try {
        v = core::parse_json(core::utf8_replace_invalid(body));
    } catch (const std::exception& e) {
        throw ComfyTransportError("InvalidAnswer", e.what());
    }
    if (!v.is_object()) throw ComfyTransportError("InvalidAnswer", "not a JSON object");
    return std::move(v.get_object());
}

// The first "execution_error" of a history entry's messages: its detail.
std::string execution_detail(const json::object& status) {
    const json::array* messages = core::array_member(status, "messages");
    if (!messages) return {};
    for (const auto& m : *messages) {
        // A message is read as a [name, detail] pair; entries of another shape are skipped rather
        // than failing the whole answer.
        if (!m.is_array() || m.get_array().size() < 2) continue;
        const auto& pair = m.get_array();
        if (!pair[0].is_string() || pair[0].get_string() != "execution_error") continue;
        if (!pair[1].is_object()) return {};
        return core::json_string(pair[1].get_object(), "exception_message");
    }
    return {};
}

std::vector<OutputImage> images_of(const json::object& entry) {
    std::vector<OutputImage> out;
    const json::object* outputs = core::object_member(entry, "outputs");
    if (!outputs) return out;
    for (const auto& [node, output] : *outputs) {
        // Outputs without an image list add nothing, so a graph may also hold nodes that produce
        // something else.
        if (!output.is_object()) continue;
        const json::array* images = core::array_member(output.get_object(), "images");
        if (!images) continue;
        for (const auto& image : *images) {
            if (!image.is_object()) continue;
            const auto& o = image.get_object();
            OutputImage i;
            i.filename = core::json_string(o, "filename");
            i.subfolder = core::json_string(o, "subfolder");
            i.type = core::json_string(o, "type", "output");
            out.push_back(std::move(i));
        }
    }
    return out;
}

}  // namespace

std::optional<std::vector<OutputImage>> read_history_answer(std::string_view body, const std::string& prompt_id) {
    json::object history = json_object_of(body);
    const json::object* entry = core::object_member(history, prompt_id);
    // A prompt id absent from the history is not an error: the caller takes the empty result as
    // unfinished and polls again.
    if (!entry) return std::nullopt;
    // Stands in for a missing status, so the checks below find neither an error nor completion and
    // the prompt counts as unfinished.
    static const json::object none;
    const json::object* status = core::object_member(*entry, "status");
    if (!status) status = &none;
    // Errors are looked for before completion, because a failed prompt that is not marked
    // completed would otherwise be polled until the deadline.
    if (core::json_string(*status, "status_str") == "error") {
        std::string detail = std::string(core::trim(execution_detail(*status)));
        std::string msg = "本机模型生成失败";
        if (!detail.empty()) msg += "：" + core::utf8_prefix(detail, EXECUTION_DETAIL_CHARS);
        throw LocalEngineError(msg);
    }
    if (!core::member_truthy(*status, "completed", false)) return std::nullopt;
    auto images = images_of(*entry);
    if (images.empty()) throw LocalEngineError("本机模型没有返回图片");
    return images;
}

Comfy::Comfy(std::string base, double timeout_s, std::size_t image_max_bytes, std::optional<double> deadline)
    : base_(core::strip_trailing_slashes(base)),
      timeout_s_(timeout_s),
      image_max_bytes_(image_max_bytes),
      deadline_(deadline),
      client_id_(random_hex32()) {}

std::string Comfy::upload(std::string_view png, const std::string& name) const {
    platform::HttpCall call;
    call.method = "POST";
    call.url = base_ + "/upload/image";
    call.form = {
        {"image", std::string(png), name, "image/png"},
        {"type", "input", std::nullopt, std::nullopt},
        {"overwrite", "true", std::nullopt, std::nullopt},
    };
    // The temporary reply lives until the end of this statement, so the view of its body stays
    // valid while it is parsed.
    json::object answer = json_object_of(send(std::move(call), timeout_s_, deadline_).body);
    std::string stored = core::json_string(answer, "name");
    return stored.empty() ? name : stored;
}

std::string Comfy::queue(const json::object& graph) const {
    platform::HttpCall call;
    call.method = "POST";
    call.url = base_ + "/prompt";
    call.headers = {{"Content-Type", "application/json"}};
    call.body = core::to_json(json::object{{"prompt", graph}, {"client_id", client_id_}});
    json::object answer = json_object_of(send(std::move(call), timeout_s_, deadline_).body);
    // Tested before the id is read, so a graph with node errors fails here even when the answer
    // also carries a prompt_id.
    if (const json::value* errors = core::truthy_member(answer, "node_errors"))
        throw LocalEngineError("本机模型工作流错误：" + core::utf8_prefix(core::to_json(*errors), NODE_ERRORS_CHARS));
    std::string id = core::member_text(answer, "prompt_id");
    if (id.empty()) throw std::runtime_error("本机模型没有返回任务号（prompt_id）");
    return id;
}

std::vector<OutputImage> Comfy::wait(const std::string& prompt_id, double deadline, double poll_s,
                                     const std::function<void()>& on_poll) const {
    platform::HttpCall call;
    call.url = base_ + "/history/" + query_value(prompt_id);
    // The stricter of the caller's and the client's deadline governs both the requests and the
    // sleeps. If it has already passed, the loop sends nothing and the time-out error is thrown.
    const double until = std::min(deadline, deadline_.value_or(HUGE_VAL));
    while (core::wall_now() < until) {
        std::string answer;
        try {
            // The call is copied for each poll, not moved, because the next round needs its URL
            // again.
            answer = send(call, timeout_s_, until).body;
        } catch (const ComfyTransportError&) {
            // A poll the deadline cut short is the prompt running out of time.
            if (core::wall_now() >= until) break;
            throw;
        }
        if (auto images = read_history_answer(answer, prompt_id)) return std::move(*images);
        // Runs on the calling thread, so its duration counts against the deadline, and an
        // exception from it leaves wait and ends the polling.
        if (on_poll) on_poll();
        // The last sleep is shortened to the time left: with poll_s 1 and 0.3 s remaining, it
        // waits 0.3 s and the loop then ends.
        core::sleep_seconds(std::min(poll_s, until - core::wall_now()));
    }
    throw LocalEngineError("本机模型生成超时");
}

std::string Comfy::download(const OutputImage& image) const {
    platform::HttpCall call;
    call.url = base_ + "/view?filename=" + query_value(image.filename) + "&subfolder=" + query_value(image.subfolder) +
               "&type=" + query_value(image.type);
    std::optional<double> until;
    // Takes the later of the two times: with 2 s left the download gets 5 s, with 30 s left it
    // keeps the 30 s. The client's time-out still caps it inside send, and is the sole limit when
    // there is no deadline.
    if (deadline_) until = std::max(*deadline_, platform::deadline_after(DOWNLOAD_GRACE_S));
    return send(std::move(call), timeout_s_, until, image_max_bytes_).body;
}

// Being noexcept, this would terminate the program if an exception escaped, hence the catch of
// everything. Both requests pass no deadline, so an engine can still be freed after the client's
// own deadline has passed.
void Comfy::free_if_idle() const noexcept {
    try {
        platform::HttpCall probe;
        probe.url = base_ + "/queue";
        json::object queue = json_object_of(send(std::move(probe), QUEUE_PROBE_TIMEOUT_S, std::nullopt).body);
        // One truthy list is enough to leave the engine alone, since unloading would disturb work
        // that still needs the models. A list absent from the answer counts as empty.
        for (const char* list : {"queue_running", "queue_pending"})
            if (const json::value* v = core::json_member(queue, list); v && core::json_truthy(*v)) return;
        platform::HttpCall free;
        free.method = "POST";
        free.url = base_ + "/free";
        free.headers = {{"Content-Type", "application/json"}};
        free.body = core::to_json(json::object{{"unload_models", true}, {"free_memory", true}});
        send(std::move(free), FREE_TIMEOUT_S, std::nullopt);
    } catch (...) {
        // An engine that is down, slow or strange is left alone.
    }
}

}  // namespace local_engine
