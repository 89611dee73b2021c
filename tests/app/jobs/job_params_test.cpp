// The job parameters with no socket and no thread: how a generation
// request's members become them (whole numbers, references, title, size and
// ratio, the tier, the prompt), the order of the request's checks around the
// lanes' say, and the record's `params` and their public view.
#include "app/jobs/job_params.h"
#include "app/channel/quality.h"
#include "app/errors/user_error.h"

#include "app/jobs/sample_request.h"
#include "core/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using app::JobParams;

// The first tier is what a missing or unknown quality falls back to; the second is the one the
// quality "cloud" stands for. The tier tests below rely on both.
const app::QualityTiers TIERS("low", "high");
// What the session supplies. The token and the e-mail of the parameters come from here, whatever
// the request body says.
const app::Requester WHO{"secret-token", "user@example.com"};

// What reading a request gave: its parameters, or the failure's status and
// message.
struct Outcome {
    // Three results are possible: parameters with status 0, a failure with its status and message,
    // or neither. The last means that the lane check refused the job, which is not an error of the
    // request.
    std::optional<JobParams> params;
    int status = 0;
    std::string error;
};

// The lane check defaults to one that accepts, so a test that is not about lanes need not mention
// them.
Outcome read(
    const json::object& body, const app::LaneCheck& lane_ready = [](const json::value&) { return true; }) {
    Outcome out;
    // Only a UserError becomes an outcome. Another exception leaves this helper and fails the
    // test, so an unexpected error cannot pass as an ordinary refusal.
    try {
        out.params = app::parse_generation_request(body, TIERS, WHO, lane_ready);
    } catch (const app::UserError& e) {
        out.status = e.status();
        out.error = e.what();
    }
    return out;
}

// {"prompt":"p"} with the member `key` of JSON text `text` ("" leaves it out).
json::object with_member(const char* key, const char* text) {
    json::object body{{"prompt", "p"}};
    // An empty text leaves the member out, while "null" puts a real JSON null in. The two are
    // different requests, even where the parser treats them alike.
    if (*text) body[key] = json::parse(text);
    return body;
}

// ---- Whole numbers -----------------------------------------------------------

struct WholeCase {
    const char* text;  // the member's JSON text; "" leaves it out
    // Zero is free to mark a failure because neither field can come out as zero: the count is held
    // to at least 1 and the budget to at least 60.
    int expected;      // 0: the request fails with 500
    const char* why;
};

// Reads `key` of each case's request and checks it against the case.
void expect_whole(const char* key, const std::vector<WholeCase>& cases, int JobParams::*field) {
    // One loop serves both number fields: `key` names the member in the request, and the pointer
    // to member picks the field of JobParams it should end up in.
    for (const auto& c : cases) {
        Outcome o = read(with_member(key, c.text));
        if (c.expected == 0) {
            EXPECT_FALSE(o.params) << c.why;
            EXPECT_EQ(o.status, 500) << c.why;
            // The message quotes the value as JSON, so a text keeps its quotation marks: a count
            // of "2.5" is reported as count 不是整数："2.5".
            EXPECT_EQ(o.error, std::string(key) + " 不是整数：" + core::to_json(json::parse(c.text))) << c.why;
            continue;
        }
        ASSERT_TRUE(o.params) << c.why << ": " << o.error;
        EXPECT_EQ((*o.params).*field, c.expected) << c.why;
    }
}

// Falsy values give the default before any number is read. Other numbers are cut toward zero and
// then held to the range: 2.7 gives 2, and -0.5 gives 0, then 1. A text must hold a whole integer,
// with a sign, outer white space and single underscores between digits allowed.
TEST(ParseGenerationRequest, CountIsAWholeNumberHeldToOneToFour) {
    // The huge values need care in the order of steps: converting a double such as 1e300 to int is
    // undefined in C++, so the range has to be applied before the conversion. Integers in a text
    // may likewise exceed 64 bits and must still end at 4 or 1.
    expect_whole("count",
                 {
                     {"", 1, "missing"},
                     {"null", 1, "null"},
                     {"0", 1, "zero"},
                     {"false", 1, "false is falsy"},
                     {"[]", 1, "an empty list is falsy"},
                     {"{}", 1, "an empty object is falsy"},
                     {"\"\"", 1, "an empty text is falsy"},
                     {"3", 3, "in range"},
                     {"4", 4, "the top"},
                     {"9", 4, "above four"},
                     {"-2", 1, "below one"},
                     {"2.7", 2, "the fraction cut off"},
                     {"3.99", 3, "cut, not rounded"},
                     {"-0.5", 1, "cut toward zero, then held to one"},
                     {"1e300", 4, "a huge number"},
                     {"-1e300", 1, "a hugely negative one"},
                     {"18446744073709551615", 4, "the largest unsigned 64-bit number"},
                     {"true", 1, "true is one"},
                     {"\"3\"", 3, "a text holding an integer"},
                     {"\" 3 \"", 3, "white space around it"},
                     {"\"\\u30003\\u3000\"", 3, "Unicode white space around it"},
                     {"\"+3\"", 3, "a plus sign"},
                     {"\"0\"", 1, "a text zero is held to one"},
                     {"\"1_0\"", 4, "underscores between digits, as int() reads them: ten"},
                     {"\"99999999999999999999999\"", 4, "beyond 64 bits"},
                     {"\"-99999999999999999999999\"", 1, "beyond 64 bits, negative"},
                     {"\"2.5\"", 0, "a decimal fraction in a text"},
                     {"\"3.0\"", 0, "even a whole one"},
                     {"\"1e2\"", 0, "an exponent in a text"},
                     {"\"1__0\"", 0, "two underscores"},
                     {"\"_1\"", 0, "a leading underscore"},
                     {"\"1_\"", 0, "a trailing underscore"},
                     {"\"- 3\"", 0, "a space after the sign"},
                     {"\"３\"", 0, "a full-width digit"},
                     {"\"three\"", 0, "words"},
                     {"[1]", 0, "a list"},
                     {"{\"n\":1}", 0, "an object"},
                 },
                 &JobParams::count);
}

// The budget follows the same reading with its own default and range. Zero counts as missing and
// gives 600, while 10 is a real value below the range and gives 60; true is read as 1 and so also
// ends at 60.
TEST(ParseGenerationRequest, BudgetIsAWholeNumberOfSecondsHeldToSixtyTo1800) {
    expect_whole("budget",
                 {
                     {"", 600, "missing"},
                     {"null", 600, "null"},
                     {"0", 600, "zero"},
                     {"\"\"", 600, "an empty text"},
                     {"10", 60, "below a minute"},
                     {"-5", 60, "negative"},
                     {"60", 60, "the bottom"},
                     {"300", 300, "in range"},
                     {"90.9", 90, "the fraction cut off"},
                     {"1800", 1800, "the top"},
                     {"1801", 1800, "above the top"},
                     {"99999999", 1800, "far above"},
                     {"1e300", 1800, "a huge number"},
                     {"\"120\"", 120, "a text holding an integer"},
                     {"true", 60, "true is one second"},
                     {"\"abc\"", 0, "words"},
                     {"\"90.5\"", 0, "a fraction in a text"},
                     {"[5]", 0, "a list"},
                 },
                 &JobParams::budget);
}

// ---- References, title, size and ratio -------------------------------------

TEST(ParseGenerationRequest, RefsDropEmptyEntriesThenKeepTheFirstSixAsText) {
    // Empty entries are dropped before the list is cut to six. In the first row, cutting first
    // would keep a, "", b, c, "", d and leave just four references; dropping first keeps all six.
    struct Case {
        const char* refs;  // the member's JSON text; "" leaves it out
        std::vector<std::string> kept;
        const char* why;
    } cases[] = {
        {R"(["a","","b","c","","d","e","f"])", {"a", "b", "c", "d", "e", "f"}, "eight with two empty: all six"},
        {R"(["","a","b",null,"c","d",false,"e","f","g"])",
         {"a", "b", "c", "d", "e", "f"},
         "empties first, then the first six of the rest"},
        {R"(["a","b"])", {"a", "b"}, "fewer than six"},
        {R"([])", {}, "none"},
        {"", {}, "missing"},
        {"null", {}, "null"},
        {R"("a.png")", {}, "a text, not a list"},
        {R"({"0":"a"})", {}, "an object, not a list"},
        {R"([0,[],{},"https://example.com/a.png"])", {"https://example.com/a.png"}, "falsy entries of every kind"},
        {R"([7,true,["x"]])", {"7", "true", "[\"x\"]"}, "other values as their JSON text"},
    };
    for (const auto& c : cases) {
        // A value that is not a list gives no references and no error, so the request goes on
        // without them. Entries that are not texts are kept as their JSON text, as 7 becomes "7".
        Outcome o = read(with_member("refs", c.refs));
        ASSERT_TRUE(o.params) << c.why;
        EXPECT_EQ(o.params->refs, c.kept) << c.why;
    }
}

// The limit counts Unicode characters, not bytes. A cut by bytes could end in the middle of a
// character and leave text that is not valid UTF-8.
TEST(ParseGenerationRequest, TitleIsTextCutToFortyCharacters) {
    std::string forty, fifty;
    for (int i = 0; i < 40; ++i) forty += "雪";
    fifty = forty;
    for (int i = 0; i < 10; ++i) fifty += "雪";
    // Each of these takes four bytes in UTF-8 and lies outside the first plane, where UTF-16 needs
    // two units. The forty kept characters are therefore 40 * 4 = 160 bytes; counting UTF-16 units
    // would keep only twenty.
    std::string emoji;
    for (int i = 0; i < 45; ++i) emoji += "\U0001F600";
    std::string ascii(41, 'a');
    struct Case {
        // The outer optional tells a missing title from a JSON null. Both are expected to give an
        // empty title.
        std::optional<json::value> title;  // nothing: missing
        std::string kept;
        const char* why;
    } cases[] = {
        {json::value(fifty), forty, "fifty characters of three bytes each: the first forty characters"},
        {json::value(emoji), emoji.substr(0, 40 * 4), "characters beyond the first plane count as one each"},
        {json::value(ascii), ascii.substr(0, 40), "forty-one ASCII characters"},
        {json::value(forty), forty, "exactly forty"},
        {json::value("短标题"), "短标题", "short"},
        {json::value(12345), "12345", "a number turned into text"},
        {json::value(nullptr), "", "null"},
        {json::value(false), "", "false"},
        {std::nullopt, "", "missing"},
    };
    for (const auto& c : cases) {
        json::object body{{"prompt", "p"}};
        if (c.title) body["title"] = *c.title;
        Outcome o = read(body);
        ASSERT_TRUE(o.params) << c.why;
        EXPECT_EQ(o.params->title, c.kept) << c.why;
    }
}

// Size and ratio are not checked against a table or trimmed here: " 2K " keeps its spaces and "7K"
// goes through. Falsy values fall back to "1K" and "1:1", and a number is turned into its text.
TEST(ParseGenerationRequest, SizeAndRatioArePassedOnAsGiven) {
    struct Case {
        json::object body;
        const char* size;
        const char* ratio;
        const char* why;
    } cases[] = {
        {{{"prompt", "p"}, {"size", "7K"}, {"ratio", "5:7"}}, "7K", "5:7", "outside the tables, unchanged"},
        {{{"prompt", "p"}, {"size", "2K"}, {"ratio", "16:9"}}, "2K", "16:9", "from the tables"},
        {{{"prompt", "p"}}, "1K", "1:1", "missing"},
        {{{"prompt", "p"}, {"size", ""}, {"ratio", nullptr}}, "1K", "1:1", "empty and null"},
        {{{"prompt", "p"}, {"size", " 2K "}, {"ratio", "4:3 "}}, " 2K ", "4:3 ", "not trimmed"},
        {{{"prompt", "p"}, {"size", 1024}, {"ratio", false}}, "1024", "1:1", "a number as its text; false is missing"},
    };
    for (const auto& c : cases) {
        Outcome o = read(c.body);
        ASSERT_TRUE(o.params) << c.why;
        EXPECT_EQ(o.params->size, c.size) << c.why;
        EXPECT_EQ(o.params->ratio, c.ratio) << c.why;
    }
}

// ---- The prompt, the tier and the session ------------------------------------

TEST(ParseGenerationRequest, ThePromptIsTrimmedAndMustNotBeEmpty) {
    struct Case {
        const char* body;
        std::optional<std::string> prompt;  // nothing: 400 "请先填写提示词"
        const char* why;
    } cases[] = {
        {R"({})", {}, "no prompt"},
        {R"({"prompt":" \t\n"})", {}, "white space only"},
        {R"({"prompt":"\u3000\u00a0"})", {}, "Unicode white space only"},
        {R"({"prompt":null})", {}, "null"},
        {R"({"prompt":false})", {}, "false"},
        {R"({"prompt":"  雪山上的小屋 \u3000"})", "雪山上的小屋", "white space around it removed"},
        {R"({"prompt":"a  b"})", "a  b", "white space inside kept"},
        {R"({"prompt":42})", "42", "a number as its text"},
    };
    for (const auto& c : cases) {
        Outcome o = read(json::parse(c.body).as_object());
        // A prompt that is empty after trimming is a 400, the user's to correct, unlike the 500
        // that a malformed number gives.
        if (!c.prompt) {
            EXPECT_FALSE(o.params) << c.why;
            EXPECT_EQ(o.status, 400) << c.why;
            EXPECT_EQ(o.error, "请先填写提示词") << c.why;
            continue;
        }
        ASSERT_TRUE(o.params) << c.why << ": " << o.error;
        EXPECT_EQ(o.params->prompt, *c.prompt) << c.why;
    }
}

// `quality` holds the normalised tier and not the word that was sent: "MEDIUM" is stored as
// "high". The model follows from that tier. An unknown word falls back to the default tier instead
// of failing the request.
TEST(ParseGenerationRequest, TheTierIsNormalisedAndNamesItsModel) {
    struct Case {
        const char* quality;  // the member's JSON text; "" leaves it out
        const char* tier;
        const char* model;
        const char* why;
    } cases[] = {
        {"", "low", "ovrin-image-2.0-flash", "missing: the product's default tier"},
        {"null", "low", "ovrin-image-2.0-flash", "null: the default tier"},
        {R"("platinum")", "low", "ovrin-image-2.0-flash", "unknown: the default tier"},
        {R"("MEDIUM")", "high", "ovrin-image-2.1-flash", "an alias, in any case"},
        {R"("ultra")", "max", "ovrin-image-2.5-flash", "another alias"},
        {R"("cloud")", "high", "ovrin-image-2.1-flash", "the product's cloud tier"},
        {R"("local")", "local", "local", "the local tier"},
    };
    for (const auto& c : cases) {
        Outcome o = read(with_member("quality", c.quality));
        ASSERT_TRUE(o.params) << c.why;
        EXPECT_EQ(o.params->quality, c.tier) << c.why;
        EXPECT_EQ(o.params->model, c.model) << c.why;
    }
}

// The body tries to set `_token` and `_email`, the very names the stored parameters use. Taking
// them from the body would let a request choose its own owner.
TEST(ParseGenerationRequest, TheSessionGivesTheTokenAndTheOwner) {
    auto p = app::parse_generation_request({{"prompt", "p"}, {"_token", "forged"}, {"_email", "x@example.com"}}, TIERS,
                                           WHO, [](const json::value&) { return true; });
    ASSERT_TRUE(p);
    EXPECT_EQ(p->token, "secret-token") << "the body's private members are ignored";
    EXPECT_EQ(p->email, "user@example.com");
    // A session without an e-mail still gets its parameters; the e-mail simply stays empty.
    auto ended = app::parse_generation_request({{"prompt", "p"}}, TIERS, {"t", std::nullopt},
                                               [](const json::value&) { return true; });
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->email) << "a session that ended has no e-mail";
}

// ---- The order of the checks -------------------------------------------------

TEST(ParseGenerationRequest, TheChecksRunInTheirOrderAroundTheLanes) {
    // The order is prompt, count, lanes, budget. The row with a bad budget and a refusing lane
    // gives no error, because the refusal ends the reading first; the same body with a ready lane
    // goes on and fails with 500.
    struct Case {
        const char* body;
        bool lane_ready;
        int status;         // 0: parameters; -1: nothing (the lane refused)
        const char* asked;  // the tier the lanes were asked about, as JSON; null: not asked
        const char* why;
    } cases[] = {
        {R"({"prompt":"","count":"abc","quality":"local"})", true, 400, nullptr, "the prompt before everything"},
        {R"({"prompt":"p","count":"2.5"})", false, 500, nullptr, "the count before the lanes"},
        {R"({"prompt":"p","count":[1]})", true, 500, nullptr, "the count before the lanes"},
        {R"({"prompt":"p","budget":"abc"})", false, -1, "null", "the budget after the lanes"},
        {R"({"prompt":"p","budget":"abc"})", true, 500, "null", "the budget once the lanes are ready"},
        {R"({"prompt":"p","quality":"max"})", false, -1, R"("max")", "a lane that cannot take the job"},
        {R"({"prompt":"p","quality":"LOCAL"})", true, 0, R"("LOCAL")", "the tier as given: the lanes normalise it"},
        {R"({"prompt":"p","quality":3})", true, 0, "3", "not turned into text"},
    };
    for (const auto& c : cases) {
        // Stays empty unless the lane check is called, so the test sees both whether the lanes
        // were asked and with which value.
        std::optional<json::value> asked;
        Outcome o = read(json::parse(c.body).as_object(), [&](const json::value& q) {
            // The value is kept as JSON to show that it arrives untouched: "LOCAL" is not yet
            // lowered, and the number 3 is not yet a text.
            asked = q;
            return c.lane_ready;
        });
        EXPECT_EQ(asked.has_value(), c.asked != nullptr) << c.why;
        if (asked && c.asked) {
            EXPECT_EQ(*asked, json::parse(c.asked)) << c.why;
        }
        // A refusal by the lanes is -1 in the table but leaves Outcome's status at 0, since
        // nothing was thrown. The next line tells it from success: parameters are present just in
        // the rows with status 0.
        EXPECT_EQ(o.status, c.status > 0 ? c.status : 0) << c.why << ": " << o.error;
        EXPECT_EQ(o.params.has_value(), c.status == 0) << c.why;
    }
}

// ---- The record's parameters ---------------------------------------------------

TEST(JobParamsJson, TheRecordsParametersInOrderAndTheirPublicView) {
    // One request is checked in both forms. to_json() is the full record with token, e-mail and
    // model; public_view() is the same list in the same order without those three.
    Outcome o = read(testing_support::sample_generation_request());
    ASSERT_TRUE(o.params);
    EXPECT_EQ(core::to_json(o.params->to_json()),
              R"({"prompt":"雪山上的小屋","quality":"high","model":"ovrin-image-2.1-flash","_token":"secret-token",)"
              R"("_email":"user@example.com","size":"2K","ratio":"4:3","count":2,"refs":["a"],"budget":120,)"
              R"("timeout":240})")
        << "no title, no extra member";
    EXPECT_EQ(core::to_json(o.params->public_view()),
              R"({"prompt":"雪山上的小屋","quality":"high","size":"2K","ratio":"4:3","count":2,"refs":["a"],)"
              R"("budget":120,"timeout":240})")
        << "no token, e-mail or model; the references, for the page to take the settings back whole";
    // The title is read from the request but appears in neither form, so it has to be checked on
    // the field itself.
    EXPECT_EQ(o.params->title, "小屋");

    // Parameters that no request has filled already hold the defaults for size, ratio, count,
    // budget and timeout, while the quality is empty. Reading a bare request below gives the same
    // values but names a tier, "low", since normalising the quality supplies it.
    JobParams defaults;
    EXPECT_TRUE(defaults.to_json().at("_email").is_null()) << "no e-mail is null";
    EXPECT_EQ(core::to_json(defaults.public_view()),
              R"({"prompt":"","quality":"","size":"1K","ratio":"1:1","count":1,"refs":[],"budget":600,"timeout":240})");
    Outcome bare = read({{"prompt", "p"}});
    ASSERT_TRUE(bare.params);
    EXPECT_EQ(
        core::to_json(bare.params->public_view()),
        R"({"prompt":"p","quality":"low","size":"1K","ratio":"1:1","count":1,"refs":[],"budget":600,"timeout":240})")
        << "a request of nothing but a prompt: the defaults";
}

}  // namespace
