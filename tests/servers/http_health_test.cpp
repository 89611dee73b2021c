// The inspection's health call over real sockets: against the sandbox's stub
// server for ordinary answers, and a raw peer for what no well-behaved
// server sends (an endless body, an overlong status line).
#include "servers/server_inspection.h"

#include "core/json.h"
#include "core/utf8.h"
#include "sandbox/stub_server.h"
#include "support/child_process.h"
#include "support/wait.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

namespace json = boost::json;
using servers::http_health;

std::vector<std::string> keys_of(const json::object& o) {
    std::vector<std::string> k;
    for (const auto& m : o) k.emplace_back(m.key());
    return k;
}

const std::vector<std::string> SUCCESS_KEYS = {"ok", "status", "latency_ms", "body"};
const std::vector<std::string> FAILURE_KEYS = {"ok", "status", "latency_ms", "error"};

// One listening socket on 127.0.0.1 whose every connection `serve` handles
// on the peer's own thread, one connection after another.
class RawPeer {
public:
    explicit RawPeer(std::function<void(int fd)> serve) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "no listener";
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, serve = std::move(serve)] {
            while (true) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;  // the listener was shut down
                serve(c);
                ::close(c);
            }
        });
    }
    ~RawPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/health"; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

void read_request_head(int fd) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

TEST(HttpHealth, AnswersOfTheStubServer) {
    std::string user_agent;
    std::string long_body;
    for (int i = 0; i < 300; ++i) long_body += "é\xff";  // 600 characters once the bad bytes are replaced
    sandbox::StubRoutes routes;
    routes
        .on("GET", "/ok",
            [](const sandbox::StubRequest&) {
                return sandbox::StubReply::json(200, {{"status", "ok"}});
            })
        .on("GET", "/no-content",
            [](const sandbox::StubRequest&) { return sandbox::StubReply::text(204, "", "text/plain"); })
        .on("GET", "/accepted",
            [](const sandbox::StubRequest&) { return sandbox::StubReply::text(202, "later", "text/plain"); })
        .on("GET", "/down",
            [](const sandbox::StubRequest&) { return sandbox::StubReply::text(503, "down", "text/plain"); })
        .on("GET", "/missing",
            [](const sandbox::StubRequest&) { return sandbox::StubReply::text(404, "", "text/plain"); })
        .on("GET", "/moved",
            [](const sandbox::StubRequest&) {
                sandbox::StubReply r;
                r.status = 302;
                r.headers = {{"Location", "/ok"}};
                return r;
            })
        .on("GET", "/to-file",
            [](const sandbox::StubRequest&) {
                sandbox::StubReply r;
                r.status = 301;
                r.headers = {{"Location", "file:///etc/passwd"}};
                return r;
            })
        .on("GET", "/long",
            [&](const sandbox::StubRequest&) { return sandbox::StubReply::text(200, long_body, "text/plain"); })
        .on("GET", "/ua", [&](const sandbox::StubRequest& r) {
            user_agent = r.header("User-Agent").value_or("");
            return sandbox::StubReply::text(200, "", "text/plain");
        });
    sandbox::StubServer server(std::move(routes));
    const std::string o = server.origin();

    std::string first_400;
    for (int i = 0; i < 200; ++i) first_400 += "é\xEF\xBF\xBD";

    struct Case {
        std::string url;
        bool ok;
        int status;
        std::optional<std::string> body;   // set on success
        std::optional<std::string> error;  // the start of the error on failure
    };
    const Case cases[] = {
        {o + "/ok", true, 200, R"({"status":"ok"})", {}},                // the one answer that is ok
        {o + "/no-content", false, 204, "", {}},                         // 2xx but not 200: its status, not ok
        {o + "/accepted", false, 202, "later", {}},                      // likewise, with its body
        {o + "/down", false, 0, {}, "HTTP 503"},                         // an error status is a failure
        {o + "/missing", false, 0, {}, "HTTP 404"},                      //
        {o + "/moved", true, 200, R"({"status":"ok"})", {}},             // redirects are followed
        {o + "/long", true, 200, first_400, {}},                         // 400 characters, bad bytes replaced
        {o + "/to-file", false, 0, {}, "不支持的网址协议：file"},        // a redirect off the web is refused
        {"file:///etc/passwd", false, 0, {}, "不支持的网址协议：file"},  // so is a URL off the web
        {"", false, 0, {}, ""},                                          // no URL at all
    };
    for (const auto& c : cases) {
        json::object h = http_health(c.url, 5);
        EXPECT_EQ(keys_of(h), c.body ? SUCCESS_KEYS : FAILURE_KEYS) << c.url << " " << core::to_json(h);
        EXPECT_EQ(h["ok"], c.ok) << c.url;
        EXPECT_EQ(h["status"], c.status) << c.url;
        ASSERT_TRUE(h["latency_ms"].is_int64()) << c.url;
        EXPECT_GE(h["latency_ms"].as_int64(), 0) << c.url;
        if (c.body) {
            EXPECT_EQ(std::string(h["body"].as_string()), *c.body) << c.url;
        }
        if (c.error) {
            std::string e(h["error"].as_string());
            EXPECT_TRUE(e.starts_with(*c.error)) << c.url << ": " << e;
            EXPECT_FALSE(e.empty()) << c.url;
        }
    }
    EXPECT_EQ(core::utf8_length(std::string(http_health(o + "/long", 5)["body"].as_string())), 400u);

    http_health(o + "/ua", 5);
    EXPECT_EQ(user_agent, "OvrinStudio/1.0");
}

TEST(HttpHealth, FailuresToReachTheEndpoint) {
    // A port where nothing listens.
    const int closed = testing_support::free_port();
    json::object refused = http_health("http://127.0.0.1:" + std::to_string(closed) + "/health", 5);
    EXPECT_EQ(keys_of(refused), FAILURE_KEYS);
    EXPECT_EQ(refused["status"], 0);
    EXPECT_FALSE(refused["error"].as_string().empty());

    // An answer slower than the limit.
    sandbox::StubRoutes routes;
    routes.on("GET", "/slow", [](const sandbox::StubRequest&) {
        sandbox::StubReply r = sandbox::StubReply::text(200, "late", "text/plain");
        r.delay_ms = 4000;
        return r;
    });
    sandbox::StubServer server(std::move(routes));
    json::object slow = http_health(server.origin() + "/slow", 1);
    EXPECT_EQ(keys_of(slow), FAILURE_KEYS) << core::to_json(slow);
    EXPECT_EQ(slow["ok"], false);
    EXPECT_EQ(slow["status"], 0);
    EXPECT_GE(slow["latency_ms"].as_int64(), 1000) << "it waited for the limit";
}

TEST(HttpHealth, AnEndlessBodyIsCutAndTheTransferEnds) {
    // A peer that streams for as long as anyone reads: the call keeps what
    // it shows and hangs up, instead of reading (and holding) without end.
    std::atomic<std::size_t> sent = 0;
    std::atomic<bool> hung_up = false;
    RawPeer peer([&](int fd) {
        read_request_head(fd);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        const std::string chunk(65536, 'z');
        // 1 GiB at most, so that a regression fails rather than hangs.
        while (sent < (std::size_t(1) << 30)) {
            ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                hung_up = true;
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    });
    json::object h = http_health(peer.url(), 5);
    EXPECT_EQ(h["ok"], true) << core::to_json(h);
    EXPECT_EQ(h["status"], 200);
    EXPECT_EQ(std::string(h["body"].as_string()), std::string(400, 'z'));
    // The peer sees the hang-up once the socket buffers are full.
    EXPECT_TRUE(testing_support::eventually([&] { return hung_up.load(); }, std::chrono::seconds(5)));
    EXPECT_LT(sent.load(), std::size_t(64) << 20) << "the client went on reading";
}

TEST(HttpHealth, TheErrorIsCutTo160Characters) {
    std::string reason;
    for (int i = 0; i < 300; ++i) reason += "坏";
    RawPeer peer([&](int fd) {
        read_request_head(fd);
        std::string answer = "HTTP/1.1 500 " + reason + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    });
    json::object h = http_health(peer.url(), 5);
    std::string e(h["error"].as_string());
    EXPECT_EQ(core::utf8_length(e), 160u) << e;
    EXPECT_TRUE(e.starts_with("HTTP 500 坏坏")) << e;
}

}  // namespace
