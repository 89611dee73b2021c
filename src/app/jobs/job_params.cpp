/*
 * Turns the JSON body of a generation request into a JobParams, and a JobParams back into JSON in
 * a full and a public form. Numbers are first converted and then clamped, so one out of range is
 * corrected while a value that is no number is refused. The order of the checks decides which
 * failure the caller sees when several apply.
 */
#include "app/jobs/job_params.h"

#include "app/channel/quality.h"
#include "app/errors/user_error.h"
#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"

#include <algorithm>
#include <cmath>

namespace app {

namespace json = boost::json;

namespace {

// A whole number as the generation request takes it: a JSON number with its
// fraction cut off, or a text holding a decimal integer; `fallback` when the
// member is missing or falsy. Anything else fails the route (500).
long long whole_number(const json::object& body, std::string_view key, long long fallback) {
    const json::value* v = core::truthy_member(body, key);
    if (!v) return fallback;
    // False has already gone to the fallback as falsy, so a boolean here is true and counts as 1.
    if (v->is_bool()) return 1;
    if (auto n = core::json_number(*v)) {
        // NaN would pass through the clamp below unchanged, and converting it to an integer is
        // undefined.
        if (!std::isfinite(*n)) throw UserError(std::string(key) + " 不是整数：" + core::to_json(*v));
        // The bounds lie just inside the range of long long, so the cast is defined for huge
        // values too. 2.9 becomes 2 and -2.9 becomes -2.
        return static_cast<long long>(std::clamp(std::trunc(*n), -9.0e18, 9.0e18));
    }
    if (v->is_string())
        if (auto n = core::parse_int_text(v->get_string())) return *n;
    throw UserError(std::string(key) + " 不是整数：" + core::to_json(*v));
}

// Clamps before narrowing to int, so a huge value can't wrap. A budget of 30 becomes 60, but a
// budget of 0 is falsy and gives the default 600.
int whole_number_in(const json::object& body, std::string_view key, int fallback, int low, int high) {
    return static_cast<int>(
        std::clamp(whole_number(body, key, fallback), static_cast<long long>(low), static_cast<long long>(high)));
}

json::array refs_json(const std::vector<std::string>& refs) {
    json::array out;
    out.reserve(refs.size());
    for (const auto& r : refs) out.emplace_back(r);
    return out;
}

}  // namespace

json::object JobParams::to_json() const {
    return {
        {"prompt", prompt},
        {"quality", quality},
        {"model", model},
        {"_token", token},
        {"_email", email ? json::value(*email) : json::value(nullptr)},
        {"size", size},
        {"ratio", ratio},
        {"count", count},
        {"refs", refs_json(refs)},
        {"budget", budget},
        {"timeout", timeout},
    };
}

// Names what may be shown instead of removing what may not, so a member added to to_json stays
// hidden until it is listed here.
json::object JobParams::public_view() const {
    return {
        {"prompt", prompt}, {"quality", quality}, {"size", size},
        {"ratio", ratio},   {"count", count},     {"refs", json::array(refs.begin(), refs.end())},
        {"budget", budget}, {"timeout", timeout},
    };
}

std::optional<JobParams> parse_generation_request(const json::object& body, const QualityTiers& tiers,
                                                  const Requester& who, const LaneCheck& lane_ready) {
    JobParams p;
    p.prompt = std::string(core::trim_unicode(core::member_text(body, "prompt")));
    if (p.prompt.empty()) throw UserError("请先填写提示词", 400);
    p.count = whole_number_in(body, "count", p.count, 1, JobParams::MAX_COUNT);

    // The raw value, null when missing, goes to the lane check and to both tier lookups; only
    // p.quality holds the normalised name.
    const json::value quality = body.contains("quality") ? body.at("quality") : json::value();
    // A refused lane returns before the budget is read, so a malformed budget raises nothing then;
    // a malformed count already has.
    if (!lane_ready(quality)) return std::nullopt;

    if (const json::array* given = core::array_member(body, "refs"))
        for (const auto& r : *given)
            if (core::json_truthy(r) && p.refs.size() < MAX_REFS) p.refs.push_back(core::as_text(r));
    p.budget = whole_number_in(body, "budget", p.budget, JobParams::MIN_BUDGET_S, JobParams::MAX_BUDGET_S);
    if (std::string size = core::member_text(body, "size"); !size.empty()) p.size = std::move(size);
    if (std::string ratio = core::member_text(body, "ratio"); !ratio.empty()) p.ratio = std::move(ratio);
    p.quality = tiers.norm_quality(quality);
    p.model = tiers.model_for_quality(quality);
    // Token and e-mail come from the session alone; members of those names in the body have no
    // effect.
    p.token = who.token;
    p.email = who.email;
    p.title = core::utf8_prefix(core::member_text(body, "title"), TITLE_CHARS);
    return p;
}

}  // namespace app
