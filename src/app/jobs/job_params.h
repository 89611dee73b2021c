// `JobParams`: the parameters of one generation job as one typed value, and
// `parse_generation_request`, which makes them from the body of a generation
// request with every conversion and default the route applies. The route
// builds them, the job record holds them unchanged, the launcher and the
// runner read their fields; `to_json` is the record's `params` object and
// `public_view` what a page is shown of it. Plain data; any thread.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app {

class QualityTiers;

inline constexpr std::size_t MAX_REFS = 6;      // reference images a job takes
inline constexpr std::size_t TITLE_CHARS = 40;  // of the job's title

struct JobParams {
    static constexpr int DEFAULT_BUDGET_S = 600;  // for all images of the job together
    static constexpr int MIN_BUDGET_S = 60;
    static constexpr int MAX_BUDGET_S = 1800;
    static constexpr int ATTEMPT_TIMEOUT_S = 240;  // the longest single attempt of one image
    static constexpr int MAX_COUNT = 4;

    std::string prompt{};                // trimmed, not empty
    std::string quality{};               // the normalised tier
    std::string model{};                 // the tier's model id
    std::string token{};                 // private: the user's access token
    std::optional<std::string> email{};  // private: the owner's e-mail; none when the session had ended
    std::string size = "1K";
    std::string ratio = "1:1";
    int count = 1;                    // images, 1 … MAX_COUNT
    std::vector<std::string> refs{};  // file ids of the image store or http(s) URLs, at most MAX_REFS
    int budget = DEFAULT_BUDGET_S;    // seconds, MIN_BUDGET_S … MAX_BUDGET_S
    int timeout = ATTEMPT_TIMEOUT_S;
    std::string title{};  // the job's title, a member of the record beside `params`, not in them

    // prompt, quality, model, _token, _email, size, ratio, count, refs,
    // budget, timeout: the record's `params`, the private members with "_".
    boost::json::object to_json() const;
    // to_json() without model and the private members: what the job's owner
    // is shown, refs included so that a page can take the job's settings
    // back whole.
    boost::json::object public_view() const;
};

// The session a generation request came with.
struct Requester {
    std::string token;
    std::optional<std::string> email;
};

// Whether the lane of a job of `quality` (the tier as the request gave it)
// can take it now. A lane that cannot is the route's to answer.
using LaneCheck = std::function<bool(const boost::json::value& quality)>;

// The job parameters of a generation request, its checks in the route's
// order: the prompt (UserError 400 "请先填写提示词" when it is empty once
// trimmed), the count, then `lane_ready`; nothing when that refuses. Then
// the references (empty entries dropped, then the first MAX_REFS as text),
// the budget, size and ratio (their defaults when missing or empty) and the
// title (as text, cut to TITLE_CHARS characters). The count and the budget
// are whole numbers (a JSON number with its fraction cut off, or a text
// holding a decimal integer, their defaults when missing or falsy) held to
// their ranges; anything else fails with UserError 500. Other members are
// ignored.
std::optional<JobParams> parse_generation_request(const boost::json::object& body, const QualityTiers& tiers,
                                                  const Requester& who, const LaneCheck& lane_ready);

}  // namespace app
