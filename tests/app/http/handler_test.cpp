// The HTTP front over real sockets: dispatch, gates, files, cookies, bodies,
// keep-alive and what bad input must never do.
#include "app/http/handler.h"
#include "app/errors/ovrin_auth.h"
#include "app/http/page_cache.h"
#include "core/progress.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <fstream>
#include <regex>
#include <thread>

namespace {

namespace json = boost::json;
using testing_support::http_request;
using testing_support::HttpConnection;
using testing_support::RawResponse;
using testing_support::scaled;
using testing_support::TestService;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Each test gets a fixture object of its own: SetUp makes a TestService, logs in once and puts
// known files under its root. Tests then talk to the service over its port, with the session
// through get_in() or without it through get(), and change files under root() to see how the
// answers follow.
class HttpFront : public ::testing::Test {
protected:
    void SetUp() override {
        svc_ = std::make_unique<TestService>();
        // The login needs the service made on the line before; its id is what get_in() and the
        // cookie cases send.
        sid_ = svc_->login();
        auto out = svc_->root() / "data/outputs";
        std::filesystem::create_directories(out);
        write(out / "a.png", "\x89PNG fake image");
        write(svc_->root() / "data/uploads/b.jpg", "jpeg bytes");
        // This file sits one level above outputs, so it really exists where the `..` targets of
        // StoredFiles point. Without it their 404 would prove nothing.
        write(svc_->root() / "data/history.jsonl", "{}\n");
    }
    static void write(const std::filesystem::path& f, std::string_view text) {
        // Making the parent first lets a test name a directory that does not exist yet; one that
        // is already there is no error.
        std::filesystem::create_directories(f.parent_path());
        // The stream is a temporary, so the file is flushed and closed when the statement ends,
        // before a request can ask for it. Binary mode keeps line ends as given, which the
        // byte-for-byte comparisons need.
        std::ofstream(f, std::ios::binary) << text;
    }
    RawResponse get(const std::string& target, Headers h = {}) { return http_request(port(), "GET", target, h); }
    RawResponse get_in(const std::string& target) { return get(target, {{"Cookie", "tvl_session=" + sid_}}); }
    int port() const { return svc_->port(); }
    std::string host() const { return testing_support::host_for(port()); }

    // Held by pointer because the service is made in SetUp, not when the fixture is constructed.
    std::unique_ptr<TestService> svc_;
    std::string sid_;
};

std::string file_text(const std::filesystem::path& f) {
    return testing_support::read_file(f);
}

TEST_F(HttpFront, RedirectHasOnlyLocationAndLength) {
    for (const char* target : {"/", "/index.html", "/index.html?tab=2"}) {
        // Kept alive or closed after it, the answer carries no header of the layer's own.
        for (const char* connection : {"", "Connection: close\r\n"}) {
            // The request is written by hand so that the test decides whether a Connection header
            // is sent; the empty string leaves it out.
            HttpConnection c(port());
            c.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + connection + "\r\n");
            auto r = c.read_response();
            EXPECT_EQ(r.status_line, "HTTP/1.1 302 Found");
            // The whole list is compared, in order, so one added header fails the test as surely
            // as a missing one.
            EXPECT_EQ(r.header_names(), (std::vector<std::string>{"Server", "Date", "Location", "Content-Length"}))
                << target << " " << connection;
            EXPECT_EQ(r.header("Location"), "/login");
            EXPECT_EQ(r.header("Content-Length"), "0");
            EXPECT_EQ(r.body, "");
        }
    }
}

TEST_F(HttpFront, PagesWithASession) {
    // The query, and even a fragment sent on the wire, must not change which page is found.
    for (const char* target : {"/", "/index.html", "/index.html?x=1#frag"}) {
        auto r = get_in(target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        EXPECT_EQ(r.body, file_text(svc_->root() / "web/index.html"));
    }
}

// One request and its expected answer, sent with or without the session cookie.
struct GateCase {
    const char* method;
    const char* target;
    bool with_session;
    int status;
    const char* body;  // exact JSON, or nullptr to skip
};

TEST_F(HttpFront, DispatchAndGates) {
    const char* NF = R"({"error":"not found"})";
    const char* LR = R"({"error":"login_required","next":"/login"})";
    // The pairs show the order of the checks. GET /nope is 404 without a session, as the path lies
    // outside /api/, while GET /api/nope is 401 first and turns into 404 once the cookie is sent.
    // For POST the gate comes before the lookup on every path, so POST /nope without a session is
    // 401.
    const GateCase cases[] = {
        {"GET", "/nope", false, 404, NF},  // outside /api/: 404 either way
        {"GET", "/nope", true, 404, NF},
        {"GET", "/api/nope", false, 401, LR},  // inside /api/: the gate first
        {"GET", "/api/nope", true, 404, NF},
        {"GET", "/api/job?id=1", false, 401, LR},
        {"GET", "/api/product", false, 200, nullptr},  // open routes need no session
        {"GET", "/api/product?x=1", false, 200, nullptr},
        {"POST", "/api/nope", false, 401, LR},
        {"POST", "/api/nope", true, 404, NF},
        {"POST", "/nope", false, 401, LR},  // POST gates every path
        {"GET", "/login", false, 200, nullptr},
        {"GET", "/login?next=/", false, 200, nullptr},
        {"GET", "/ops", false, 302, nullptr},
        {"GET", "/ops", true, 200, nullptr},
        {"GET", "/login.html", false, 404, NF},  // only the five files are reachable
        {"GET", "/web/app.js", false, 404, NF},
        {"GET", "/%61pp.js", false, 404, NF},  // the path is compared as received
    };
    for (const auto& c : cases) {
        Headers h;
        // Without a session no Cookie header is sent at all; the empty and malformed ones belong
        // to CookieRules.
        if (c.with_session) h.emplace_back("Cookie", "tvl_session=" + sid_);
        auto r = http_request(port(), c.method, c.target, h);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
        }
        if (c.status != 302) {
            EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        }
    }
}

// With ops_mode off, the operations page and its API routes must look like paths that do not
// exist.
TEST(HttpFrontOpsOff, OperationsAnswerNotFound) {
    // The service gets its own product.json here, which is why this test does not use the fixture.
    TestService svc(testing_support::Files{{"config/product.json", R"({"ops_mode": false})"}});
    auto sid = svc.login();
    Headers in{{"Cookie", "tvl_session=" + sid}};
    EXPECT_EQ(http_request(svc.port(), "GET", "/ops", {}).status, 404);  // with or without a session
    EXPECT_EQ(http_request(svc.port(), "GET", "/ops", in).status, 404);
    for (const char* p : {"/api/keys", "/api/keys?x", "/api/servers/list", "/api/relay/status", "/api/reload-keys"}) {
        // The same 401 that an unknown /api/ path gets, so without a session the answer does not
        // tell the two apart.
        EXPECT_EQ(http_request(svc.port(), "GET", p, {}).status, 401) << p;  // the session gate comes first
        auto r = http_request(svc.port(), "GET", p, in);
        EXPECT_EQ(r.status, 404) << p;
        EXPECT_EQ(r.body, R"({"error":"not found"})");
        // POST is tried on the same paths, so that a route kept in the POST table alone would be
        // noticed.
        EXPECT_EQ(http_request(svc.port(), "POST", p, in).status, 404) << p;
    }
}

// Stored files are looked up by the last piece of the path, inside the one directory the target
// names.
TEST_F(HttpFront, StoredFiles) {
    struct Case {
        const char* target;
        int status;
        const char* body;  // nullptr: the not-found answer
        const char* type;
    };
    // Two traces: /files/outputs/sub/dir/a.png is cut to a.png, which exists in outputs, so 200.
    // /files/outputs/../history.jsonl is cut to history.jsonl, which outputs does not hold, so
    // 404, although data/history.jsonl exists. Percent escapes stay as they are, so
    // %2e%2e%2fhistory.jsonl is just an odd file name that is not there.
    const Case cases[] = {
        {"/files/outputs/a.png", 200, "\x89PNG fake image", "image/png"},
        {"/files/uploads/b.jpg", 200, "jpeg bytes", "image/jpeg"},
        {"/files/outputs/sub/dir/a.png", 200, "\x89PNG fake image", "image/png"},       // base name only
        {"/files/outputs/..\\..\\web\\a.png", 200, "\x89PNG fake image", "image/png"},  // backslash too
        {"/files/outputs/../history.jsonl", 404, nullptr, nullptr},                     // never leaves the directory
        {"/files/outputs/..", 404, nullptr, nullptr},
        {"/files/outputs/..\\history.jsonl", 404, nullptr, nullptr},
        {"/files/outputs/%2e%2e%2fhistory.jsonl", 404, nullptr, nullptr},  // not decoded
        {"/files/uploads/..%5c..%5cconfig", 404, nullptr, nullptr},
        {"/files/outputs/../../web/login.html", 404, nullptr, nullptr},
        {"/files/other/a.png", 404, nullptr, nullptr},
        {"/files/outputs", 404, nullptr, nullptr},
        {"/files/outputs/", 404, nullptr, nullptr},
        {"/files/", 404, nullptr, nullptr},
        {"/files/outputs/missing.png", 404, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // No cookie is sent: stored files are answered without a session.
        auto r = get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        // Whatever is stored is never run in the service's origin, found or not.
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.target;
        // The sandbox policy gives a stored page an origin of its own and stops its scripts;
        // nosniff keeps the browser from treating the bytes as another type. Both are checked
        // ahead of the branch, so the 404 answers must carry them too.
        EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox") << c.target;
        // A null body marks a not-found case, whose type and cache columns are null as well and
        // must not be compared.
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.target;
            EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
            EXPECT_EQ(r.header("Cache-Control"), "public, max-age=86400") << c.target;
            EXPECT_FALSE(r.header("Content-Disposition")) << c.target;
        } else {
            EXPECT_EQ(r.body, R"({"error":"not found"})") << c.target;
        }
    }
}

// The counterpart to StoredFiles: a sandbox policy on the service's own pages would stop their
// scripts from running.
TEST_F(HttpFront, ThePagesThemselvesAreNotSandboxed) {
    for (const char* target : {"/login", "/app.js", "/style.css"}) {
        auto r = get(target);
        // The status comes first because a missing header means something only on a page that was
        // really served.
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_FALSE(r.header("Content-Security-Policy")) << target;
    }
}

// The dl parameter asks for an attachment when its value is exactly 1; 0 and true leave the header
// out.
TEST_F(HttpFront, DownloadsAskTheBrowserToSave) {
    auto r = get("/files/outputs/a.png?dl=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=a.png");
    // The complete list in order: a download keeps the cache, nosniff and sandbox headers of a
    // plain stored file and adds Content-Disposition.
    EXPECT_EQ(r.header_names(),
              (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length", "Cache-Control",
                                        "Content-Disposition", "X-Content-Type-Options", "Content-Security-Policy"}));
    // A later dl=0 does not undo dl=1, and on the next line an empty first value does not hide the
    // 1 that follows it.
    EXPECT_EQ(get("/files/outputs/a.png?dl=1&dl=0").header("Content-Disposition"), "attachment; filename=a.png");
    EXPECT_EQ(get("/files/outputs/a.png?dl=&dl=1").header("Content-Disposition"), "attachment; filename=a.png");
    EXPECT_FALSE(get("/files/outputs/a.png?dl=0").header("Content-Disposition"));
    EXPECT_FALSE(get("/files/outputs/a.png?dl=true").header("Content-Disposition"));
    EXPECT_FALSE(get("/files/outputs/a.png?x=1").header("Content-Disposition"));
}

TEST_F(HttpFront, ContentTypesAndCacheRules) {
    struct Case {
        const char* target;
        const char* type;
        const char* cache;
    };
    const Case cases[] = {
        {"/app.js", "application/javascript; charset=utf-8", "no-store"},
        {"/style.css", "text/css; charset=utf-8", "no-store"},
        {"/login", "text/html; charset=utf-8", "no-store"},
        {"/api/product", "application/json; charset=utf-8", "no-store"},
    };
    for (const auto& c : cases) {
        auto r = get(c.target);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
        EXPECT_EQ(r.header("Cache-Control"), c.cache) << c.target;
        // Looking a header up by name gives one value, so a second Cache-Control with another rule
        // would show only in this count.
        EXPECT_EQ(r.count("Cache-Control"), 1) << c.target;
    }
    EXPECT_EQ(get("/app.js").body, file_text(svc_->root() / "web/app.js"));
}

TEST_F(HttpFront, AnEditedPageIsServedFreshWithinAMoment) {
    // The kept page is looked at again once PageCache::RECHECK has passed:
    // each step waits for the new text, and a quiet machine sees it in time.
    auto js = svc_->root() / "web/app.js";
    // This first request gets the page kept, so the steps below test the replacing of a kept page
    // and not a first load.
    EXPECT_EQ(get("/app.js").body, file_text(js));
    // Asks again and again until the wanted answer comes and returns how long that took. For a
    // status other than 200 the text is not compared, so the removed file needs only its 404.
    auto served_within = [&](const std::string& text, int status = 200) {
        const auto from = std::chrono::steady_clock::now();
        const bool seen = testing_support::eventually([&] {
            auto r = get("/app.js");
            return r.status == status && (status != 200 || r.body == text);
        });
        EXPECT_TRUE(seen) << text;
        return std::chrono::steady_clock::now() - from;
    };
    std::chrono::steady_clock::duration slowest{};
    // `one();` and `two();` are both 6 bytes long, so a look at the size alone would miss the
    // second edit; the third text changes the size too.
    for (const char* text : {"one();", "two();", "three(); // longer"}) {  // same size, then another
        write(js, text);
        slowest = std::max(slowest, served_within(text));
    }
    // Removing the file must reach the kept copy as well: the answer becomes 404, and the page
    // returns once the file is written again.
    std::filesystem::remove(js);
    slowest = std::max(slowest, served_within("", 404));
    write(js, "back();");
    slowest = std::max(slowest, served_within("back();"));
    // The slowest of the five changes is held to the limit: one RECHECK spell, in which the old
    // text may still be answered, and 300 ms for polling and the request itself.
    EXPECT_LT(slowest, testing_support::scaled(app::PageCache::RECHECK + std::chrono::milliseconds(300)));
}

// A page large enough for it is kept in a sealed file too, from which the
// front sends it; a small one is written from memory.
TEST(PageCacheTest, LargePagesAreKeptSealed) {
    testing_support::TempDir dir;
    app::PageCache cache;
    // Exactly SEAL_FROM bytes is the smallest size that is sealed; the next line takes one byte
    // less, which must stay in memory only.
    const auto big = cache.get(dir.write("big.js", std::string(app::KeptBody::SEAL_FROM, 'b')));
    const auto small = cache.get(dir.write("small.js", std::string(app::KeptBody::SEAL_FROM - 1, 's')));
    // Fatal on purpose, since both pointers are followed below.
    ASSERT_TRUE(big && small);
#ifndef _WIN32
    // Sealed files are expected everywhere but on Windows, where just the small page's half of the
    // test is checked.
    ASSERT_NE(big->sealed, nullptr);
    EXPECT_EQ(big->sealed->size(), big->bytes.size());
#endif
    EXPECT_EQ(small->sealed, nullptr);
}

TEST_F(HttpFront, AKeptPageIsNotLookedAtForEveryRequest) {
    // Between two looks the kept bytes answer, even for a file replaced meanwhile.
    auto js = svc_->root() / "web/app.js";
    write(js, "kept();");
    std::chrono::steady_clock::time_point looked;  // at the latest when the kept text was last compared
    ASSERT_TRUE(testing_support::eventually([&] {
        // Taken before the request on each try, so the cache's look at the new file cannot be
        // earlier than this. The time since `looked` is then at least the true age of the kept
        // page.
        looked = std::chrono::steady_clock::now();
        return get("/app.js").body == "kept();";
    }));
    write(js, "newer();");
    const std::string body = get("/app.js").body;
    // The clock is read after the answer. If less than RECHECK has passed even by then, the page
    // was still too fresh for another look and the old text must come back. On a slow machine more
    // may have passed and either text is right, so nothing is compared.
    if (std::chrono::steady_clock::now() - looked < app::PageCache::RECHECK) EXPECT_EQ(body, "kept();");
}

TEST_F(HttpFront, EveryAnswerCarriesServerAndDate) {
    static const std::regex date(
        R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT)");
    // One target for each kind of answer: a redirect, a refusal at the gate, a page, an empty 204
    // and a stored file.
    for (const char* target : {"/", "/api/nope", "/app.js", "/favicon.ico", "/files/outputs/a.png"}) {
        auto r = get(target);
        EXPECT_TRUE(r.header("Server").value_or("").starts_with("Tavrel-Predict/1.0")) << target;
        // A missing Date becomes an empty string, which the pattern refuses, so the test fails
        // with a message instead of throwing.
        EXPECT_TRUE(std::regex_match(r.header("Date").value_or(""), date)) << r.header("Date").value_or("");
        EXPECT_EQ(r.header_names()[0], "Server");
        EXPECT_EQ(r.header_names()[1], "Date");
    }
}

TEST_F(HttpFront, Favicon) {
    auto r = get("/favicon.ico");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.header("Content-Length"), "0");
    EXPECT_EQ(r.header("Content-Type"), "image/x-icon");
    EXPECT_EQ(r.body, "");
}

// The status of GET / tells whether the session was found: 200 is the page, 302 the way to the
// login.
TEST_F(HttpFront, CookieRules) {
    struct Case {
        std::string cookie;
        int status;  // of GET /
        const char* why;
    };
    // Two cases together settle which duplicate counts: the live id before `stale` gives 200,
    // after it 302. One alone could not tell `first wins` from `any match wins`.
    const Case cases[] = {
        {"tvl_session=" + sid_, 200, "the cookie alone"},
        {"tvl_session=" + sid_ + "; tvl_session=stale", 200, "two of the same name: the first counts"},
        {"tvl_session=stale; tvl_session=" + sid_, 302, "two of the same name: the first counts"},
        {"theme=dark;   tvl_session=" + sid_ + " ;x=1", 200, "white space around pieces is stripped"},
        {"tvl_session=\"" + sid_ + "\"", 302, "values are not unquoted"},
        {"TVL_SESSION=" + sid_, 302, "names match exactly"},
        {"xtvl_session=" + sid_, 302, "names match exactly"},
        {"tvl_session", 302, "a piece without a value"},
        {"", 302, "an empty header"},
    };
    for (const auto& c : cases) EXPECT_EQ(get("/", {{"Cookie", c.cookie}}).status, c.status) << c.why;
}

TEST_F(HttpFront, KeepAliveServesRequestsInTurnOnOneConnection) {
    HttpConnection c(port());
    const std::string cookie = "Cookie: tvl_session=" + sid_ + "\r\n";
    // Three requests written at once, the next one after the answers.
    c.send("GET /app.js HTTP/1.1\r\nHost: " + host() +
           "\r\n\r\n"
           "POST /api/tvl/logout HTTP/1.1\r\nHost: " +
           host() +
           "\r\nContent-Length: 9\r\n"
           "\r\n{\"a\": 1}\n"
           "GET /api/product HTTP/1.1\r\nHost: " +
           host() + "\r\n\r\n");
    // The answers must come in the order of the requests. The POST announces 9 bytes, the 8 of
    // {"a": 1} and a newline, and exactly these must be taken off the connection, or the GET
    // behind them would be read from the wrong byte.
    auto a = c.read_response();
    auto b = c.read_response();
    auto d = c.read_response();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, file_text(svc_->root() / "web/app.js"));
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(json::parse(d.body).at("name"), "Lumaro");
    // Sent after the three answers were read, to show that the connection goes on waiting for
    // more.
    c.send("GET /favicon.ico HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 204);
    // HTTP/1.1 keeps a connection open by default, so these answers need no Connection header.
    for (const auto& r : {a, b, d}) EXPECT_FALSE(r.header("Connection"));
    c.send("GET /login HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 200);
    // The close must follow the answer, not replace it: the 200 was read first.
    EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(HttpFront, Http10ClosesUnlessAskedToKeepAlive) {
    HttpConnection c(port());
    c.send("GET /favicon.ico HTTP/1.0\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 204);
    // HTTP/1.0 has the opposite default to 1.1: without a word about keep-alive, the connection
    // ends after one answer.
    EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(HttpFront, ContentLengthCountsBytesOfChineseText) {
    auto r = get("/api/product");
    // Fatal, because the byte count below proves something only if the body holds characters of
    // more than one byte.
    ASSERT_NE(r.body.find("速度最快"), std::string::npos);  // as UTF-8, not \u escapes
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    std::size_t chars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each character counts
    // once: 速 is E9 80 9F, three bytes but one character. A Content-Length counted in characters
    // would therefore be too small.
    for (unsigned char ch : r.body) chars += (ch & 0xC0) != 0x80;
    EXPECT_LT(chars, r.body.size());
}

// A whole raw request, so that lengths which a client library would refuse to send can be tested
// too.
struct BodyCase {
    std::string raw;  // everything after the request line's headers start
    int status;
    const char* error_prefix;  // of the 400 message, or nullptr
    const char* why;
};

TEST_F(HttpFront, BodiesOfARouteAreParsedBeforeItRuns) {
    // A route that takes any body and answers 200 without a session.
    const std::string P = "POST /api/tvl/logout HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n";
    const BodyCase cases[] = {
        {P + "Content-Length: 4\r\n\r\n{bad", 400, "请求体解析失败：第 1 行第 2 列", "broken JSON"},
        {P + "Content-Length: 3\r\n\r\n\xff\xfe{", 400, "请求体解析失败：", "bytes that are not UTF-8"},
        {P + "Content-Length: 2\r\n\r\n\xc0\xaf", 400, "请求体解析失败：", "overlong UTF-8"},
        {P + "Content-Length: abc\r\n\r\n{}", 400, "请求体解析失败：", "a length that is not a number"},
        {P + "Content-Length: 0\r\n\r\n", 200, nullptr, "an empty body is an empty object"},
        {P + "\r\n", 200, nullptr, "no length is an empty body"},
        {P + "Content-Length: 2\r\n\r\n[]", 200, nullptr, "any JSON value parses"},
        {P + "Content-Length: 3\r\n\r\n 1 ", 200, nullptr, "a bare number parses"},
        {P + "Transfer-Encoding: chunked\r\n\r\n4\r\n{bad\r\n0\r\n\r\n", 200, nullptr, "a chunked body reads as empty"},
        {P + "Content-Length: 3\r\n\r\nnul", 400, "请求体解析失败：", "cut-short literal"},
        {P + "Content-Length: -5\r\n\r\n", 200, nullptr, "a length below 0 is an empty body"},
        {P + "Content-Length:  +2 \r\n\r\n{}", 200, nullptr, "a sign and white space around the digits"},
        {P + "Content-Length: 1_0\r\n\r\n{\"a\": 123}", 200, nullptr, "an underscore between digits"},
        {P + "Content-Length: 1__0\r\n\r\n{}", 400, "请求体解析失败：Content-Length 不是整数", "two underscores"},
        {P + "Content-Length: 2.0\r\n\r\n{}", 400, "请求体解析失败：Content-Length 不是整数", "a fraction"},
    };
    for (const auto& c : cases) {
        HttpConnection conn(port());
        conn.send(c.raw);
        auto r = conn.read_response();
        EXPECT_EQ(r.status, c.status) << c.why;
        if (c.error_prefix) {
            auto body = json::parse(r.body);
            std::string msg(body.at("error").as_string());
            // Compared by prefix, because the parser's own detail may follow it.
            EXPECT_TRUE(msg.starts_with(c.error_prefix)) << c.why << ": " << msg;
        }
    }
}

TEST_F(HttpFront, ABodyShorterThanItsLengthIsReadUntilTheStreamEnds) {
    HttpConnection c(port());
    c.send("POST /api/tvl/logout HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 100\r\n\r\n{\"a\":");
    // Closes the sending half alone: the service sees the stream end after 5 of the 100 bytes, and
    // the answer can still be read.
    c.shutdown_write();
    auto r = c.read_response();
    // The 5 bytes that came are parsed as they are; {"a": is incomplete, so the answer is the
    // ordinary parse error and not a wait for the other 95.
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("请求体解析失败"), std::string::npos);
}

TEST_F(HttpFront, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
    HttpConnection c(port());
    // 2 MiB of x and 10 bytes of JSON around them, 2097162 in all.
    std::string body = "{\"big\":\"" + std::string(2 * 1024 * 1024, 'x') + "\"}";
    c.send("POST /api/upload HTTP/1.1\r\nHost: " + host() + "\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nCookie: tvl_session=" + sid_ + "\r\n\r\n");
    // Interim answers are not skipped in this read, so the 100 itself is returned. The body is
    // held back until then: a service that waited for it first would let this read run out of
    // time.
    auto interim = c.read_response(scaled(std::chrono::seconds(5)), /*skip_interim=*/false);
    EXPECT_EQ(interim.status_line, "HTTP/1.1 100 Continue");
    c.send(body);
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);  // the body was read whole: 2 MB is within an upload's limit
    // The object has no files in it, so a body that was read and parsed gives an empty list.
    EXPECT_EQ(r.body, R"({"files":[]})");
}

TEST_F(HttpFront, OtherMethodsAre501) {
    // The refusal covers HTTP's own methods and a foreign one such as BREW alike; only GET and
    // POST are served.
    for (const char* m : {"PUT", "DELETE", "HEAD", "OPTIONS", "PATCH", "BREW"}) {
        HttpConnection c(port());
        c.send(std::string(m) + " / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
        auto r = c.read_response();
        EXPECT_EQ(r.status, 501) << m;
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    }
}

TEST_F(HttpFront, AnAnnouncedLengthTakesNoMemoryUntilItsBytesArrive) {
    // Nearly the whole cap announced, one byte sent: the service answers what
    // arrived (a GET at once, a POST once the peer stops) and goes on serving.
    for (const char* method : {"POST /api/tvl/login", "GET /api/product"}) {
        HttpConnection c(port());
        c.send(std::string(method) + " HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 1000000\r\n\r\n{");
        c.shutdown_write();
        auto r = c.read_response();
        // A GET does not need its body, so it is answered with 200. For the POST the single { is
        // parsed once the stream ends, and fails with 400.
        EXPECT_EQ(r.status, std::string(method).starts_with("GET") ? 200 : 400) << method;
        // The announced bytes can no longer arrive, so nothing further could be read as a request
        // on this connection.
        EXPECT_TRUE(c.closed_by_peer()) << method;
        EXPECT_EQ(get("/favicon.ico").status, 204) << "still serving after " << method;
    }
}

TEST_F(HttpFront, MalformedRequestsNeverTakeTheServiceDown) {
    // Each case breaks another part of a request: the request line, the version, a header line,
    // two lengths that disagree, a head of over 70 KiB, bytes of another protocol. The last string
    // is built with its length, since the zero byte inside would otherwise end it.
    const std::string cases[] = {
        "GARBAGE\r\n\r\n",
        "GET\r\n\r\n",
        "GET / HTTP/9.9\r\n\r\n",
        "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
        "GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
        "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",  // a TLS hello on the plain port
        std::string("GET /\0 HTTP/1.1\r\n\r\n", 20),
    };
    for (const auto& raw : cases) {
        HttpConnection c(port());
        c.send(raw);
        // Ending the stream keeps the service from waiting for the rest of a head that will not
        // come.
        c.shutdown_write();
        try {
            auto r = c.read_response();
            EXPECT_GE(r.status, 400) << raw.substr(0, 30);
        } catch (const std::runtime_error&) {
            // closing without an answer is fine too
        }
        // What every case must satisfy, answered or not: a new connection is still served.
        EXPECT_EQ(get("/favicon.ico").status, 204) << "still serving after " << raw.substr(0, 30);
    }
    // The oversized head once more, with the sending side left open and an exact answer required:
    // here a silent close or another error status would fail.
    HttpConnection big(port());
    big.send("GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
    EXPECT_EQ(big.read_response().status, 431);
}

TEST_F(HttpFront, APeerThatVanishesMidAnswerIsIgnored) {
    // 8 MiB, meant to be more than the socket buffers take in, so that the service is still
    // writing when the peer goes away.
    write(svc_->root() / "data/outputs/big.png", std::string(8 * 1024 * 1024, 'p'));
    for (int i = 0; i < 5; ++i) {
        HttpConnection c(port());
        c.send("GET /files/outputs/big.png HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
        // closed at once, unread
    }
    // The same file must still come whole, all 8388608 bytes, after five broken transfers.
    EXPECT_EQ(get("/files/outputs/big.png").body.size(), 8u * 1024 * 1024);
}

// One connection stops after 1 of 1000 body bytes, the other in the middle of a header name. Both
// stay open while the three requests are answered, so a waiting read must not block the serving of
// others.
TEST_F(HttpFront, AStalledConnectionDoesNotHoldOthersUp) {
    HttpConnection stalled(port());
    stalled.send("POST /api/nope HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 1000\r\n\r\n{");
    HttpConnection half(port());
    half.send("GET / HTTP/1.1\r\nHo");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/favicon.ico").status, 204);
}

TEST_F(HttpFront, MissingPagesAnswerNotFound) {
    std::filesystem::remove(svc_->root() / "web/index.html");
    std::filesystem::remove(svc_->root() / "web/style.css");
    // The path exists again but as a directory, so a check for mere existence would not be enough
    // to answer 404.
    std::filesystem::create_directory(svc_->root() / "web/style.css");  // not a regular file
    // Asked with the session, as without one / would redirect to the login before the file is
    // looked for.
    EXPECT_EQ(get_in("/").body, R"({"error":"not found"})");
    EXPECT_EQ(get("/style.css").status, 404);
}

TEST(HttpFrontTimeouts, AHeadMustArriveWithinItsOwnDeadline) {
    testing_support::TempDir root;
    testing_support::prepare_root(root, {});
    auto service = testing_support::load_service(root);
    // Port 0 lets the system choose a free port, which server.port() then tells. The quiet spell
    // of 5 s is set well above the head's 1 s, so a close within the limit below must come from
    // the deadline.
    app::Server server(app::front_of(*service), 0, /*io_timeout_s=*/5, /*head_deadline_s=*/1);
    std::thread serving([&] { server.serve_forever(); });

    // One byte every 200 ms never lets the quiet spell pass; the deadline ends it.
    HttpConnection slow(server.port());
    // The 60 filler bytes alone take 12 s at 200 ms each, so the head cannot be complete before
    // the deadline.
    const std::string head = "GET /favicon.ico HTTP/1.1\r\nHost: " + testing_support::host_for(server.port()) +
                             "\r\nX-Slow: " + std::string(60, 'a') + "\r\n\r\n";
    const auto started = std::chrono::steady_clock::now();
    std::optional<testing_support::RawResponse> answer;
    for (char ch : head) {
        // The close can show in two ways: the next send fails, or the wait after a byte sees it.
        try {
            slow.send(std::string(1, ch));
        } catch (const std::runtime_error&) {
            break;  // the service has closed the connection
        }
        // Also the pause between two bytes: it waits up to 200 ms for a close and goes on if none
        // comes.
        if (slow.closed_by_peer(std::chrono::milliseconds(200))) break;
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // The head's deadline of 1 s, and time for the close to be seen.
    EXPECT_LT(took, std::chrono::seconds(1) + scaled(std::chrono::seconds(3))) << "the trickling head was not cut off";
    // An idle keep-alive connection still waits its whole quiet spell for a
    // first byte (a wait for what does not happen: not scaled).
    HttpConnection idle(server.port());
    // 1.5 s is past the head's 1 s but within the quiet spell of 5 s, so the connection must still
    // be open: the deadline does not run while no byte of a request has come.
    EXPECT_FALSE(idle.closed_by_peer(std::chrono::milliseconds(1500)));
    // The shutdown makes serve_forever() return, and without it the join would wait for ever. The
    // join is needed too, since destroying a thread that is still joinable ends the program.
    server.shutdown();
    serving.join();
}

TEST(HttpFrontTimeouts, NoPeerHoldsAConnectionThreadForever) {
    testing_support::TempDir root;
    testing_support::prepare_root(root, {});
    auto service = testing_support::load_service(root);
    // A quiet spell of 1 s, so that the three silent peers below are dropped within the test's
    // time.
    app::Server server(app::front_of(*service), 0, /*io_timeout_s=*/1);
    std::thread serving([&] { server.serve_forever(); });

    // All three are opened before the first wait, so their quiet spells run side by side.
    HttpConnection idle(server.port());       // says nothing at all
    HttpConnection half_head(server.port());  // stops inside the header
    half_head.send("GET / HTTP/1.1\r\nHo");
    HttpConnection half_body(server.port());  // stops inside the body
    half_body.send("POST /api/tvl/logout HTTP/1.1\r\nHost: " + testing_support::host_for(server.port()) +
                   "\r\nContent-Length: 1000\r\n\r\n{");
    EXPECT_TRUE(idle.closed_by_peer(scaled(std::chrono::seconds(5))));
    EXPECT_TRUE(half_head.closed_by_peer(scaled(std::chrono::seconds(5))));
    // What arrived is parsed as if the stream had ended there.
    auto r = half_body.read_response(scaled(std::chrono::seconds(5)));
    // The lone { that arrived is not complete JSON. A peer stopping inside the body thus still
    // gets an answer, while the other two are just closed.
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(half_body.closed_by_peer(scaled(std::chrono::seconds(5))));

    server.shutdown();
    serving.join();
}

// The POST failure guard, with routes that fail on purpose.
TEST(HandlerGuard, FailuresBecomeAnswers) {
    testing_support::TempDir root;
    testing_support::prepare_root(root, {});
    auto service = testing_support::load_service(root);
    // Made straight in the session store, so that the route in post_session can be reached through
    // the gate.
    auto sid = service->sessions.new_session("t", json::object{});
    app::RouteTables t;
    t.post_open["/auth"] = [](app::Handler&) -> app::HttpResponse { throw app::OvrinAuth("登录已过期，请重新登录"); };
    t.post_open["/boom"] = [](app::Handler&) -> app::HttpResponse { throw std::runtime_error("磁盘已满"); };
    t.post_open["/user"] = [](app::Handler&) -> app::HttpResponse { throw app::UserError("图片太多", 422); };
    t.post_open["/channel"] = [](app::Handler&) -> app::HttpResponse {
        // Thrown without a status of its own; the case below expects 500 for it, and a trace,
        // unlike the 422 above.
        throw app::UserError("无法连接 Tavrel 生成通道，请检查网络后重试");
    };
    t.post_session["/needs-object"] = [](app::Handler& h) {
        // Both as_object() and at() throw when the body is not an object or has no x, so the route
        // needs no checks: the guard turns the throw into an answer.
        return h.send(200, json::object{{"got", h.body().as_object().at("x")}});
    };
    t.get_open["/get-boom"] = [](app::Handler&) -> app::HttpResponse { throw std::runtime_error("get failed"); };

    // The tables are moved into the front, so every route has to be added before this line.
    app::Front front({.sessions = service->sessions, .web_dir = service->paths.web_dir, .routes = std::move(t)});
    // Builds by hand the request that the socket layer would otherwise deliver, with the length in
    // the header and in content_length alike.
    auto post = [&](const char* path, std::string body) {
        app::HttpRequest r;
        r.method = "POST";
        r.target = path;
        r.headers = {{"Content-Length", std::to_string(body.size())}, {"Cookie", "tvl_session=" + sid}};
        r.content_length = body.size();
        // Moved last, because both lengths above are taken from the string while it is still full.
        r.body = std::move(body);
        return app::Handler(front, r).handle();
    };
    struct Case {
        const char* path;
        int status;
        const char* body;
        bool traced;  // the failure is written to standard error with its trace
    };
    const Case cases[] = {
        {"/auth", 401, R"({"error":"登录已过期，请重新登录"})", false},  // OvrinAuth
        {"/boom", 500, R"({"error":"磁盘已满"})", true},                 // any other failure
        {"/user", 422, R"({"error":"图片太多"})", false},                // a user error's own status
        {"/channel", 500, R"({"error":"无法连接 Tavrel 生成通道，请检查网络后重试"})",
         true},  // a user error of the server
    };
    for (const auto& c : cases) {
        // Captured anew for each case, so that one route's trace cannot be counted for the next.
        testing::internal::CaptureStderr();
        auto a = post(c.path, "");
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(a.status, c.status) << c.path;
        EXPECT_EQ(a.body, c.body) << c.path;
        // Checked both ways: a trace must be there for failures of the server and must be missing
        // where the caller is told what to change.
        EXPECT_EQ(log.find("Traceback (POST " + std::string(c.path) + ")") != std::string::npos, c.traced)
            << c.path << ": " << log;
    }
    EXPECT_EQ(post("/needs-object", R"({"x":7})").body, R"({"got":7})");
    // [1] is valid JSON and passes the parsing; as_object() in the route is what throws, hence 500
    // and not 400.
    EXPECT_EQ(post("/needs-object", "[1]").status, 500);  // a body that is not an object

    app::HttpRequest g;
    g.method = "GET";
    g.target = "/get-boom";
    // For a GET the exception leaves handle(), so whoever calls it has to deal with the failure.
    EXPECT_THROW(app::Handler(front, g).handle(), std::runtime_error);  // no guard on GET
}

}  // namespace
