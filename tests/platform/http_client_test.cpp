// The platform HTTP client over real sockets, against the sandbox's stub
// server: which URL schemes it speaks, on the first request and on redirects.
#include "platform/http_client.h"

#include "sandbox/stub_server.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace {

// A socket listening on 127.0.0.1 that nobody accepts from: a connection
// made to it waits in its queue, so a test can tell whether one was made.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "no listener";
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    bool connected() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The text of the HttpFailure that `call` ends in, or "no failure".
std::string failure_of(platform::HttpCall call) {
    call.proxy = "";  // whatever the environment says
    call.deadline = platform::deadline_after(10);
    call.connect_timeout_s = 3;
    call.read_timeout_s = 3;
    try {
        auto reply = platform::http_fetch(call);
        return "no failure: status " + std::to_string(reply.status) + ", " + std::to_string(reply.body.size()) +
               " bytes";
    } catch (const platform::HttpFailure& e) {
        return e.what();
    }
}

// A peer that takes the connection and never answers: the failure names the
// limit as it was set.
TEST(HttpClient, ASilentPeerTimesOutNamingTheLimit) {
    Listener peer;
    for (double limit : {0.5, 1.0}) {
        platform::HttpCall call;
        call.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
        call.proxy = "";
        call.deadline = platform::deadline_after(30);
        call.read_timeout_s = limit;
        try {
            platform::http_fetch(call);
            ADD_FAILURE() << "an answer from nobody";
        } catch (const platform::HttpFailure& e) {
            EXPECT_EQ(e.kind(), platform::HttpFailure::Kind::timeout);
            EXPECT_EQ(std::string(e.what()),
                      limit == 0.5 ? "Read timed out (no data for 0.5 s)" : "Read timed out (no data for 1 s)");
        }
    }
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
    Listener peer;
    const std::string at = "127.0.0.1:" + std::to_string(peer.port());
    struct Case {
        std::string url;
        const char* message;
    };
    const Case cases[] = {
        {"file:///etc/passwd", "不支持的网址协议：file"},       // a local file
        {"FILE:///etc/passwd", "不支持的网址协议：file"},       // the scheme in any case
        {"ftp://" + at + "/x", "不支持的网址协议：ftp"},        //
        {"gopher://" + at + "/x", "不支持的网址协议：gopher"},  // would send its selector to any port
        {"dict://" + at + "/d:x", "不支持的网址协议：dict"},    // likewise
        {"ftp." + std::string("localhost:") + std::to_string(peer.port()),
         "不支持的网址协议：ftp"},  // a guessed scheme
    };
    for (const auto& c : cases) {
        platform::HttpCall call;
        call.url = c.url;
        EXPECT_EQ(failure_of(call), c.message) << c.url;
    }
    EXPECT_FALSE(peer.connected()) << "a refused scheme makes no connection";
}

TEST(HttpClient, RedirectsOnlyToHttpAndHttps) {
    std::atomic<int> finals = 0;
    sandbox::StubRoutes routes;
    auto redirect = [](std::string to) {
        return [to](const sandbox::StubRequest&) {
            sandbox::StubReply r;
            r.status = 302;
            r.headers = {{"Location", to}};
            return r;
        };
    };
    routes.on("GET", "/to-file", redirect("file:///etc/passwd"))
        .on("GET", "/to-ftp", redirect("ftp://127.0.0.1:9/x"))
        .on("GET", "/to-gopher", redirect("gopher://127.0.0.1:9/x"))
        .on("GET", "/hop", redirect("/final"))
        .on("GET", "/final", [&](const sandbox::StubRequest&) {
            ++finals;
            return sandbox::StubReply::text(200, "the final answer", "text/plain");
        });
    sandbox::StubServer server(std::move(routes));

    struct Case {
        const char* path;
        const char* message;
    };
    const Case refused[] = {
        {"/to-file", "不支持的网址协议：file"},  // the downloaded result would be a local file
        {"/to-ftp", "不支持的网址协议：ftp"},
        {"/to-gopher", "不支持的网址协议：gopher"},
    };
    for (const auto& c : refused) {
        platform::HttpCall call;
        call.url = server.origin() + c.path;
        EXPECT_EQ(failure_of(call), c.message) << c.path;
    }

    // An http redirect to http still works.
    platform::HttpCall call;
    call.url = server.origin() + "/hop";
    call.proxy = "";
    call.deadline = platform::deadline_after(30);
    auto reply = platform::http_fetch(call);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "the final answer");
    EXPECT_EQ(finals, 1);

    // Not following, the redirect itself is the answer and nothing is read.
    call.url = server.origin() + "/to-file";
    call.follow_redirects = false;
    reply = platform::http_fetch(call);
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.body.find("root:"), std::string::npos);
}

}  // namespace

namespace {

TEST(HttpClient, AMultipartFormCarriesFieldsAndFilesAsGiven) {
    sandbox::StubRequest seen;
    sandbox::StubRoutes routes;
    routes.on("POST", "/upload", [&](const sandbox::StubRequest& r) {
        seen = r;
        return sandbox::StubReply::json(200, {{"name", "stored.png"}});
    });
    sandbox::StubServer server(std::move(routes));
    const std::string png("\x89PNG\r\n\x1a\n\0\xff bytes", 16);  // binary, with a NUL
    platform::HttpCall call;
    call.method = "POST";
    call.url = server.origin() + "/upload";
    call.proxy = "";
    call.deadline = platform::deadline_after(30);
    call.form = {
        {"image", png, "tavrel_0123456789.png", "image/png"},
        {"type", "input", std::nullopt, std::nullopt},
        {"overwrite", "true", std::nullopt, std::nullopt},
    };
    auto reply = platform::http_fetch(call);
    EXPECT_EQ(reply.status, 200);
    const std::string type = seen.header("Content-Type").value_or("");
    ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
    const std::string boundary = "--" + type.substr(type.find('=') + 1);
    const std::string& b = seen.body;
    EXPECT_NE(b.find(boundary +
                     "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"tavrel_0123456789.png\""
                     "\r\nContent-Type: image/png\r\n\r\n" +
                     png + "\r\n"),
              std::string::npos)
        << b;
    EXPECT_NE(b.find(boundary + "\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\ninput\r\n"),
              std::string::npos);
    EXPECT_NE(b.find(boundary + "\r\nContent-Disposition: form-data; name=\"overwrite\"\r\n\r\ntrue\r\n"),
              std::string::npos);
    EXPECT_NE(b.find(boundary + "--"), std::string::npos);  // the closing boundary
}

}  // namespace

namespace {

TEST(HttpClient, ABodyLimitKeepsTheStartAndEndsTheTransferAsComplete) {
    const std::string body = std::string(100000, 'a') + "end";
    sandbox::StubRoutes routes;
    routes
        .on("GET", "/big",
            [&](const sandbox::StubRequest&) { return sandbox::StubReply::text(200, body, "text/plain"); })
        .on("GET", "/small",
            [](const sandbox::StubRequest&) { return sandbox::StubReply::text(503, "tiny", "text/plain"); });
    sandbox::StubServer server(std::move(routes));
    struct Case {
        const char* path;
        std::size_t limit;
        long status;
        std::size_t size;
        bool truncated;
    };
    const Case cases[] = {
        {"/big", 1600, 200, 1600, true},                 // cut at the limit, still an answer
        {"/big", 0, 200, 0, true},                       // no byte kept at all
        {"/big", body.size(), 200, body.size(), false},  // exactly the limit: nothing was cut
        {"/big", 1u << 20, 200, body.size(), false},     // well under the limit: all of it
        {"/small", 1600, 503, 4, false},                 // a short body under the limit, whatever its status
    };
    for (const auto& c : cases) {
        platform::HttpCall call;
        call.url = server.origin() + c.path;
        call.proxy = "";
        call.deadline = platform::deadline_after(30);
        call.max_body_bytes = c.limit;
        auto reply = platform::http_fetch(call);
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_EQ(reply.body.size(), c.size) << c.path;
        EXPECT_EQ(reply.body, c.status == 200 ? body.substr(0, c.size) : "tiny") << c.path;
        EXPECT_EQ(reply.truncated, c.truncated) << c.path;
    }
}

}  // namespace

namespace {

using Steady = std::chrono::steady_clock;

using testing_support::scaled_seconds;
using testing_support::seconds_since;

// A peer that keeps the connection busy, one byte at a time, never quiet for
// long: only the call's deadline ends it, with a time-out, soon after.
TEST(HttpClient, TheDeadlineEndsAPeerThatTricklesOrStalls) {
    sandbox::StubRoutes routes;
    routes.on("GET", "/trickle", [](const sandbox::StubRequest&) {
        sandbox::StubReply r = sandbox::StubReply::text(200, "", "text/plain");
        r.filler_bytes = std::size_t(1) << 30;  // far more than ever goes out
        r.trickle_bytes = 1;
        r.trickle_every_ms = 100;
        return r;
    });
    sandbox::StubServer server(std::move(routes));
    Listener silent;  // takes the connection, answers nothing
    struct Case {
        std::string url;
        const char* what;
    };
    const Case cases[] = {
        {server.origin() + "/trickle", "one byte every 100 ms, head and body"},
        {"http://127.0.0.1:" + std::to_string(silent.port()) + "/", "no answer, with a read time-out far away"},
    };
    for (const auto& c : cases) {
        platform::HttpCall call;
        call.url = c.url;
        call.proxy = "";
        call.read_timeout_s = 30;
        call.max_body_bytes = 64u << 20;
        call.deadline = platform::deadline_after(1.5);
        const auto started = Steady::now();
        try {
            platform::http_fetch(call);
            ADD_FAILURE() << c.what << ": an answer";
        } catch (const platform::HttpFailure& e) {
            EXPECT_EQ(e.kind(), platform::HttpFailure::Kind::timeout) << c.what;
            EXPECT_EQ(std::string(e.what()), "Timed out (1.5 s allowed for the whole exchange)") << c.what;
        }
        const double took = seconds_since(started);
        EXPECT_GE(took, 1.4) << c.what;
        EXPECT_LT(took, 1.5 + scaled_seconds(3.5)) << c.what << ": the deadline was 1.5 s away";
    }
}

TEST(HttpClient, ACallOutOfTimeOrWithoutADeadlineSendsNothing) {
    Listener peer;
    platform::HttpCall call;
    call.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
    call.proxy = "";
    EXPECT_THROW(platform::http_fetch(call), std::invalid_argument) << "no deadline";
    call.deadline = platform::deadline_after(-1);
    try {
        platform::http_fetch(call);
        ADD_FAILURE() << "a call past its deadline was made";
    } catch (const platform::HttpFailure& e) {
        EXPECT_EQ(e.kind(), platform::HttpFailure::Kind::timeout);
    }
    EXPECT_FALSE(peer.connected());
}

// Text a peer once gave (a token, an id) can end up in a header: a line
// break there would write headers of its own onto the request.
TEST(HttpClient, AHeaderWithAControlCharacterRefusesTheCallUnsent) {
    Listener peer;
    struct Case {
        std::string name;
        std::string value;
        bool refused;
    };
    const Case cases[] = {
        {"Authorization", "Bearer abc\r\nX-Injected: yes", true},     // a header of its own
        {"Authorization", "Bearer abc\nX-Injected: yes", true},       // a bare line feed
        {"Authorization", std::string("Bearer abc\0def", 14), true},  // a NUL would cut the value
        {"Authorization", "Bearer abc\x7f", true},                    // DEL
        {"X-Id\r\nX-Injected", "yes", true},                          // in the name
        {"X-Note", "a\tb", false},                                    // a tab is allowed in a value
    };
    for (const auto& c : cases) {
        platform::HttpCall call;
        call.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
        call.proxy = "";
        call.read_timeout_s = 0.3;
        call.deadline = platform::deadline_after(5);
        call.headers = {{c.name, c.value}};
        std::string failure;
        try {
            platform::http_fetch(call);
        } catch (const platform::HttpFailure& e) {
            failure = e.what();
        }
        if (c.refused) {
            EXPECT_TRUE(failure.starts_with("请求头含有控制字符：")) << failure;
            EXPECT_EQ(failure.find("abc"), std::string::npos) << "the value may be a secret: " << failure;
            EXPECT_FALSE(peer.connected()) << "sent: " << c.name;
        } else {
            EXPECT_EQ(failure, "Read timed out (no data for 0.3 s)");
        }
    }
}

// A call that carries a password or a token follows a redirect only within
// its own origin; an ordinary one follows it anywhere on http and https.
TEST(HttpClient, ASecretFollowsNoRedirectToAnotherOrigin) {
    std::mutex lock;
    std::vector<sandbox::StubRequest> stolen, landed;  // guarded by lock
    sandbox::StubRoutes other_routes;
    other_routes.not_found([&](const sandbox::StubRequest& r) {
        std::lock_guard l(lock);
        stolen.push_back(r);
        return sandbox::StubReply::text(200, "thanks", "text/plain");
    });
    sandbox::StubServer other(std::move(other_routes));

    auto redirect = [](int status, std::string to) {
        return [status, to](const sandbox::StubRequest&) {
            sandbox::StubReply r;
            r.status = status;
            r.headers = {{"Location", to}};
            return r;
        };
    };
    sandbox::StubRoutes routes;
    int port = 0;  // this server's own, known once it listens
    routes.on("POST", "/login", redirect(307, other.origin() + "/steal"))
        .on("POST", "/login-here", redirect(307, "/landing"))
        .on("POST", "/see-other", redirect(303, "/landing"))
        .on("GET", "/token", redirect(302, other.origin() + "/steal"))
        .on("GET", "/alias", [&](const sandbox::StubRequest&) {
            // The same server under another name is another origin.
            sandbox::StubReply r;
            r.status = 302;
            r.headers = {{"Location", "http://localhost:" + std::to_string(port) + "/landing"}};
            return r;
        });
    routes.not_found([&](const sandbox::StubRequest& r) {
        std::lock_guard l(lock);
        landed.push_back(r);
        return sandbox::StubReply::text(200, "landed", "text/plain");
    });
    sandbox::StubServer server(std::move(routes));
    port = server.port();

    struct Case {
        const char* method;
        const char* path;
        bool secret_in_body;
        bool bearer;
        long status;                // of the answer the caller gets
        std::size_t stolen;         // requests the other origin saw
        const char* landed_method;  // of the request that reached /landing, "" for none
    };
    const Case cases[] = {
        {"POST", "/login", true, false, 307, 0, ""},           // the password stays home
        {"GET", "/token", false, true, 302, 0, ""},            // a bearer token counts without being told
        {"GET", "/alias", false, true, 302, 0, ""},            // another host name for the same port
        {"POST", "/login-here", true, false, 200, 0, "POST"},  // the same origin: repeated as it was
        {"POST", "/see-other", true, false, 200, 0, "GET"},    // 303 asks for a GET
        {"GET", "/token", false, false, 200, 1, ""},           // nothing secret: followed anywhere
    };
    for (const auto& c : cases) {
        {
            std::lock_guard l(lock);
            stolen.clear();
            landed.clear();
        }
        platform::HttpCall call;
        call.method = c.method;
        call.url = server.origin() + c.path;
        call.proxy = "";
        call.deadline = platform::deadline_after(20);
        if (c.secret_in_body) {
            call.body = R"({"email":"a@b.c","password":"hunter2"})";
            call.carries_secret = true;
        }
        if (c.bearer) call.headers = {{"Authorization", "Bearer tok-123"}};
        auto reply = platform::http_fetch(call);
        std::lock_guard l(lock);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(stolen.size(), c.stolen) << c.method << " " << c.path;
        for (const auto& r : stolen) {
            EXPECT_EQ(r.header("Authorization"), std::nullopt);
            EXPECT_EQ(r.body.find("hunter2"), std::string::npos);
        }
        ASSERT_EQ(landed.size(), std::string_view(c.landed_method).empty() ? 0u : 1u) << c.path;
        if (!landed.empty()) {
            EXPECT_EQ(landed[0].method, c.landed_method) << c.path;
            EXPECT_EQ(landed[0].body.empty(), std::string_view(c.landed_method) == "GET") << c.path;
        }
    }
}

}  // namespace
