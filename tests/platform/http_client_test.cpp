// The platform HTTP client over real sockets, against the sandbox's stub
// server: which URL schemes it speaks, on the first request and on redirects.
#include "platform/http_client.h"

#include "sandbox/stub_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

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
        std::optional<std::size_t> limit;
        long status;
        std::size_t size;
        bool truncated;
    };
    const Case cases[] = {
        {"/big", 1600, 200, 1600, true},                  // cut at the limit, still an answer
        {"/big", 0, 200, 0, true},                        // no byte kept at all
        {"/big", body.size(), 200, body.size(), false},   // exactly the limit: nothing was cut
        {"/big", std::nullopt, 200, body.size(), false},  // no limit: all of it
        {"/small", 1600, 503, 4, false},                  // a short body under the limit, whatever its status
    };
    for (const auto& c : cases) {
        platform::HttpCall call;
        call.url = server.origin() + c.path;
        call.proxy = "";
        call.max_body_bytes = c.limit;
        auto reply = platform::http_fetch(call);
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_EQ(reply.body.size(), c.size) << c.path;
        EXPECT_EQ(reply.body, c.status == 200 ? body.substr(0, c.size) : "tiny") << c.path;
        EXPECT_EQ(reply.truncated, c.truncated) << c.path;
    }
}

}  // namespace
