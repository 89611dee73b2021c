// The server's own rules over real sockets: which hosts and origins may
// drive it (decided before any body is read), and how it behaves when the
// process runs out of descriptors.
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/program_copy.h"
#include "support/test_service.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testing_support::http_request;
using testing_support::HttpConnection;
using testing_support::scaled;
using testing_support::TestService;

// Checks over real sockets which requests the service lets in and how it copes with having no
// descriptors left. Each admission test gets its own service with a signed-in user, goes through a
// table of Host or Origin values and compares the status sent back. The descriptor test runs a
// separate copy of the program instead, since it needs a low limit on open files and measures that
// process from outside, through its CPU time in /proc and its printed output.
class Admission : public ::testing::Test {
protected:
    TestService svc_;
    // Declared after svc_ because members are initialised in declaration order and the login needs
    // the service to exist.
    std::string sid_ = svc_.login();
    int port() const { return svc_.port(); }
    std::string p() const { return std::to_string(port()); }
};

TEST_F(Admission, OnlyTheLoopbackNamesWithTheServicesOwnPort) {
    struct Case {
        std::optional<std::string> host;  // nullopt: no Host header at all
        int status;
        const char* why;
    };
    const std::string other = std::to_string(port() + 1);
    const Case cases[] = {
        {"127.0.0.1:" + p(), 200, "the address the banner shows"},
        {"localhost:" + p(), 200, "the other name of the loopback address"},
        {"LocalHost:" + p(), 200, "names compare without regard to case"},
        {"attacker.example:" + p(), 421, "a name that resolves to 127.0.0.1 (DNS rebinding)"},
        {"127.0.0.1", 421, "no port: port 80, which is not ours"},
        {"127.0.0.1:" + other, 421, "another port"},
        {"127.0.0.1:" + p() + ".attacker.example", 421, "our address as a prefix of another name"},
        {"", 421, "empty"},
        {std::nullopt, 421, "absent"},
    };
    for (const auto& c : cases) {
        HttpConnection conn(port());
        // Built by hand so that the Host line is exactly the case's text: the empty case sends a
        // Host header without a value, while nullopt sends no such line.
        std::string req = "GET /api/product HTTP/1.1\r\n";
        if (c.host) req += "Host: " + *c.host + "\r\n";
        conn.send(req + "\r\n");
        auto r = conn.read_response();
        EXPECT_EQ(r.status, c.status) << c.why;
        if (c.status == 421) {
            EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << c.why;
            // The refusal has to name an address that would work, with the real port, and then end
            // the connection.
            EXPECT_NE(r.body.find("127.0.0.1:" + p()), std::string::npos) << r.body;
            EXPECT_TRUE(conn.closed_by_peer()) << c.why;
        }
    }
}

TEST_F(Admission, TwoHostHeadersAreRefused) {
    const std::string own = "127.0.0.1:" + p();
    struct Case {
        std::vector<std::string> hosts;
        const char* why;
    } cases[] = {
        {{own, "evil.com"}, "ours first, another after: not served as the first"},
        {{"evil.com", own}, "another first"},
        {{own, own}, "ours twice is still two"},
        {{own, "localhost:" + p()}, "two names of ours"},
    };
    for (const auto& c : cases) {
        HttpConnection conn(port());
        std::string req = "GET /api/product HTTP/1.1\r\n";
        for (const auto& h : c.hosts) req += "Host: " + h + "\r\n";
        conn.send(req + "\r\n");
        auto r = conn.read_response();
        EXPECT_EQ(r.status, 400) << c.why;
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << c.why;
        EXPECT_NE(r.body.find("Host"), std::string::npos) << r.body;
        EXPECT_TRUE(conn.closed_by_peer()) << c.why;
    }
    // A POST with a body is refused before any of it is read.
    HttpConnection conn(port());
    conn.send("POST /api/tvl/login HTTP/1.1\r\nHost: " + own + "\r\nhost: evil.com\r\nContent-Length: 900000\r\n\r\n{");
    EXPECT_EQ(conn.read_response(scaled(2s)).status, 400);
}

TEST_F(Admission, PostsFromOtherOriginsAreRefused) {
    struct Case {
        std::optional<std::string> origin;
        int status;
        const char* why;
    };
    const Case cases[] = {
        {std::nullopt, 200, "no Origin: not a cross-site browser request"},
        {"http://127.0.0.1:" + p(), 200, "the service's own pages"},
        {"http://localhost:" + p(), 200, "the same pages under localhost"},
        {"https://evil.example", 403, "another site"},
        {"null", 403, "an opaque origin (a sandboxed frame, a file)"},
        {"https://127.0.0.1:" + p(), 403, "another scheme"},
        {"http://127.0.0.1:" + std::to_string(port() + 1), 403, "another port"},
        {"http://127.0.0.1:" + p() + ".evil.example", 403, "our origin as a prefix of another"},
    };
    for (const auto& c : cases) {
        // Every case carries the cookie of a signed-in user, so a 403 comes from the origin and
        // not from a missing session.
        std::vector<std::pair<std::string, std::string>> h{{"Cookie", "tvl_session=" + sid_}};
        if (c.origin) h.emplace_back("Origin", *c.origin);
        auto r = http_request(port(), "POST", "/api/tvl/refresh", h);
        EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body;
    }
    // GETs are not refused for their origin: they change nothing a foreign page can read.
    auto g = http_request(port(), "GET", "/api/product", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(g.status, 200);
}

TEST_F(Admission, TheRefusalComesBeforeAnyByteOfTheBody) {
    // A huge announced body that is never sent: the answer cannot wait for it.
    struct Case {
        std::string extra;
        int status;
    };
    const Case cases[] = {
        {"Host: 127.0.0.1:" + p() + "\r\nOrigin: https://evil.example\r\n", 403},
        {"Host: attacker.example:" + p() + "\r\n", 421},
    };
    for (const auto& c : cases) {
        HttpConnection conn(port());
        conn.send("POST /api/tvl/login HTTP/1.1\r\n" + c.extra +
                  "Content-Type: text/plain\r\nContent-Length: 200000000\r\n\r\n[[[[");
        auto r = conn.read_response(scaled(2s));
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(conn.closed_by_peer(scaled(2s)));
    }
}

// utime + stime of a process, in seconds.
double cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The second field is the command name in brackets, which may itself hold spaces or brackets,
    // so the text is cut after the last ')'. Skipping ") " makes field 3 the first one read, which
    // is why the loop counts from 3. If the process has gone, the text is empty, npos + 2 wraps
    // round to 1 and substr throws.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i)
        if (i == 14 || i == 15) ticks += std::stol(f);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". `what` must not be empty, or
// the search would never move on.
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(OutOfDescriptors, TheServiceWaitsSaysSoOnceAndServesWhatIsOpen) {
    testing_support::ProgramCopy copy;
    auto prog = copy.start({}, /*max_open_files=*/64);
    ASSERT_TRUE(prog->wait_for("登录地址")) << prog->err();
    const int port = testing_support::port_in(prog->out());
    ASSERT_GT(port, 0);
    const std::string host = testing_support::host_for(port);
    // The gallery's index holds its database open once it has started; were
    // it still opening, it would take descriptors from the accept loop.
    ASSERT_TRUE(testing_support::eventually(
        [&] { return std::filesystem::exists(copy.root() / "data" / "gallery.sqlite-shm"); }));

    // Far more keep-alive connections than the service has descriptors: the
    // kernel completes them all, the service can accept only some.
    std::vector<std::unique_ptr<HttpConnection>> held;
    for (int i = 0; i < 120; ++i) held.push_back(std::make_unique<HttpConnection>(port));
    std::this_thread::sleep_for(1s);

    const double cpu_before = cpu_seconds(prog->pid());
    std::this_thread::sleep_for(2s);
    const double busy = cpu_seconds(prog->pid()) - cpu_before;
    EXPECT_LT(busy, 0.3) << "the accept loop spins while descriptors are exhausted";
    EXPECT_EQ(count(prog->out(), "暂停接受新连接"), 1) << prog->out().substr(0, 2000);
    EXPECT_LT(prog->out().size() + prog->err().size(), 8192u);

    // A connection it took before is answered all the same.
    held.front()->send("GET /api/product HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(held.front()->read_response(scaled(5s)).status, 200);

    // Once connections end, the waiting ones are taken and served.
    held.erase(held.begin(), held.begin() + 110);
    held.back()->send("GET /api/product HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(held.back()->read_response(scaled(10s)).status, 200);
    EXPECT_TRUE(prog->wait_for("已恢复接受新连接", false, scaled(5s))) << prog->out();
}

}  // namespace
