// The gateway stand-in over real sockets, with curl as the client: health,
// bearer checks (its own tokens and the account stand-in's), text answers,
// request validation, the job lifecycle, real PNGs checked by libpng-free
// readers (the bytes themselves, pngcheck and Pillow), failing and forgotten
// jobs, canned misbehaviour and the request record.
#include "sandbox/gateway_service.h"
#include "sandbox/account_service.h"

#include "core/json.h"
#include "curl_runner.h"
#include "sandbox/png_image.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <boost/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace sandbox {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using sandbox_test::CurlResult;
using Clock = std::chrono::steady_clock;

constexpr const char* TOKEN = "gw-test-token";

// Decodes padded base64 in one go, 3 bytes for every 4 characters. EVP_DecodeBlock counts the
// padding as zero bytes, so the surplus is cut off afterwards: "AA==" gives n = 3, pad = 2 and one
// byte of output.
std::string base64_decode(std::string_view text) {
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("not base64");
    std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// Reads four bytes, most significant first, as PNG stores its numbers: 00 00 00 0D is 13. The
// caller makes sure that at + 4 lies within b. The step through unsigned char keeps a byte such as
// 0x89 from being sign-extended into the higher bits.
std::uint32_t big_endian32(std::string_view b, std::size_t at) {
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// A file in /tmp for one test, removed with the object.
class TempFile {
public:
    explicit TempFile(std::string_view content) {
        char name[] = "/tmp/sandbox-gw-XXXXXX";
        int fd = ::mkstemp(name);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        ::close(fd);
        path_ = name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before another program is given the path.
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The status stays -1 when the command could not be started or did not exit by itself, so a check
// for 0 fails in those cases too.
struct Output {
    int status = -1;
    std::string out;
};

// Runs a shell command; its exit status and what it wrote to either stream.
Output run(const std::string& command) {
    Output r;
    // popen goes through the shell. A program that is not installed therefore shows up as exit
    // status 127 with the shell's message in out, not as a null pointer.
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    // Appends by count instead of as a C string, so NUL bytes in the output survive; a count of 0
    // means the end of the output.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    int w = ::pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    return r;
}

// A fixed answer in place of the real one. Drop, delay and pass-through keep their defaults; tests
// that want those fill in a Misbehaviour themselves.
Misbehaviour canned(int status, std::string body, std::string content_type = "application/json") {
    Misbehaviour m;
    m.status = status;
    m.body = std::move(body);
    m.content_type = std::move(content_type);
    return m;
}

// googletest builds a new fixture for each test, so jobs, failure settings, misbehaviour and the
// request record start afresh every time. The helpers send real HTTP through curl to the fixture's
// own service and use TOKEN unless given another token.
class GatewayServiceTest : public ::testing::Test {
protected:
    GatewayServiceTest() : service(options()) { service.add_token(TOKEN); }

    static GatewayServiceOptions options() {
        GatewayServiceOptions o;
        o.job_seconds = 0;  // done at the first poll unless a test says otherwise
        // Keeps the pictures small: a 1K square is drawn as 64 × 64 instead of 1024 × 1024.
        o.image_scale = 16;
        return o;
    }
    std::string url(std::string_view path) const { return service.base_url() + std::string(path); }
    CurlResult submit(const json::object& body, const std::string& token = TOKEN) {
        return sandbox_test::post_json(url("/images/generations"), core::to_json(body), token);
    }
    // Uses EXPECT because the ASSERT macros need a function that returns void. After a refused
    // submission the lookup of job_id throws, which ends the test instead of letting it go on with
    // an empty id.
    std::string submit_ok(const json::object& body) {
        CurlResult r = submit(body);
        EXPECT_EQ(r.status, 200) << r.body;
        return std::string(r.json().at("job_id").as_string());
    }
    CurlResult poll(const std::string& id, const std::string& token = TOKEN) {
        return sandbox_test::get(url("/images/jobs/" + id), token);
    }
    CurlResult chat(const json::object& body, const std::string& token = TOKEN) {
        return sandbox_test::post_json(url("/chat/completions"), core::to_json(body), token);
    }
    // A submission in which each field is valid. Tests of bad input change one field of it, so
    // that a refusal can only come from that field.
    static json::object image(std::string_view prompt = "a red fox", std::string_view size = "1K",
                              std::string_view ratio = "1:1", std::string_view tier = "high") {
        return {{"tier", tier}, {"prompt", prompt}, {"size", size}, {"ratio", ratio}, {"images", json::array{}}};
    }

    GatewayService service;
};

TEST_F(GatewayServiceTest, HealthNamesTheUpstream) {
    EXPECT_TRUE(service.base_url().ends_with("/predict/v1")) << service.base_url();
    CurlResult h = sandbox_test::get(url("/health"));  // no token needed
    ASSERT_EQ(h.status, 200);
    // header() gives an optional, so a missing header simply compares unequal here.
    EXPECT_EQ(h.header("content-type"), "application/json");
    // Parsed values are compared, so the order of the keys and the white space in the answer do
    // not matter.
    EXPECT_EQ(h.json(), json::parse(R"({"ok": true, "upstream": "sandbox-engine"})"));

    service.set_health(false, "engine-b");
    EXPECT_EQ(sandbox_test::get(url("/health")).json(), json::parse(R"({"ok": false, "upstream": "engine-b"})"));
}

TEST_F(GatewayServiceTest, PrefixIsAnOption) {
    GatewayServiceOptions o;
    o.prefix = "/gw";
    GatewayService other(o);
    EXPECT_EQ(other.base_url(), "http://127.0.0.1:" + std::to_string(other.port()) + "/gw");
    EXPECT_EQ(sandbox_test::get(other.base_url() + "/health").status, 200);
    // The same path without the prefix must be unknown: the prefix is part of each route, not just
    // of base_url.
    EXPECT_EQ(sandbox_test::get("http://127.0.0.1:" + std::to_string(other.port()) + "/health").status, 404);
}

TEST_F(GatewayServiceTest, TextAndImagePathsWantAKnownBearer) {
    // Polls need a job that exists; otherwise a 404 for an unknown id could hide what the bearer
    // check decided.
    const std::string id = submit_ok(image());
    struct Case {
        std::vector<std::string> auth;  // curl arguments
        int status;
    } cases[] = {
        {{}, 401},                                                      // no header
        {{"-H", "Authorization: Bearer someone-else"}, 401},            // unknown token
        {{"-H", std::string("Authorization: Basic ") + TOKEN}, 401},    // another scheme
        {{"-H", "Authorization: Bearer "}, 401},                        // scheme alone
        {{"-H", std::string("Authorization: bearer  ") + TOKEN}, 200},  // scheme in any case, spaces
    };
    for (const auto& c : cases) {
        // Puts the case's header arguments behind the request's own. The first case adds none, so
        // its requests go out with no Authorization header at all.
        auto with = [&](std::vector<std::string> args) {
            args.insert(args.end(), c.auth.begin(), c.auth.end());
            return args;
        };
        auto post = [&](std::string body) {
            return with({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", std::move(body)});
        };
        // Calls curl directly because post_json and get can only write "Bearer ", one space and
        // the token, while these cases need other schemes, other spacing or no header.
        CurlResult s = sandbox_test::curl(url("/images/generations"), post(core::to_json(image())));
        CurlResult t =
            sandbox_test::curl(url("/chat/completions"), post(R"({"messages": [{"role": "user", "content": "hi"}]})"));
        CurlResult j = sandbox_test::curl(url("/images/jobs/" + id), with({}));
        for (const CurlResult* r : {&s, &t, &j}) {
            EXPECT_EQ(r->status, c.status) << r->body;
            if (c.status == 401) {
                // For a refused bearer, detail is a plain string, unlike the validation errors
                // further down, where it is an object with code and message.
                EXPECT_EQ(r->json(), json::parse(R"({"detail": "会话无效或已过期"})"));
            }
        }
    }
}

TEST_F(GatewayServiceTest, AccountTokensThroughTheValidator) {
    AccountService accounts;
    accounts.add_account({"user@example.com", "pw", {}});
    service.set_token_validator([&accounts](const std::string& t) { return accounts.token_valid(t); });
    std::string token = accounts.issue_token("user@example.com");
    EXPECT_EQ(submit(image(), token).status, 200);
    accounts.expire_tokens();
    // The same token is refused now although nothing changed in the service itself, so the
    // validator has to be asked again for each request and an earlier yes must not be kept.
    EXPECT_EQ(submit(image(), token).status, 401);
    EXPECT_EQ(submit(image()).status, 200);  // added tokens still count
    // The validator must not outlive the account stand-in; asking the latter
    // once more also orders its destruction after the server thread's look-ups.
    service.set_token_validator(nullptr);
    EXPECT_FALSE(accounts.token_valid(token));
}

// The conversation holds an earlier user message and an assistant message as decoys; the answer
// has to be built from the last user message alone. The asked quality shows in three places: the
// quality field, the model name and the opening words.
TEST_F(GatewayServiceTest, ChatAnswersTheLastUserMessageInTheAskedQuality) {
    struct Case {
        const char* quality;  // null: not sent
        const char* expected;
        const char* begins;
    } cases[] = {
        {"fast", "fast", "An image of 一只猫在窗台上, "},
        {"quality", "quality", "A richly detailed image of 一只猫在窗台上, "},
        {nullptr, "fast", "An image of 一只猫在窗台上, "},  // fast unless asked
    };
    for (const auto& c : cases) {
        json::object body{
            {"messages", json::array{json::object{{"role", "system"}, {"content", "You rewrite prompts."}},
                                     json::object{{"role", "user"}, {"content", "first try"}},
                                     json::object{{"role", "assistant"}, {"content", "..."}},
                                     json::object{{"role", "user"}, {"content", "一只猫在窗台上"}}}},
            {"max_tokens", 600},
            {"temperature", 0.3}};
        // A null quality leaves the key out altogether, which is how the default is reached;
        // sending an empty string would test something else.
        if (c.quality) body["quality"] = c.quality;
        CurlResult r = chat(body);
        ASSERT_EQ(r.status, 200) << r.body;
        json::object a = r.json().as_object();
        EXPECT_EQ(a.at("quality"), c.expected);
        EXPECT_EQ(a.at("model").as_string(), std::string("tavrel-text-") + c.expected);
        const json::object& choice = a.at("choices").as_array().at(0).as_object();
        EXPECT_EQ(choice.at("message").at("role"), "assistant");
        std::string content(choice.at("message").at("content").as_string());
        EXPECT_TRUE(content.starts_with(c.begins)) << content;
        EXPECT_TRUE(a.at("usage").at("total_tokens").is_int64());
    }

    // Content given as a list of parts, as multimodal clients send it.
    CurlResult parts = chat({{"messages", json::parse(R"([{"role": "user", "content":
        [{"type": "text", "text": "a lighthouse"}, {"type": "image_url", "image_url": {"url": "data:image/png;base64,AA=="}},
         {"type": "text", "text": "at dusk"}]}])")}});
    ASSERT_EQ(parts.status, 200) << parts.body;
    // The two text parts are joined with one space and the image part between them is passed over:
    // "a lighthouse" and "at dusk" become "a lighthouse at dusk".
    EXPECT_EQ(parts.json().at("choices").at(0).at("message").at("content"),
              "An image of a lighthouse at dusk, clear composition, natural lighting.");
}

// Each body breaks one rule and meets the others, so the code in the answer tells which check
// refused it. The limits probed are max_tokens as a whole number above 0 and a temperature for
// which 2.5 is too high.
TEST_F(GatewayServiceTest, ChatRejectsBadBodies) {
    struct Case {
        std::string body;
        const char* code;
    } cases[] = {
        {"not json", "bad_json"},
        {"[1, 2]", "bad_json"},                                                 // JSON, not an object
        {R"({})", "bad_messages"},                                              // no messages
        {R"({"messages": []})", "bad_messages"},                                // empty list
        {R"({"messages": [{"content": "x"}]})", "bad_messages"},                // no role
        {R"({"messages": [{"role": "user", "content": 5}]})", "bad_messages"},  // content neither text nor list
        {R"({"messages": [{"role": "user", "content": "x"}], "max_tokens": 0})", "bad_max_tokens"},
        {R"({"messages": [{"role": "user", "content": "x"}], "max_tokens": 1.5})", "bad_max_tokens"},
        {R"({"messages": [{"role": "user", "content": "x"}], "temperature": "warm"})", "bad_temperature"},
        {R"({"messages": [{"role": "user", "content": "x"}], "temperature": 2.5})", "bad_temperature"},
        {R"({"messages": [{"role": "user", "content": "x"}], "quality": "best"})", "bad_quality"},
    };
    for (const auto& c : cases) {
        // Sends the text as it stands, since chat() takes a JSON object and could not produce a
        // body that is no JSON or no object.
        CurlResult r = sandbox_test::post_json(url("/chat/completions"), c.body, TOKEN);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.json().at("detail").at("code"), c.code) << c.body;
        EXPECT_TRUE(r.json().at("detail").at("message").is_string());
    }
}

TEST_F(GatewayServiceTest, SubmissionRejectsBadBodies) {
    // Returns a valid submission with one field changed. A null value removes the key, so
    // with("tier", nullptr) sends a body with no tier at all, not one with "tier": null.
    auto with = [](std::string_view key, json::value v) {
        json::object o = image();
        if (v.is_null()) o.erase(key);
        else o[key] = std::move(v);
        return core::to_json(o);
    };
    struct Case {
        std::string body;
        const char* code;
    } cases[] = {
        {"tier=low", "bad_json"},
        {with("tier", "ultra"), "bad_tier"},  // an alias, which only the workbench knows
        {with("tier", nullptr), "bad_tier"},  // missing
        {with("prompt", ""), "empty_prompt"},
        {with("prompt", "   "), "empty_prompt"},  // blank
        {with("prompt", 7), "empty_prompt"},
        {with("size", "5K"), "bad_size"},
        {with("size", nullptr), "bad_size"},
        {with("ratio", "16x9"), "bad_size"},
        {with("ratio", "0:1"), "bad_size"},
        {with("ratio", "-4:3"), "bad_size"},
        {with("images", "data:image/png;base64,AA=="), "bad_image"},  // not a list
        {with("images", json::array{"file:///etc/passwd"}), "bad_image"},
        {with("images", json::array{42}), "bad_image"},
    };
    for (const auto& c : cases) {
        CurlResult r = sandbox_test::post_json(url("/images/generations"), c.body, TOKEN);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.json().at("detail").at("code"), c.code) << c.body;
    }
    // Checked before the valid submissions below, which do create jobs.
    EXPECT_TRUE(service.job_ids().empty());  // none of them made a job

    json::object refs = image();
    // The accepted counterparts of the bad_image cases: a data URL and an https link.
    refs["images"] = json::array{"data:image/png;base64,iVBORw0KGgo=", "https://example.com/a.png"};
    EXPECT_EQ(submit(refs).status, 200);
    json::object no_images = image();
    // The images field may be absent, whereas a missing tier or size is refused above.
    no_images.erase("images");
    EXPECT_EQ(submit(no_images).status, 200);
}

// Follows one job through its states by the clock. With 2 s per job, the immediate poll falls into
// the queued phase, the one at 900 ms between 500 and 2000 ms, and the one at 2100 ms after the
// end.
TEST_F(GatewayServiceTest, JobGoesQueuedRunningDone) {
    service.set_job_seconds(2.0);  // queued for the first 0.5 s
    // Taken before the request, so the job starts a little later than this instant. The 100 ms
    // between the job's length and the last wait have to cover that difference.
    const auto submitted = Clock::now();
    CurlResult s = submit(image("a red fox", "1K", "1:1", "max"));
    ASSERT_EQ(s.status, 200) << s.body;
    std::string id(s.json().at("job_id").as_string());
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(s.json().at("status"), "queued");
    EXPECT_EQ(service.job_ids(), std::vector<std::string>{id});

    EXPECT_EQ(poll(id).json().at("status"), "queued");
    // Waits until a fixed instant rather than for a duration, so the time the curl processes take
    // does not add up and push a poll into the wrong phase.
    std::this_thread::sleep_until(submitted + 900ms);
    json::value running = poll(id).json();
    EXPECT_EQ(running.at("status"), "running");
    EXPECT_EQ(running.at("job_id"), id.c_str());
    // The picture is sent with the done state only; a running job must not carry the field, not
    // even empty.
    EXPECT_FALSE(running.as_object().contains("b64_json"));
    std::this_thread::sleep_until(submitted + 2100ms);
    json::object done = poll(id).json().as_object();
    EXPECT_EQ(done.at("status"), "done");
    EXPECT_EQ(done.at("tier"), "max");
    EXPECT_FALSE(done.at("b64_json").as_string().empty());
    EXPECT_EQ(poll(id).json().at("b64_json"), done.at("b64_json"));  // stays done, same picture

    // An id of the right length that was never handed out, so the 404 comes from the look-up and
    // not from a malformed id.
    EXPECT_EQ(poll("0123456789abcdef0123456789abcdef").status, 404);
}

// Checks the picture at three depths: the size the answer claims, the header bytes of the PNG, and
// whether two independent programs can read the whole file. The longer side is the size in steps
// of 1024 and the ratio gives the other. For 4k at 21:9 that is 4096 × 9 / 21 = 1755.4, rounded to
// 1755; divided by 16 this is 109.7, cut to 109.
TEST_F(GatewayServiceTest, DoneCarriesARealPngOfTheAskedSize) {
    struct Case {
        const char* size;
        const char* ratio;
        std::uint32_t width, height;  // at scale 16
    } cases[] = {
        {"1K", "1:1", 64, 64},     // 1024 × 1024
        {"1K", "16:9", 64, 36},    // 1024 × 576
        {"2K", "3:4", 96, 128},    // 1536 × 2048
        {"4k", "21:9", 256, 109},  // 4096 × 1755, size in lower case
    };
    for (const auto& c : cases) {
        std::string id = submit_ok(image("a red fox", c.size, c.ratio));
        CurlResult r = poll(id);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json().at("width"), c.width);
        EXPECT_EQ(r.json().at("height"), c.height);
        std::string png = base64_decode(r.json().at("b64_json").as_string());
        // The signature takes 8 bytes and the IHDR chunk 25 (length, type, 13 bytes of data,
        // checksum), 33 in all. Stopping here on anything shorter keeps the fixed offsets below
        // inside the string.
        ASSERT_GT(png.size(), 33u);
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));  // signature
        EXPECT_EQ(big_endian32(png, 8), 13u);                              // IHDR length
        EXPECT_EQ(png.substr(12, 4), "IHDR");
        EXPECT_EQ(big_endian32(png, 16), c.width);
        EXPECT_EQ(big_endian32(png, 20), c.height);
        EXPECT_EQ(png[24], 8);  // bit depth
        EXPECT_EQ(png[25], 2);  // colour type RGB

        TempFile file(png);
        // pngcheck walks through the chunks and verifies their checksums, which the byte
        // comparisons above do not touch.
        Output check = run("pngcheck " + file.path());
        EXPECT_EQ(check.status, 0) << check.out;
        // Image.open reads only the header, so im.load() is needed to have the pixel data
        // decompressed. Counting distinct pixel values rules out a picture in one flat colour.
        Output pil =
            run("/usr/bin/python3 -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
                "print(im.size[0], im.size[1], im.mode, len(set(im.getdata())) > 1)' " +
                file.path());
        EXPECT_EQ(pil.status, 0) << pil.out;
        // run() folds stderr into out, so this also fails if Python prints a warning beside the
        // expected line.
        EXPECT_EQ(pil.out, std::to_string(c.width) + " " + std::to_string(c.height) + " RGB True\n");
    }
}

// The two fox pictures come from separate jobs with different ids, so equal bytes show that
// neither the id nor the moment of submission enters the drawing.
TEST_F(GatewayServiceTest, ThePictureFollowsThePrompt) {
    auto picture = [&](std::string_view prompt) {
        return std::string(poll(submit_ok(image(prompt))).json().at("b64_json").as_string());
    };
    std::string fox = picture("a red fox");
    EXPECT_EQ(picture("a red fox"), fox);
    EXPECT_NE(picture("a blue whale"), fox);
    // The drawing itself, without a server: same prompt, same bytes.
    EXPECT_EQ(draw_png("晨雾中的山", {8, 4}), draw_png("晨雾中的山", {8, 4}));
    EXPECT_NE(draw_png("晨雾中的山", {8, 4}), draw_png("夜色中的山", {8, 4}));
}

// Works on the size calculation alone, with no server. The longer side gets the number before K
// times 1024 and the shorter follows from the ratio: 3K at 3:2 is 3072 × 2 / 3 = 2048. Fractions
// go to the nearest pixel, so 1.5:1 gives 682.7 and thus 683. Scaling comes last, with 1 as the
// lower limit: 1000:1 leaves a height of 1, which 16 would turn into 0.
TEST(ImageSize, FromSizeAndRatio) {
    struct Case {
        const char* size;
        const char* ratio;
        int scale;
        std::optional<ImageSize> expected;
    } cases[] = {
        {"1K", "1:1", 1, ImageSize{1024, 1024}},
        {"1K", "4:3", 1, ImageSize{1024, 768}},
        {"1K", "9:16", 1, ImageSize{576, 1024}},
        {"3K", "3:2", 1, ImageSize{3072, 2048}},
        {" 2k ", " 1 : 1 ", 1, ImageSize{2048, 2048}},  // white space and case do not matter
        {"1K", "1.5:1", 1, ImageSize{1024, 683}},       // decimal ratios
        {"1K", "1:1", 16, ImageSize{64, 64}},
        {"1K", "1000:1", 16, ImageSize{64, 1}},   // never less than a pixel
        {"1K", "1:1", 0, ImageSize{1024, 1024}},  // no scale is scale 1
        {"5K", "1:1", 1, std::nullopt},
        {"", "1:1", 1, std::nullopt},
        {"1K", "", 1, std::nullopt},
        {"1K", "1:", 1, std::nullopt},
        {"1K", "1:1:1", 1, std::nullopt},  // "1:1" then junk
        {"1K", "0:1", 1, std::nullopt},
        {"1K", "nan:1", 1, std::nullopt},
        {"1K", "inf:1", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = image_size(c.size, c.ratio, c.scale);
        // Has to be an ASSERT: the comparisons below read c.expected whenever got has a value,
        // which is valid only if both agree on having one.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.size << " " << c.ratio;
        if (got) {
            EXPECT_EQ(got->width, c.expected->width) << c.size << " " << c.ratio;
            EXPECT_EQ(got->height, c.expected->height) << c.size << " " << c.ratio;
        }
    }
}

// The last argument of fail_jobs is how many jobs are to fail: 1 for a single one, -1 for no
// limit, 0 to end it. The order of submission matters, as the failure belongs to the first job
// submitted after the call.
TEST_F(GatewayServiceTest, JobsCanBeToldToFail) {
    service.fail_jobs({"content_blocked", "内容不合规", false}, 1);
    std::string failing = submit_ok(image());
    std::string fine = submit_ok(image());
    EXPECT_EQ(poll(failing).json(),
              json::parse(
                  R"({"job_id": ")" + failing +
                  R"(", "status": "error", "code": "content_blocked", "message": "内容不合规", "retryable": false})"));
    EXPECT_EQ(poll(fine).json().at("status"), "done");  // only the next one

    service.fail_jobs({"engine_busy", "引擎繁忙", true}, -1);
    // A job that is done has no reason to carry retryable, and at() throws on a missing key, so a
    // job that wrongly succeeds fails the test here.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(poll(submit_ok(image())).json().at("retryable"), true);
    service.fail_jobs({}, 0);
    EXPECT_EQ(poll(submit_ok(image())).json().at("status"), "done");
}

TEST_F(GatewayServiceTest, ForgottenJobsAreNotFound) {
    std::string before = submit_ok(image());
    service.forget_jobs();
    CurlResult r = poll(before);
    EXPECT_EQ(r.status, 404);
    // The same kind of poll worked before forget_jobs, so the code tells a forgotten job apart
    // from a wrong path, which could also give 404.
    EXPECT_EQ(r.json().at("detail").at("code"), "job_not_found");
    EXPECT_EQ(poll(submit_ok(image())).status, 200);  // new jobs are known again
}

// Each case sets one canned answer, sends one matching request and expects status, content type
// and body exactly as given. The path may be exact or end in * to cover any job id.
TEST_F(GatewayServiceTest, MisbehaviourReplacesTheAnswer) {
    std::string id = submit_ok(image());
    struct Case {
        std::string path;  // where the misbehaviour is set
        Misbehaviour m;
        int status;
        const char* content_type;
        std::string body;
    } cases[] = {
        {"/images/generations", canned(429, R"({"detail": {"code": "busy", "message": "排队中", "retry_after": 5}})"),
         429, "application/json", R"({"detail": {"code": "busy", "message": "排队中", "retry_after": 5}})"},
        {"/images/generations", canned(200, R"({"status": "queued"})"), 200, "application/json",
         R"({"status": "queued"})"},
        {"/images/jobs/*", canned(503, R"({"detail": "维护中"})"), 503, "application/json", R"({"detail": "维护中"})"},
        {"/images/jobs/" + id, canned(404, R"({"detail": "gone"})"), 404, "application/json", R"({"detail": "gone"})"},
        {"/images/jobs/*", canned(502, "<html><body>Bad Gateway</body></html>", "text/html"), 502, "text/html",
         "<html><body>Bad Gateway</body></html>"},
        {"/chat/completions", canned(400, R"({"error": "bad"})"), 400, "application/json", R"({"error": "bad"})"},
        {"/health", canned(500, ""), 500, "application/json", ""},
    };
    for (auto& c : cases) {
        // The count of 1 is used up by the request that follows. A leftover would answer a later
        // case on the same path or show up in the two checks after the loop.
        service.misbehave(c.path, c.m, 1);
        // An empty message list would earn a 400 from the real handler as well, so for the chat
        // path it is the body comparison that shows where the answer came from.
        CurlResult r = c.path == "/images/generations" ? submit(image())
                       : c.path == "/chat/completions" ? chat({{"messages", json::array{}}})
                       : c.path == "/health"           ? sandbox_test::get(url("/health"))
                                                       : poll(id);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.header("content-type"), c.content_type) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
    EXPECT_EQ(poll(id).status, 200);  // each for one request only
    EXPECT_EQ(submit(image()).status, 200);
}

TEST_F(GatewayServiceTest, MisbehaviourCountsAndAnExactPathBeatsAPattern) {
    std::string a = submit_ok(image()), b = submit_ok(image());
    service.misbehave("/images/jobs/*", canned(503, "{}"), 2);
    // A count of -1 never runs out; only clear_misbehaviour ends it.
    service.misbehave("/images/jobs/" + b, canned(404, "{}"), -1);
    EXPECT_EQ(poll(b).status, 404);  // the exact path wins and leaves the pattern's count alone
    // The pattern's count goes from 2 to 0 over the two polls of a. Had the poll of b used one of
    // them, the second poll of a would already give 200.
    EXPECT_EQ(poll(a).status, 503);
    EXPECT_EQ(poll(a).status, 503);
    EXPECT_EQ(poll(a).status, 200);  // two were asked for
    EXPECT_EQ(poll(b).status, 404);  // until cleared
    service.clear_misbehaviour();
    EXPECT_EQ(poll(b).status, 200);
}

TEST_F(GatewayServiceTest, MisbehaviourDropsOrDelays) {
    std::string id = submit_ok(image());
    Misbehaviour drop;
    drop.drop_connection = true;
    service.misbehave("/images/jobs/*", drop, 1);
    CurlResult dropped = poll(id);
    EXPECT_EQ(dropped.exit_code, 52) << dropped.error;  // empty reply from server
    // curl still runs its write-out after a dropped connection, with 000 as the status, and that
    // is read as 0.
    EXPECT_EQ(dropped.status, 0);

    Misbehaviour late;
    late.delay_ms = 400;
    // Asks for the real handler's answer after the delay, so a job is created as usual and the
    // answer carries its id.
    late.pass_through = true;
    service.misbehave("/images/generations", late, 1);
    CurlResult slow = submit(image());
    EXPECT_EQ(slow.status, 200);  // the real answer, late
    EXPECT_TRUE(slow.json().as_object().contains("job_id"));
    // Only a lower bound, since a busy machine may take any amount longer; the time is curl's own
    // total and includes the 400 ms wait.
    EXPECT_GE(slow.seconds, 0.4);
}

// The three requests run one after another, each curl process ending before the next starts, so
// their order in the record is fixed. Paths are recorded without the prefix, and requests that
// need no token are recorded too.
TEST_F(GatewayServiceTest, ReceivedRecordsEveryRequestBelowThePrefix) {
    std::string id = submit_ok(image("雪山", "1K", "1:1", "low"));
    poll(id);
    sandbox_test::get(url("/health"));
    auto got = service.received();
    // Has to be an ASSERT, as the lines below index the first three entries.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/images/generations");
    EXPECT_EQ(got[0].header("authorization"), std::string("Bearer ") + TOKEN);
    EXPECT_EQ(json::parse(got[0].body), image("雪山", "1K", "1:1", "low"));
    EXPECT_EQ(got[1].method, "GET");
    EXPECT_EQ(got[1].path, "/images/jobs/" + id);
    EXPECT_EQ(got[2].path, "/health");
}

// Eight clients submit and poll at the same time, each its own job. No lock is needed around
// statuses: the vector has its full size before the first thread starts, and each thread writes
// only its own element.
TEST_F(GatewayServiceTest, ManyJobsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<int> statuses(8, 0);
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        // i is captured by value because the loop goes on changing it while the threads run; the
        // rest is captured by reference and outlives them thanks to the joins below.
        threads.emplace_back([&, i] {
            std::string id(submit(image("prompt " + std::to_string(i))).json().at("job_id").as_string());
            statuses[i] = poll(id).status;
        });
    }
    // All threads must have ended before statuses is read and before the test leaves the scope
    // they refer to.
    for (auto& t : threads) t.join();
    for (int s : statuses) EXPECT_EQ(s, 200);
    // As many jobs as submissions: none was lost or overwritten by another that arrived at the
    // same moment.
    EXPECT_EQ(service.job_ids().size(), statuses.size());
}

}  // namespace
}  // namespace sandbox
