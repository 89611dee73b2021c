// The stand-ins' HTTP server: dispatch, what a handler is given, the framing
// of answers, keep-alive, large bodies, canned drops and delays, and a stop
// that leaves no thread behind. Over real sockets with curl and raw bytes.
#include "sandbox/stub_server.h"

#include "curl_runner.h"
#include "raw_connection.h"
#include "sandbox/canned_answers.h"
#include "support/process_memory.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace sandbox {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using sandbox_test::curl;
using sandbox_test::RawConnection;
using Clock = std::chrono::steady_clock;

StubReply tag(std::string name) {
    return StubReply::text(200, std::move(name), "text/plain");
}

StubRequest request(std::string method, std::string path) {
    StubRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    return r;
}

TEST(StubRoutes, DispatchByMethodAndPath) {
    StubRoutes routes;
    routes.on("GET", "/a", [](const StubRequest&) { return tag("get a"); })
        .on("POST", "/a", [](const StubRequest&) { return tag("post a"); })
        .on("GET", "/files/*", [](const StubRequest&) { return tag("files"); })
        .on("GET", "/files/exact", [](const StubRequest&) { return tag("exact"); });
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/a", 200, "get a"},
        {"POST", "/a", 200, "post a"},                               // same path, other method, other route
        {"PUT", "/a", 405, R"({"detail":"Method Not Allowed"})"},    // known path, no such method
        {"PURGE", "/a", 405, R"({"detail":"Method Not Allowed"})"},  // a method Beast does not know
        {"GET", "/a/", 404, R"({"detail":"Not Found"})"},            // exact routes take no trailing slash
        {"GET", "/files/x.png", 200, "files"},
        {"GET", "/files/", 200, "files"},                     // the prefix itself
        {"GET", "/files", 404, R"({"detail":"Not Found"})"},  // shorter than the prefix
        {"GET", "/files/exact", 200, "files"},                // the first matching route wins
        {"POST", "/files/x", 405, R"({"detail":"Method Not Allowed"})"},
        {"GET", "/", 404, R"({"detail":"Not Found"})"},
    };
    for (const auto& c : cases) {
        StubReply r = routes.dispatch(request(c.method, c.path));
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    }
}

TEST(StubRoutes, FilterAnswersInsteadOrWrapsTheRoutes) {
    StubRoutes routes;
    routes.on("GET", "/real", [](const StubRequest&) { return tag("real"); })
        .not_found([](const StubRequest&) { return StubReply::text(404, "nothing", "text/plain"); })
        .filter([](const StubRequest& r, const StubHandler& next) {
            if (r.path == "/canned") return tag("canned");
            StubReply reply = next(r);
            reply.headers.emplace_back("X-Seen", "1");
            return reply;
        });
    EXPECT_EQ(routes.dispatch(request("GET", "/canned")).body, "canned");
    StubReply real = routes.dispatch(request("GET", "/real"));
    EXPECT_EQ(real.body, "real");
    ASSERT_EQ(real.headers.size(), 2u);
    EXPECT_EQ(real.headers[1].first, "X-Seen");
    StubReply missing = routes.dispatch(request("GET", "/nope"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "nothing");
}

TEST(StubRequest, QueryParameters) {
    StubRequest r;
    r.query = "a=1&b=x%20y&c=a+b&flag&empty=&d=%E4%B8%AD";
    struct Case {
        const char* name;
        std::optional<std::string> value;
    } cases[] = {
        {"a", "1"},
        {"b", "x y"},  // percent-decoded
        {"c", "a b"},  // "+" is a space in a query
        {"flag", ""},  // present without a value
        {"empty", ""},
        {"d", "\xE4\xB8\xAD"},  // UTF-8 after decoding
        {"missing", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(r.query_param(c.name), c.value) << c.name;
}

// A server whose /echo route answers with everything its handler was given.
class StubServerTest : public ::testing::Test {
protected:
    static StubRoutes echo_routes(std::atomic<int>* calls = nullptr) {
        StubRoutes routes;
        routes.on("POST", "/echo", [calls](const StubRequest& r) {
            if (calls) ++*calls;
            json::array headers;
            for (const auto& [k, v] : r.headers) headers.push_back(json::array{json::string(k), json::string(v)});
            return StubReply::json(200, {{"method", r.method},
                                         {"path", r.path},
                                         {"query", r.query},
                                         {"b", r.query_param("b").value_or("-")},
                                         {"headers", headers},
                                         {"body_size", r.body.size()},
                                         {"body", r.body.size() < 100 ? r.body : std::string()}});
        });
        routes.on("GET", "/echo", [calls](const StubRequest& r) {
            if (calls) ++*calls;
            return tag("echo " + r.path);
        });
        routes.on("GET", "/empty", [](const StubRequest&) { return StubReply{}; });
        routes.on("GET", "/throw", [](const StubRequest&) -> StubReply { throw std::runtime_error("boom"); });
        routes.on("GET", "/drop", [](const StubRequest&) { return StubReply::drop(); });
        routes.on("GET", "/slow", [](const StubRequest& r) {
            StubReply reply = tag("slow");
            reply.delay_ms = std::stoi(r.query_param("ms").value_or("300"));
            return reply;
        });
        routes.on("GET", "/faulty", [](const StubRequest& r) {
            // The body "0123456789", cut, trickled or followed by filler as the query asks.
            StubReply reply = tag("0123456789");
            if (auto cut = r.query_param("cut")) reply.cut_after_body_bytes = std::stoul(*cut);
            reply.filler_bytes = std::stoul(r.query_param("filler").value_or("0"));
            reply.trickle_bytes = std::stoi(r.query_param("bytes").value_or("0"));
            reply.trickle_every_ms = std::stoi(r.query_param("ms").value_or("0"));
            return reply;
        });
        routes.on("GET", "/bye", [](const StubRequest&) {
            StubReply reply = tag("bye");
            reply.headers.emplace_back("Connection", "close");
            return reply;
        });
        return routes;
    }
    std::string url(const StubServer& s, std::string_view target) { return s.origin() + std::string(target); }
};

TEST_F(StubServerTest, HandlerIsGivenTheWholeRequest) {
    StubServer server(echo_routes());
    auto r = curl(url(server, "/echo?a=1&b=x%20y"),
                  {"-H", "X-Test: one", "-H", "Content-Type: text/plain", "--data-binary", "hello body"});
    ASSERT_EQ(r.exit_code, 0) << r.error;
    ASSERT_EQ(r.status, 200);
    json::object got = r.json().as_object();
    EXPECT_EQ(got["method"], "POST");
    EXPECT_EQ(got["path"], "/echo");
    EXPECT_EQ(got["query"], "a=1&b=x%20y");
    EXPECT_EQ(got["b"], "x y");
    EXPECT_EQ(got["body"], "hello body");
    bool saw = false;
    for (const auto& h : got["headers"].as_array())
        saw |= h.as_array()[0] == "X-Test" && h.as_array()[1] == "one";  // name as sent
    EXPECT_TRUE(saw) << json::serialize(got["headers"]);
    EXPECT_EQ(r.header("content-type"), "application/json");
}

TEST_F(StubServerTest, EveryAnswerCarriesLengthDateAndServer) {
    StubServer server(echo_routes());
    for (const char* target : {"/empty", "/echo", "/missing", "/throw"}) {
        RawConnection c(server.port());
        c.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::string answer = c.read_until_closed();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << target << ": " << answer;
        EXPECT_NE(answer.find("\r\nContent-Length: "), std::string::npos) << target << ": " << answer;
        EXPECT_NE(answer.find("\r\nDate: "), std::string::npos) << target;
        EXPECT_NE(answer.find(" GMT\r\n"), std::string::npos) << target;
        EXPECT_NE(answer.find("\r\nServer: "), std::string::npos) << target;
    }
    RawConnection c(server.port());
    c.send("GET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string empty = c.read_until_closed();
    EXPECT_NE(empty.find("\r\nContent-Length: 0\r\n"), std::string::npos) << empty;
}

TEST_F(StubServerTest, KeepAliveServesPipelinedRequestsOnOneConnection) {
    std::atomic<int> calls = 0;
    StubServer server(echo_routes(&calls));
    RawConnection c(server.port());
    c.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string two = c.read_answers(2);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(two.find("Connection: close"), std::string::npos) << two;
    EXPECT_FALSE(c.closed_by_peer(200ms));  // still open for more
    c.send("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string last = c.read_answers(1);
    EXPECT_NE(last.find("Connection: close"), std::string::npos) << last;
    EXPECT_TRUE(c.closed_by_peer(2s));
    EXPECT_EQ(calls, 3);
}

TEST_F(StubServerTest, ReplyCanCloseTheConnection) {
    StubServer server(echo_routes());
    RawConnection c(server.port());
    c.send("GET /bye HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string answer = c.read_answers(1);
    EXPECT_NE(answer.find("\r\n\r\nbye"), std::string::npos) << answer;
    EXPECT_TRUE(c.closed_by_peer(2s));
}

TEST_F(StubServerTest, LargeBodyWithExpectContinueIsReadWhole) {
    StubServer server(echo_routes());
    auto file = std::filesystem::temp_directory_path() / ("sandbox-body-" + std::to_string(::getpid()));
    const std::size_t size = 3 * 1024 * 1024 + 7;  // past Beast's 1 MiB default and curl's Expect threshold
    {
        std::ofstream out(file, std::ios::binary);
        out << std::string(size, 'x');
    }
    auto r = curl(url(server, "/echo"), {"-v", "--data-binary", "@" + file.string(), "-H", "Content-Type: text/plain"});
    std::filesystem::remove(file);
    ASSERT_EQ(r.exit_code, 0) << r.error;
    ASSERT_EQ(r.status, 200);
    json::value got = r.json();
    EXPECT_EQ(got.at("body_size").to_number<double>(), static_cast<double>(size));
    bool sent_expect = false;
    for (const auto& h : got.at("headers").as_array()) sent_expect |= h.as_array()[0] == "Expect";
    EXPECT_TRUE(sent_expect);
    // Told to go on, not left to wait out the second curl gives a silent server.
    EXPECT_NE(r.error.find("< HTTP/1.1 100 Continue"), std::string::npos) << r.error;
}

TEST_F(StubServerTest, FailingHandlerAnswers500) {
    StubServer server(echo_routes());
    auto r = curl(url(server, "/throw"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"detail":"boom"})");
}

TEST_F(StubServerTest, GarbledRequestAnswers400AndCloses) {
    StubServer server(echo_routes());
    RawConnection c(server.port());
    c.send("NOT HTTP AT ALL\r\n\r\n");
    std::string answer = c.read_until_closed(2s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
}

TEST_F(StubServerTest, DroppedAndDelayedAnswers) {
    std::mutex seen_lock;  // guards seen
    std::vector<std::pair<std::string, int>> seen;
    StubRoutes routes = echo_routes();
    routes.observe([&](const StubRequest& r, int status) {
        std::lock_guard guard(seen_lock);
        seen.emplace_back(r.path, status);
    });
    StubServer server(std::move(routes));

    auto dropped = curl(url(server, "/drop"));
    EXPECT_EQ(dropped.exit_code, 52) << dropped.error;  // "empty reply from server"
    EXPECT_EQ(dropped.status, 0);

    auto slow = curl(url(server, "/slow?ms=400"));
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(slow.body, "slow");
    EXPECT_GE(slow.seconds, 0.4);

    // The observer hears of an answer once it has gone out, which can be
    // just after the client has read it.
    std::unique_lock guard(seen_lock);
    for (int i = 0; i < 200 && seen.size() < 2; ++i) {
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        guard.lock();
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<std::string, int>{"/drop", 0}));
    EXPECT_EQ(seen[1], (std::pair<std::string, int>{"/slow", 200}));
}

TEST_F(StubServerTest, GivenPortIsUsedAndATakenOneRefused) {
    int port = 0;
    {
        StubServer first(echo_routes());
        port = first.port();
        EXPECT_THROW(StubServer(echo_routes(), port), std::runtime_error);
    }
    StubServer again(echo_routes(), port);  // free again once the first has gone
    EXPECT_EQ(again.port(), port);
    EXPECT_EQ(curl(url(again, "/echo")).body, "echo /echo");
}

TEST_F(StubServerTest, IdleConnectionIsClosedAfterTheTimeOut) {
    StubServer server(echo_routes(), 0, 1);
    RawConnection c(server.port());
    auto start = Clock::now();
    EXPECT_TRUE(c.closed_by_peer(4s));
    EXPECT_GE(Clock::now() - start, 900ms);
}

// Stopping with connections in every state: idle after an answer, a header
// half sent, a body half sent, an answer being delayed. The stop is prompt,
// every client sees its connection end, and no thread is left.
TEST_F(StubServerTest, StopEndsOpenConnectionsAndJoinsEveryThread) {
    std::thread([] {}).join();  // a sanitizer starts its own thread at the first thread made
    const int threads_before = sandbox_test::settled_thread_count();
    auto server = std::make_unique<StubServer>(echo_routes());

    RawConnection idle(server->port());
    idle.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    idle.read_answers(1);
    RawConnection half_header(server->port());
    half_header.send("GET /echo HTTP/1.1\r\nHo");
    RawConnection half_body(server->port());
    half_body.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly some");
    sandbox_test::CurlResult delayed;
    const std::string slow_url = url(*server, "/slow?ms=30000");
    std::thread waiting([&] { delayed = curl(slow_url); });
    std::this_thread::sleep_for(300ms);  // every connection is now with the server

    auto start = Clock::now();
    server.reset();
    EXPECT_LT(Clock::now() - start, 2s);
    waiting.join();
    EXPECT_EQ(delayed.exit_code, 52) << delayed.error;  // ended without an answer, not after 30 s
    EXPECT_TRUE(idle.closed_by_peer(1s));
    EXPECT_TRUE(half_header.closed_by_peer(1s));
    EXPECT_TRUE(half_body.closed_by_peer(1s));
    EXPECT_EQ(sandbox_test::settled_thread_count(), threads_before);
}

TEST_F(StubServerTest, ConnectionThreadsEndWithTheirPeers) {
    StubServer server(echo_routes());
    const int threads_serving = sandbox_test::thread_count();
    {
        std::vector<std::unique_ptr<RawConnection>> open;
        for (int i = 0; i < 20; ++i) {
            open.push_back(std::make_unique<RawConnection>(server.port()));
            open.back()->send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
            open.back()->read_answers(1);
        }
        EXPECT_EQ(sandbox_test::thread_count(), threads_serving + 20);
    }
    auto deadline = Clock::now() + 3s;
    while (sandbox_test::thread_count() > threads_serving && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sandbox_test::thread_count(), threads_serving);
}

// A length announced in the head is only what the peer said: 30 GB announced
// and one byte sent must not take the server down.
TEST_F(StubServerTest, AHugeAnnouncedLengthTakesNoMemory) {
    StubServer server(echo_routes(), 0, /*idle_timeout_s=*/1);
    for (const char* method : {"POST", "GET"}) {
        RawConnection c(server.port());
        c.send(std::string(method) + " /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 30000000000\r\n\r\nx");
        // The rest never comes: once the connection has been quiet a second,
        // it ends without an answer.
        EXPECT_TRUE(c.closed_by_peer(3s)) << method;
    }
    EXPECT_EQ(curl(url(server, "/echo")).body, "echo /echo");  // still serving
}

TEST_F(StubServerTest, ContentLengthZeroOrLessIsAnEmptyBody) {
    StubServer server(echo_routes());
    for (const char* length : {"-1", "0", " +0 "}) {
        RawConnection c(server.port());
        c.send(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: ") + length +
               "\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
        std::string answers = c.read_until_closed(2s);
        EXPECT_TRUE(answers.starts_with("HTTP/1.1 200 ")) << length << ": " << answers;
        EXPECT_NE(answers.find(R"("body_size":0)"), std::string::npos) << length << ": " << answers;
        EXPECT_NE(answers.find(R"("body":"hi")"), std::string::npos) << length << ": the next request read in step";
    }
}

TEST_F(StubServerTest, AHeadTrickledInIsCutOffAtTheDeadline) {
    StubServer server(echo_routes(), 0, /*idle_timeout_s=*/1);
    RawConnection c(server.port());
    const std::string head = "GET /echo HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(40, 'a') + "\r\n\r\n";
    bool cut = false;
    for (char ch : head) {  // a byte every 250 ms: never a quiet second, but the head takes 14 s
        try {
            c.send(std::string_view(&ch, 1));
        } catch (const std::runtime_error&) {
            cut = true;
            break;
        }
        if (c.closed_by_peer(250ms)) {
            cut = true;
            break;
        }
    }
    EXPECT_TRUE(cut);
}

TEST_F(StubServerTest, AChunkedBodyIsGivenToTheHandler) {
    StubServer server(echo_routes());
    RawConnection c(server.port());
    c.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n");
    std::string answer = c.read_until_closed(2s);
    EXPECT_NE(answer.find(R"("body":"Wikipedia")"), std::string::npos) << answer;
}

// One GET with "Connection: close" over a raw socket: the head and the body
// as they arrived before the server closed.
std::pair<std::string, std::string> raw_get(int port, std::string_view target) {
    RawConnection c(port);
    c.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string all = c.read_until_closed();
    auto end = all.find("\r\n\r\n");
    if (end == std::string::npos) return {all, {}};
    return {all.substr(0, end + 4), all.substr(end + 4)};
}

TEST_F(StubServerTest, AnswerCutMidBodyAnnouncesTheWholeLength) {
    StubServer server(echo_routes());
    struct Case {
        const char* target;
        const char* length;  // announced
        const char* body;    // what arrives before the close
    } cases[] = {
        {"/faulty?cut=4", "10", "0123"},
        {"/faulty?cut=0", "10", ""},                             // the head alone
        {"/faulty?cut=14&filler=100", "110", "0123456789xxxx"},  // into the filler
        {"/faulty?cut=99", "10", "0123456789"},                  // more than there is: all, then the close
        {"/faulty?cut=3&bytes=2&ms=1", "10", "012"},             // cut while trickling
    };
    for (const auto& c : cases) {
        auto [head, body] = raw_get(server.port(), c.target);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << c.target << "\n" << head;
        EXPECT_NE(head.find("Content-Length: " + std::string(c.length) + "\r\n"), std::string::npos) << head;
        EXPECT_EQ(body, c.body) << c.target;
    }
    // An HTTP client sees a transfer that broke off, not a short answer.
    auto cut = curl(url(server, "/faulty?cut=4"));
    EXPECT_EQ(cut.exit_code, 18) << cut.error;  // "transfer closed with outstanding read data remaining"
    // And the server serves on.
    EXPECT_EQ(curl(url(server, "/faulty")).body, "0123456789");
}

TEST_F(StubServerTest, TrickledAnswerArrivesWholeAndSlowly) {
    StubServer server(echo_routes());
    auto [head, body] = raw_get(server.port(), "/faulty?bytes=1&ms=2&filler=20");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_EQ(body, "0123456789" + std::string(20, 'x'));

    // One byte every 5 ms: the answer cannot come at once (the first byte leaves
    // at once and the machine may be slow to wake, so only half the span is asked).
    auto slow = curl(url(server, "/faulty?bytes=1&ms=5"));
    EXPECT_EQ(slow.exit_code, 0) << slow.error;
    EXPECT_EQ(slow.body, "0123456789");
    EXPECT_GE(slow.seconds, (head.size() + 10) * 0.005 * 0.5);

    // A keep-alive connection goes on after a trickled answer.
    RawConnection c(server.port());
    c.send("GET /faulty?bytes=7&ms=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string both = c.read_answers(2);
    EXPECT_NE(both.find("\r\n\r\n0123456789HTTP/1.1 200 OK"), std::string::npos) << both;
    EXPECT_TRUE(both.ends_with("echo /echo")) << both;
}

// 100 MB streamed from a 64 KB piece: the server's memory does not grow with
// the body.
TEST_F(StubServerTest, HugeFillerBodyIsStreamedNotHeld) {
    StubServer server(echo_routes());
    constexpr std::size_t huge = 100u << 20;
    long before = test_support::peak_resident_kib();
    auto r = curl(url(server, "/faulty?filler=" + std::to_string(huge)), {"-o", "/dev/null"});
    long grown_kib = test_support::peak_resident_kib() - before;
    // curl fails with 18 when fewer bytes come than the length announces.
    EXPECT_EQ(r.exit_code, 0) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), std::to_string(huge + 10));
    EXPECT_LT(grown_kib, 16 * 1024) << "peak resident set grew by " << grown_kib << " KiB";
}

// A client that stops reading a huge body does not keep its connection
// thread, and a stop ends a trickle under way at once.
TEST_F(StubServerTest, HugeOrTrickledAnswersEndWithTheirPeerAndTheStop) {
    StubServer server(echo_routes());
    int threads_idle = sandbox_test::thread_count();
    {
        RawConnection c(server.port());
        c.send("GET /faulty?filler=104857600 HTTP/1.1\r\nHost: x\r\n\r\n");
        c.closed_by_peer(50ms);  // reads a little, then hangs up
    }
    auto deadline = Clock::now() + 5s;
    while (sandbox_test::thread_count() > threads_idle && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sandbox_test::thread_count(), threads_idle);

    sandbox_test::CurlResult trickled;
    std::thread waiting([&] { trickled = curl(url(server, "/faulty?bytes=1&ms=1000")); });
    std::this_thread::sleep_for(200ms);
    server.stop();
    waiting.join();
    EXPECT_NE(trickled.exit_code, 0);
    EXPECT_LT(trickled.seconds, 5);
}

TEST(CannedAnswers, MisbehavioursCutTrickleAndPadTheAnswer) {
    CannedAnswers canned;
    StubRoutes routes;
    routes.on("GET", "/real", [](const StubRequest&) { return tag("the real answer"); });
    routes.filter([&](const StubRequest& r, const StubHandler& next) { return canned.filter(r, r.path, next); });
    StubServer server(std::move(routes));
    struct Case {
        const char* name;
        Misbehaviour m;
        const char* length;
        std::string body;
    } cases[] = {
        {"real answer cut", {.pass_through = true, .cut_after_body_bytes = 8}, "15", "the real"},
        {"real answer trickled",
         {.pass_through = true, .trickle_bytes = 3, .trickle_every_ms = 1},
         "15",
         "the real answer"},
        {"canned body padded", {.body = R"({"a":")", .filler_bytes = 5}, "11", R"({"a":"xxxxx)"},
        {"padded, cut, trickled",
         {.body = "ab", .cut_after_body_bytes = 4, .filler_bytes = 1000, .trickle_bytes = 1, .trickle_every_ms = 1},
         "1002",
         "abxx"},
    };
    for (auto& c : cases) {
        canned.set("/real", c.m, 1);
        auto [head, body] = raw_get(server.port(), "/real");
        EXPECT_NE(head.find("Content-Length: " + std::string(c.length) + "\r\n"), std::string::npos) << c.name << head;
        EXPECT_EQ(body, c.body) << c.name;
    }
    EXPECT_EQ(raw_get(server.port(), "/real").second, "the real answer");  // each was for one request
}

}  // namespace
}  // namespace sandbox
