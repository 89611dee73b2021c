// The console entry started as a user starts it: a copy of the program in a
// root of its own, its banner, its log, its failures and its Ctrl+C.
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/program_copy.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using testing_support::ChildOptions;
using testing_support::ChildProcess;
using testing_support::http_request;
using testing_support::ProgramCopy;
using testing_support::TempDir;

// A closing newline adds no empty entry, but blank lines inside the text count: "a\n\nb\n" gives
// three entries. A last line still lacking its newline counts as well.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

const std::string RULE(60, '=');

TEST(ConsoleEntry, BannerInGatewayMode) {
    ProgramCopy copy;
    // The two trailing slashes must be gone in the banner's account line, and the gateway address
    // is built from the trimmed form. With no key file written, the copy runs in gateway mode.
    auto p = copy.start({{"ACCOUNT_API_BASE", "http://127.0.0.1:9/api//"}});
    ASSERT_TRUE(p->wait_for("登录地址")) << p->err();
    // The closing rule, and a moment for a line that must not follow.
    EXPECT_TRUE(testing_support::eventually([&] { return lines(p->out()).size() >= 8; })) << p->out();
    // The login line is the seventh of eight, so waiting for it alone could read the banner before
    // its closing rule.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int port = testing_support::port_in(p->out());
    ASSERT_GT(port, 0);
    auto l = lines(p->out());
    // An ASSERT, since the indexing below needs all eight entries.
    ASSERT_EQ(l.size(), 8u) << p->out();
    EXPECT_EQ(l[0], RULE);
    EXPECT_EQ(l[1], "  Tavrel · Lumaro");
    EXPECT_EQ(l[2], RULE);
    EXPECT_EQ(l[3], "  账户服务 http://127.0.0.1:9/api");
    EXPECT_EQ(l[4], "  生成通道 Tavrel 云通道 http://127.0.0.1:9/api/predict/v1 （图像处理可用）");
    EXPECT_EQ(l[5], "  输出目录 " + (copy.root() / "data/outputs").string());
    EXPECT_EQ(l[6], "  登录地址 http://127.0.0.1:" + std::to_string(port) + "/login");
    EXPECT_EQ(l[7], RULE);
    // The upload folder is there by the time the banner is out, though nothing has been uploaded.
    EXPECT_TRUE(fs::is_directory(copy.root() / "data/uploads"));
    EXPECT_EQ(http_request(port, "GET", "/login", {}).status, 200);
}

// Three keys with one disabled count as 2 and bring no warning. An empty list counts as 0 and adds
// a ninth line after the closing rule.
TEST(ConsoleEntry, BannerInKeyPoolModeCountsLiveKeys) {
    struct Case {
        const char* keys;
        const char* channel_line;
        bool warning;
    };
    const Case cases[] = {
        {R"({"keys":[{"key":"sk-1"},{"key":"sk-2"},{"key":"sk-3","enabled":false}]})",
         "  生成通道 2 条 （图像处理可用）", false},
        {R"({"keys":[]})", "  生成通道 0 条 （图像处理可用）", true},
    };
    for (const auto& c : cases) {
        ProgramCopy copy;
        copy.write("config/keys.json", c.keys);
        copy.write("config/tavrel.json", R"({"relay": {"auto_start": false}})");  // the banner alone
        auto p = copy.start();
        ASSERT_TRUE(p->wait_for("登录地址")) << p->err();
        // The closing rule and the warning when there is one, and a moment
        // for a line that must not follow.
        const std::size_t expected = c.warning ? 9 : 8;
        EXPECT_TRUE(testing_support::eventually([&] { return lines(p->out()).size() >= expected; })) << p->out();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto l = lines(p->out());
        // Guards the indexing of the fifth line; the exact count depends on the case and is
        // checked below.
        ASSERT_GE(l.size(), 8u);
        EXPECT_EQ(l[4], c.channel_line);
        if (c.warning) {
            ASSERT_EQ(l.size(), 9u);
            EXPECT_EQ(l[8], "  ! 没有可用生成通道，请检查 config/keys.json");
        } else {
            EXPECT_EQ(l.size(), 8u);
        }
    }
}

TEST(ConsoleEntry, BannerSaysWhenTheImageCodecIsMissing) {
    ProgramCopy copy(/*with_codec=*/false);
    auto p = copy.start();
    ASSERT_TRUE(p->wait_for("登录地址")) << p->err();
    // Only the beginning of the note is compared, so the explanation after it may change freely.
    EXPECT_NE(p->out().find("（图像处理不可用"), std::string::npos) << p->out();
    EXPECT_GT(testing_support::port_in(p->out()), 0);  // and it serves all the same
}

// The request log goes to the error stream and the banner to standard output, so the whole error
// text can be compared exactly. The silenced requests are sent between logged ones and must leave
// no trace.
TEST(ConsoleEntry, RequestLogLinesAndTheirSilence) {
    ProgramCopy copy;
    auto p = copy.start();
    ASSERT_TRUE(p->wait_for("登录地址"));
    int port = testing_support::port_in(p->out());
    http_request(port, "GET", "/app.js");
    http_request(port, "GET", "/api/job?id=abc");             // silenced
    http_request(port, "GET", "/api/jobs");                   // silenced
    http_request(port, "POST", "/api/job/cancel", {}, "{}");  // silenced
    http_request(port, "GET", "/api/product?x=%E4%B8%AD");
    // An unknown path, a broken body and an unsupported method are logged like any other request.
    http_request(port, "POST", "/api/unknown", {}, "{bad");
    http_request(port, "PUT", "/x");
    // Bytes outside printable ASCII never reach the console as they came.
    http_request(port, "GET", "/\xe4\xb8\xad?q=\xff");
    http_request(port, "GET", "/favicon.ico");
    // The last request serves as a marker: once its line has arrived, the lines of those sent
    // before it are expected to be there too. Comparing sooner could miss some.
    ASSERT_TRUE(p->wait_for("  GET /favicon.ico\n", true)) << p->err();
    EXPECT_EQ(p->err(),
              "  GET /app.js\n"
              "  GET /api/product?x=%E4%B8%AD\n"
              "  POST /api/unknown\n"
              "  PUT /x\n"
              "  GET /\\xe4\\xb8\\xad?q=\\xff\n"
              "  GET /favicon.ico\n");
}

TEST(ConsoleEntry, CtrlCPrintsTheStopLineAndATerminateStopsQuietly) {
    struct Case {
        int signo;
        bool stop_line;
    };
    // Both signals end the program with status 0; only the interrupt prints the stop line.
    for (const Case c : {Case{SIGINT, true}, Case{SIGTERM, false}}) {
        ProgramCopy copy;
        auto p = copy.start();
        ASSERT_TRUE(p->wait_for("登录地址"));
        p->signal(c.signo);
        auto status = p->wait();
        ASSERT_TRUE(status) << c.signo;
        EXPECT_EQ(*status, 0) << c.signo;
        // The line must close the output with a blank line before it. The check after this one
        // makes sure that a terminate leaves the words nowhere in the output, not just not at its
        // end.
        EXPECT_EQ(p->out().ends_with("\n\n  已停止。\n"), c.stop_line) << p->out();
        EXPECT_EQ(p->out().find("已停止") != std::string::npos, c.stop_line) << p->out();
    }
}

TEST(ConsoleEntry, OpensTheBrowserUnlessTold) {
    struct Case {
        std::optional<std::string> no_browser;
        bool opens;
    };
    // Only the exact value "1" keeps the browser closed; "0" and "yes" open it just as a missing
    // value does.
    const Case cases[] = {{std::nullopt, true}, {"0", true}, {"yes", true}, {"1", false}};
    for (const auto& c : cases) {
        ProgramCopy copy;
        // A desktop opener of our own on PATH records what it was asked to open.
        auto opener = copy.root() / "bin/xdg-open";
        // The script appends a line for each call, so opening the page twice would leave two lines
        // and fail the comparison below.
        copy.write("bin/xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + (copy.root() / "opened").string() + "\"\n");
        fs::permissions(opener, fs::perms::owner_all);
        // Our bin folder stands first on PATH, so this xdg-open is found before one installed on
        // the machine.
        auto p = copy.start(
            {{"OVRIN_NO_BROWSER", c.no_browser}, {"PATH", (copy.root() / "bin").string() + ":" + getenv("PATH")}});
        ASSERT_TRUE(p->wait_for("登录地址"));
        int port = testing_support::port_in(p->out());
        if (c.opens) {
            // The shell creates the file before echo writes to it, hence the wait for a size above
            // zero. The error code keeps a file that does not exist yet from throwing. If nothing
            // ever arrives, the comparison below fails.
            testing_support::eventually([&] {
                std::error_code ec;
                const auto size = fs::file_size(copy.root() / "opened", ec);
                return !ec && size > 0;
            });
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1600));  // time it would have taken
        }
        auto opened = testing_support::read_file(copy.root() / "opened");
        if (c.opens) {
            EXPECT_EQ(opened, "http://127.0.0.1:" + std::to_string(port) + "/login\n");
        } else {
            EXPECT_EQ(opened, "");
        }
    }
}

TEST(ConsoleEntry, StartUpFailuresAreOneClearLine) {
    // An empty file name means no settings file is written and the case works through env alone.
    // An empty expected text means the program must start normally.
    struct Case {
        std::string file, text;
        std::map<std::string, std::optional<std::string>> env;
        std::string expected;
    };
    // The fragments name the setting at fault, and list items are counted from 1, so the null in
    // "[null]" is item 1. Both 70000 and 99999 are decimal numbers but above 65535, the highest
    // port.
    const Case cases[] = {
        {"config/tavrel.json", "{\"session_hours\": 12,}", {}, "tavrel.json: 不是合法的 JSON"},
        {"config/product.json", "[\"not\", \"an object\"]", {}, "product.json: 顶层必须是一个 JSON 对象"},
        {"config/tavrel.json", "{\"session_hours\": \"soon\"}", {}, "session_hours 不是数字"},
        {"config/product.json", "{\"cloud_concurrency\": {}}", {}, ""},  // an empty object is "not set"
        {"config/product.json", "{\"cloud_concurrency\": [2]}", {}, "cloud_concurrency 不是数字"},
        {"config/tavrel.json", "{\"servers\": \"backend\"}", {}, "servers 必须是列表"},
        {"config/tavrel.json", "{\"servers\": [null]}", {}, "servers 的第 1 项必须是对象"},
        {"config/tavrel.json", "{\"servers\": [{\"id\": 7}]}", {}, "id 必须是文本"},
        {"config/tavrel.json", "{\"servers\": [{\"id\": \"a\", \"port\": 70000}]}", {}, "port 不是有效端口"},
        {"", "", {{"OVRIN_PORT", "eighty"}}, "OVRIN_PORT 不是十进制整数"},
        {"", "", {{"OVRIN_PORT", "99999"}}, "OVRIN_PORT 不是有效端口"},
    };
    for (const auto& c : cases) {
        ProgramCopy copy;
        if (!c.file.empty()) copy.write(c.file, c.text);
        auto p = copy.start(c.env);
        if (c.expected.empty()) {
            ASSERT_TRUE(p->wait_for("登录地址")) << p->err();
            continue;
        }
        // Waiting for the exit first means the error text is complete when it is counted.
        auto status = p->wait();
        ASSERT_TRUE(status) << "still running for " << c.expected;
        EXPECT_EQ(*status, 1);
        auto err = lines(p->err());
        ASSERT_EQ(err.size(), 1u) << p->err();
        EXPECT_TRUE(err[0].starts_with("启动失败：")) << err[0];
        EXPECT_NE(err[0].find(c.expected), std::string::npos) << err[0];
        // Nothing on standard output: the settings are checked before any part of the banner is
        // printed.
        EXPECT_EQ(p->out(), "");
    }
}

TEST(ConsoleEntry, NoFreePortStopsWithTheBindError) {
    int base = testing_support::free_port_run(20);
    ASSERT_GT(base, 0);
    std::vector<std::unique_ptr<testing_support::PortHolder>> held;
    // The holders stay in the vector until the test ends, so none of the 20 ports becomes free
    // while the program looks for one.
    for (int p = base; p < base + 20; ++p) held.push_back(std::make_unique<testing_support::PortHolder>(p));
    ProgramCopy copy;
    auto p = copy.start({{"OVRIN_PORT", std::to_string(base)}});
    auto status = p->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    // The message names the port that was asked for, the first of the run.
    EXPECT_NE(p->err().find("无法监听 127.0.0.1:" + std::to_string(base)), std::string::npos) << p->err();
}

TEST(ConsoleEntry, ASecondCopyTakesTheNextPortOverTheSameData) {
    // A run of three makes sure the port after base was free as well, since the second start must
    // land on it.
    int base = testing_support::free_port_run(3);
    ASSERT_GT(base, 0);
    ProgramCopy copy;
    auto first = copy.start({{"OVRIN_PORT", std::to_string(base)}});
    ASSERT_TRUE(first->wait_for("登录地址"));
    EXPECT_EQ(testing_support::port_in(first->out()), base);
    // Started from the same ProgramCopy, so both processes share one root and its data while the
    // first is still running.
    auto second = copy.start({{"OVRIN_PORT", std::to_string(base)}});
    ASSERT_TRUE(second->wait_for("登录地址")) << second->err();
    EXPECT_EQ(testing_support::port_in(second->out()), base + 1);
    EXPECT_EQ(http_request(base + 1, "GET", "/favicon.ico").status, 204);
}

// After a kill or a quick stop the old run's connections are still closing
// (TIME_WAIT on the service's port): the next start takes the port again.
TEST(ConsoleEntry, ARestartTakesThePortAgainThoughItsConnectionsAreClosing) {
    struct Case {
        int signo;
        const char* why;
    } cases[] = {
        {SIGKILL, "killed with connections open"},
        {SIGTERM, "stopped and started again at once"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh run of ports, so connections left closing by the first case
        // cannot touch the second.
        int base = testing_support::free_port_run(3);
        ASSERT_GT(base, 0);
        ProgramCopy copy;
        auto first = copy.start({{"OVRIN_PORT", std::to_string(base)}});
        ASSERT_TRUE(first->wait_for("登录地址")) << c.why;
        ASSERT_EQ(testing_support::port_in(first->out()), base) << c.why;
        {
            // Connections the service closed first (each asked it to), and
            // keep-alive ones still open when it ends.
            for (int i = 0; i < 3; ++i) EXPECT_EQ(http_request(base, "GET", "/favicon.ico").status, 204) << c.why;
            // Kept in a vector so that they are still open when the signal arrives; they close at
            // the end of this block, before the second start.
            std::vector<std::unique_ptr<testing_support::HttpConnection>> open;
            for (int i = 0; i < 3; ++i) {
                open.push_back(std::make_unique<testing_support::HttpConnection>(base));
                open.back()->send("GET /favicon.ico HTTP/1.1\r\nHost: " + testing_support::host_for(base) + "\r\n\r\n");
                // Reading the answer proves the program has taken the connection and is serving
                // it, not that it merely waits to be accepted.
                EXPECT_EQ(open.back()->read_response().status, 204) << c.why;
            }
            first->signal(c.signo);
            // The first process must be gone before the next start, or the port would simply be in
            // use.
            ASSERT_TRUE(first->wait()) << c.why;
        }
        auto second = copy.start({{"OVRIN_PORT", std::to_string(base)}});
        ASSERT_TRUE(second->wait_for("登录地址")) << c.why << ": " << second->err();
        // Has to be base itself: a program that could not bind it would move on to base + 1 and
        // still print a login line.
        EXPECT_EQ(testing_support::port_in(second->out()), base) << c.why;
        EXPECT_EQ(http_request(base, "GET", "/favicon.ico").status, 204) << c.why;
    }
}

}  // namespace
