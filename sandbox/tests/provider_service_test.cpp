// The provider stand-in over real sockets, with curl as the client: images
// by URL (served by the stand-in itself) and by base64, text completions,
// request checks, the per-key queues of behaviours and the request record.
#include "sandbox/provider_service.h"

#include "core/base64.h"
#include "core/json.h"
#include "curl_runner.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>

namespace sandbox {
namespace {

namespace json = boost::json;
using sandbox_test::CurlResult;

// No zero byte in it, so the view made from the literal spans all eight bytes.
constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";

// Reads four bytes from `at`, highest first: 00 00 00 40 gives 64. The caller must see to it that
// at + 3 lies inside the view, since the index is not checked. The cast through unsigned char
// matters where char is signed: a byte such as 0x89 would otherwise widen to 0xFFFFFF89 and spoil
// the upper bits.
std::uint32_t big_endian32(std::string_view b, std::size_t at) {
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// Width and height from the IHDR chunk, which follows the signature.
std::pair<std::uint32_t, std::uint32_t> png_dimensions(std::string_view png) {
    // EXPECT and not ASSERT, because an ASSERT can only leave a function that returns void. After
    // a mismatch the code therefore runs on and still returns a pair.
    EXPECT_TRUE(png.starts_with(PNG_SIGNATURE));
    // Eight bytes of signature and four of chunk length put the chunk's type at 12, the width at
    // 16 and the height at 20.
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    return {big_endian32(png, 16), big_endian32(png, 20)};
}

// GoogleTest builds a new fixture for each test, so each one starts with its own provider, empty
// queues and an empty record. Keys such as "sk-a" can be used again from test to test without one
// test's behaviours reaching the next.
class ProviderServiceTest : public ::testing::Test {
protected:
    ProviderServiceTest() : provider(options()) {}
    static ProviderServiceOptions options() {
        ProviderServiceOptions o;
        // Keeps the pictures small enough to make and fetch quickly; the sizes expected below, 64
        // by 36, depend on this value.
        o.image_scale = 16;
        return o;
    }
    CurlResult post(std::string_view path, const json::object& body, const std::string& key) {
        return sandbox_test::post_json(provider.base_url() + std::string(path), core::to_json(body), key);
    }
    // Sends an image request that succeeds unless the key's queue says otherwise. Members of
    // `extra` are added to the body or replace the member of the same name as a whole, with no
    // merging of nested objects.
    CurlResult image(const std::string& key, json::object extra = {}) {
        json::object body{{"model", "ovrin-image"}, {"prompt", "一只红狐狸"}, {"size", "1K"}, {"ratio", "16:9"}};
        for (auto& [k, v] : extra) body[k] = v;
        return post("/images/generations", body, key);
    }
    // The system message is there so that a test can tell whether the answer was built from the
    // user's words or from whatever came first.
    CurlResult chat(const std::string& key) {
        return post("/chat/completions",
                    {{"model", "ovrin-2.0-flash"},
                     {"messages", json::array{json::object{{"role", "system"}, {"content", "be brief"}},
                                              json::object{{"role", "user"}, {"content", "一只猫"}}}},
                     {"max_tokens", 100},
                     {"temperature", 0.7}},
                    key);
    }

    ProviderService provider;
};

TEST_F(ProviderServiceTest, ImagesByUrlAreServedByTheStandIn) {
    // The API lives under /v1, while the pictures are fetched from the bare origin, as the /files/
    // check below shows.
    EXPECT_EQ(provider.base_url(), "http://127.0.0.1:" + std::to_string(provider.port()) + "/v1");
    CurlResult r = image("sk-a");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    // A named copy, because `item` below refers into it and needs it to outlive the statement.
    json::object answer = r.json().as_object();
    EXPECT_TRUE(answer.at("task_id").is_string());
    const json::object& item = answer.at("data").as_array().at(0).as_object();
    EXPECT_EQ(item.at("revised_prompt"), "一只红狐狸");
    EXPECT_FALSE(item.contains("b64_json"));
    std::string url(item.at("url").as_string());
    EXPECT_TRUE(url.starts_with(provider.origin() + "/files/")) << url;

    CurlResult png = sandbox_test::get(url);
    ASSERT_EQ(png.status, 200);
    EXPECT_EQ(png.header("content-type"), "image/png");
    EXPECT_EQ(png_dimensions(png.body), std::make_pair(64u, 36u));  // 1K at 16:9, a sixteenth of each side
    EXPECT_EQ(provider.images_served(), 1);
    EXPECT_EQ(sandbox_test::get(provider.origin() + "/files/img-999.png").status, 404);
}

// Both ways to get base64 must give the same picture as the URL way, and an item carries b64_json
// in place of url, not beside it.
TEST_F(ProviderServiceTest, ImagesAsBase64WhenAskedOrWhenTheKeyIsToldSo) {
    struct Case {
        json::object extra;
        bool told;  // the key's queue says image_b64
        const char* why;
    } cases[] = {
        {{{"extra_body", {{"response_format", "b64_json"}}}}, false, "the request asks for it"},
        {{{"extra_body", {{"response_format", "url"}}}}, true, "the test says so"},
    };
    for (const auto& c : cases) {
        // Here the request itself says "url", so the case shows that the key's queue outranks the
        // request. The behaviour covers one request, and nothing of it is left over after the
        // loop.
        if (c.told) provider.behave("sk-b", ProviderBehaviour::image_b64());
        CurlResult r = image("sk-b", c.extra);
        ASSERT_EQ(r.status, 200) << c.why << ": " << r.body;
        json::value answer = r.json();
        const json::object& item = answer.at("data").as_array().at(0).as_object();
        EXPECT_FALSE(item.contains("url")) << c.why;
        std::string png = core::base64_decode_lenient(item.at("b64_json").as_string());
        EXPECT_EQ(png_dimensions(png), std::make_pair(64u, 36u)) << c.why;
    }
}

// Each refused body breaks one rule, so the message tells which check caught it. The last case is
// the counterpart that must pass: a data URI and an https URL side by side. Its data URI decodes
// to a single byte, so a reference needs the right form but not a real picture.
TEST_F(ProviderServiceTest, RequestsItCannotServe) {
    struct Case {
        std::string body;
        int status;
        const char* message;
    } cases[] = {
        {"not json", 400, "request body is not a JSON object"},
        {R"({"prompt": "  "})", 400, "prompt is required"},
        {R"({"prompt": "p", "size": "9K"})", 400, "unsupported size or ratio"},
        {R"({"prompt": "p", "extra_body": {"image": ["ftp://x"]}})", 400,
         "each image must be a data URI or an http(s) URL"},
        {R"({"prompt": "p", "extra_body": {"image": ["data:image/png;base64,AA==", "https://e.x/a.png"]}})", 200,
         nullptr},
    };
    for (const auto& c : cases) {
        CurlResult r = sandbox_test::post_json(provider.base_url() + "/images/generations", c.body, "sk-a");
        EXPECT_EQ(r.status, c.status) << c.body;
        // A null message marks the accepted case, whose answer is not checked for an error member.
        if (c.message) {
            EXPECT_EQ(r.json().at("error").at("message"), c.message) << c.body;
        }
    }
    // The body lacks messages as well, yet the missing key is what gets reported.
    CurlResult none = sandbox_test::post_json(provider.base_url() + "/chat/completions", "{}", "");
    EXPECT_EQ(none.status, 401);  // no key at all
    EXPECT_EQ(none.json().at("error").at("message"), "missing api key");
    EXPECT_EQ(sandbox_test::post_json(provider.base_url() + "/chat/completions", R"({"messages": []})", "sk-a").status,
              400);
}

// The whole sentence is compared, so the system text "be brief" must not show up in it, and a
// change to the wording breaks this test.
TEST_F(ProviderServiceTest, TextCompletionsAnswerTheLastUserMessage) {
    CurlResult r = chat("sk-a");
    ASSERT_EQ(r.status, 200) << r.body;
    json::value answer = r.json();
    EXPECT_EQ(answer.at("choices").at(0).at("message").at("role"), "assistant");
    EXPECT_EQ(answer.at("choices").at(0).at("message").at("content"),
              "A detailed picture of 一只猫, soft light, fine detail.");
}

TEST_F(ProviderServiceTest, EachKeyAnswersFromItsOwnQueue) {
    // A key's behaviours are used up in the order they were added, one request each unless a count
    // is given. So sk-a answers 401, then 503 twice, then normally, however many requests from
    // other keys come in between.
    provider.behave("sk-a", ProviderBehaviour::invalid_key());
    provider.behave("sk-a", ProviderBehaviour::queue_full(), 2);
    provider.behave("sk-b", ProviderBehaviour::error_code(500, "E_UPSTREAM"), -1);
    struct Step {
        const char* key;
        int status;
        const char* body;  // null: an ordinary image answer
    } steps[] = {
        {"sk-a", 401, R"({"error":{"message":"invalid api key","type":"api_error"}})"},
        {"sk-b", 500, R"({"error":{"code":"E_UPSTREAM"}})"},
        {"sk-a", 503, R"({"error":{"message":"queue is full, please retry later","type":"api_error"}})"},
        {"sk-c", 200, nullptr},  // a key nobody told anything
        {"sk-a", 503, R"({"error":{"message":"queue is full, please retry later","type":"api_error"}})"},
        {"sk-a", 200, nullptr},                               // its queue is empty now
        {"sk-b", 500, R"({"error":{"code":"E_UPSTREAM"}})"},  // -1: until cleared
    };
    for (const auto& s : steps) {
        CurlResult r = image(s.key);
        EXPECT_EQ(r.status, s.status) << s.key;
        if (s.body) {
            // Compared as raw text, so the order of members and the lack of spaces count too.
            EXPECT_EQ(r.body, s.body) << s.key;
        } else {
            EXPECT_TRUE(r.json().at("data").at(0).as_object().contains("url")) << s.key;
        }
    }
    // Ends the behaviour set with -1, which no number of requests would use up.
    provider.clear("sk-b");
    EXPECT_EQ(image("sk-b").status, 200);
    // Refused requests are recorded as well: seven steps and the one after the clear make eight
    // entries, in order of arrival.
    EXPECT_EQ(provider.bearers(),
              (std::vector<std::string>{"sk-a", "sk-b", "sk-a", "sk-c", "sk-a", "sk-a", "sk-b", "sk-b"}));
}

// The queue belongs to the key and not to the path: chat takes the HTML, the image request takes
// the rate limit and the next chat takes the last one. Swapping the calls would swap the answers.
TEST_F(ProviderServiceTest, CannedAnswersOnBothPaths) {
    provider.behave("sk-a", ProviderBehaviour::not_json("<html>oops</html>"));
    provider.behave("sk-a", ProviderBehaviour::rate_limit());
    provider.behave("sk-a", ProviderBehaviour::error_message(401, "无效的密钥"));
    CurlResult html = chat("sk-a");
    // A success status with a body that does not parse, which a client cannot detect from the
    // status alone.
    EXPECT_EQ(html.status, 200);
    EXPECT_EQ(html.body, "<html>oops</html>");
    EXPECT_EQ(html.header("content-type"), "text/html; charset=utf-8");
    CurlResult limited = image("sk-a");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.json().at("error").at("message"), "rate limit reached for requests");
    EXPECT_EQ(chat("sk-a").json().at("error").at("message"), "无效的密钥");
}

TEST_F(ProviderServiceTest, SlowAnswersAndDroppedConnections) {
    // Three seconds against curl's limit of one, so the client gives up first. This request uses
    // up the behaviour, which leaves the queue free for the 300 ms one below.
    provider.behave("sk-a", ProviderBehaviour::slow(3000));
    CurlResult late = sandbox_test::curl(
        provider.base_url() + "/images/generations",
        {"--max-time", "1", "-X", "POST", "-H", "Authorization: Bearer sk-a", "--data-binary", R"({"prompt":"p"})"});
    EXPECT_EQ(late.exit_code, 28) << late.error;  // curl's time-out
    provider.behave("sk-a", ProviderBehaviour::slow(300));
    CurlResult slow = image("sk-a");
    EXPECT_EQ(slow.status, 200);
    // Just a lower bound, as a busy machine may take longer.
    EXPECT_GE(slow.seconds, 0.3);
    provider.behave("sk-a", ProviderBehaviour::drop());
    CurlResult dropped = image("sk-a");
    EXPECT_EQ(dropped.exit_code, 52) << dropped.error;  // empty reply
}

// The requests go out one after another, so the record's order is fixed. The third has no key and
// is refused, but it must still be recorded, with an empty bearer.
TEST_F(ProviderServiceTest, RecordsEveryRequestWithItsBearer) {
    image("sk-a");
    chat("sk-b");
    sandbox_test::post_json(provider.base_url() + "/chat/completions", "{}", "");
    auto seen = provider.received();
    // ASSERT, because the indexing below needs all three entries.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "POST");
    // Recorded without the /v1 of the base URL.
    EXPECT_EQ(seen[0].path, "/images/generations");
    EXPECT_EQ(seen[0].bearer, "sk-a");
    // The header keeps its "Bearer " prefix, while the bearer field holds the bare key.
    EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-a");
    EXPECT_EQ(json::parse(seen[0].body).at("prompt"), "一只红狐狸");
    EXPECT_EQ(seen[1].path, "/chat/completions");
    EXPECT_EQ(seen[1].bearer, "sk-b");
    EXPECT_EQ(seen[2].bearer, "");
}

}  // namespace
}  // namespace sandbox
