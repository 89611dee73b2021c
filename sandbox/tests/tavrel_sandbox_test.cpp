// The tavrel-sandbox program as scripts start it: its first line names the
// base URL, the demo account logs in through it, and a signal ends it with
// status 0; with an installation folder it lays that out and serves both
// local engines' ComfyUI stand-ins.
#include "curl_runner.h"
#include "sandbox/stub_server.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

// Each test starts the real executable, reads its standard output line by line and takes the ports
// it listens on from those lines. Requests then go to these ports over HTTP, and most tests finish
// with a signal whose exit status is checked. The lines come in a fixed order and are consumed as
// they are read, so a test has to read past one it does not check to reach the next. Reading a
// line also serves as the wait for startup, which is why requests follow it. Files the program
// writes at its end are read after stop() has returned.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// tavrel-sandbox as a child process whose standard output the test reads;
// its standard error goes to `errors` when given.
class SandboxProcess {
public:
    // Takes the arguments by value because the program path is inserted in front and posix_spawn
    // wants writable char pointers. The pointers are collected after the insertion, which moves
    // the strings, and args has to stay untouched until the spawn call returns.
    explicit SandboxProcess(std::vector<std::string> args, const std::string& errors = {}) {
        args.insert(args.begin(), TAVREL_SANDBOX_EXE);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        // Close-on-exec keeps both pipe ends out of the child, and out of other children started
        // later. The copy that adddup2 makes on descriptor 1 does not carry the flag, so it is the
        // one that survives the exec.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // O_TRUNC empties the file at each start, so a second process given the same path leaves
        // just its own log there.
        if (!errors.empty())
            posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn returns the error number instead of setting errno. The result is kept and
        // checked after the file actions and the write end are released, so both go on failure
        // too.
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        // The parent's write end is closed next: while it stayed open, read() would never report
        // the end of output, and line() would sit out its whole timeout after the child had
        // exited.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        stdout_ = out[0];
        if (rc != 0) throw std::runtime_error("cannot start tavrel-sandbox");
    }
    // A pid still above zero means the child was not reaped, for example because a failed ASSERT
    // left the test early. The check matters: kill(-1) would signal every process the user may
    // signal. SIGKILL cannot be caught, so the blocking waitpid comes back.
    ~SandboxProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(stdout_);
    }

    // The next line of its standard output; empty at its end or after `timeout`.
    std::string line(std::chrono::milliseconds timeout = 10s) {
        // One deadline covers the whole call, so a line that arrives in small pieces does not
        // extend the timeout.
        auto deadline = Clock::now() + timeout;
        for (;;) {
            // The buffer is searched before polling because one read may bring several lines. With
            // "a\nb\n" read at once, this call returns "a" and the next returns "b" without
            // touching the pipe.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd pfd{stdout_, POLLIN, 0};
            // A negative timeout would make poll wait forever, so the remaining time is checked
            // first. A poll error ends the call like a timeout does, and text without its newline
            // stays in the buffer.
            if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return {};
            char buf[4096];
            ssize_t n = ::read(stdout_, buf, sizeof buf);
            // Zero is the end of output, reached when the child has exited or closed it; a
            // negative count is a read error.
            if (n <= 0) return {};
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Sends `signo` and returns the exit status (-1: killed, or no exit within `timeout`).
    int stop(int signo, std::chrono::milliseconds timeout = 5s) {
        ::kill(pid_, signo);
        return wait(timeout);
    }
    // Waits for the child to end by itself, without a signal. After a timeout pid_ is left as it
    // is, so the destructor still kills and reaps the child.
    int wait(std::chrono::milliseconds timeout = 5s) {
        auto deadline = Clock::now() + timeout;
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child is still running, so the loop can look
        // at the clock every 10 ms.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) return -1;
            std::this_thread::sleep_for(10ms);
        }
        // The child is reaped and its pid may be reused by the system, so the destructor must not
        // signal it.
        pid_ = -1;
        // Death by a signal gives -1, not a status. A stop(SIGTERM) that returns 0 therefore shows
        // that the program handled the signal and exited in order.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // The child while it has not been reaped, otherwise -1.
    pid_t pid_ = -1;
    // Read end of the child's standard output, owned by this object.
    int stdout_ = -1;
    // Bytes read from the pipe but not yet handed out as lines.
    std::string buffer_;
};

int port_from(const std::string& first_line) {
    std::smatch m;
    static const std::regex pattern(R"(^account service http://127\.0\.0\.1:(\d+)/api$)");
    if (!std::regex_match(first_line, m, pattern)) return 0;
    return std::stoi(m[1]);
}

// The values are pasted into the JSON unescaped, so they must not contain quotes, backslashes or
// control characters.
std::string login_body(const std::string& email, const std::string& password) {
    return R"({"email":")" + email + R"(","password":")" + password +
           R"(","device_id":"0b8f5c1e-2f4a-4c1d-9a7e-5d6c3b2a1f00","app_version":"1.0.0",)"
           R"("platform":"linux","arch":"x86_64","hostname":"h"})";
}

TEST(TavrelSandbox, ServesTheDemoAccountUntilSigterm) {
    // The process id in the name keeps test runs going on at the same time apart.
    auto port_file = std::filesystem::temp_directory_path() / ("tavrel-sandbox-port-" + std::to_string(::getpid()));
    // A file left by an earlier process with the same id could otherwise be read as this run's
    // port.
    std::filesystem::remove(port_file);
    SandboxProcess p({"--port-file", port_file.string()});
    std::string first = p.line();
    int port = port_from(first);
    ASSERT_GT(port, 0) << first;
    EXPECT_EQ(p.line(), "demo account: demo@lumaro.example / lumaro-demo");
    // Without an installation folder the port file holds a bare number; with one it holds a JSON
    // object. If nothing can be read, written is 0 and cannot equal the port.
    std::ifstream in(port_file);
    int written = 0;
    in >> written;
    EXPECT_EQ(written, port);
    std::filesystem::remove(port_file);

    std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api";
    EXPECT_EQ(sandbox_test::get(base + "/health").status, 200);
    auto in_ok = sandbox_test::post_json(base + "/auth/login", login_body("demo@lumaro.example", "lumaro-demo"));
    ASSERT_EQ(in_ok.status, 200) << in_ok.body;
    std::string token(in_ok.json().at("access_token").as_string());
    auto s = sandbox_test::get(base + "/auth/session", token);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.json().at("user").at("email"), "demo@lumaro.example");

    EXPECT_EQ(p.stop(SIGTERM), 0);
    // A refused connection has no HTTP status; it shows as a nonzero exit code of the request
    // itself.
    EXPECT_NE(sandbox_test::get(base + "/health").exit_code, 0);  // nothing listens any more
}

TEST(TavrelSandbox, GivenPortAndCredentialsAndSigint) {
    // A port found free may be taken by another program (an outgoing
    // connection's own port, say) before the stand-in binds it: another one
    // is tried then.
    int port = 0;
    // Optional, so that an attempt that failed can be destroyed, and its process with it, before
    // the next one is built in place.
    std::optional<SandboxProcess> started;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        {
            sandbox::StubServer probe{sandbox::StubRoutes()};
            port = probe.port();  // free again once the probe has gone
        }
        started.emplace(std::vector<std::string>{"--port", std::to_string(port), "--email", "me@example.com",
                                                 "--password", "s3cret", "--also-email", "you@example.com",
                                                 "--also-email", "them@example.com"});
        // A program that could not bind ends without the expected line, so port_from gives 0,
        // which differs from the port asked for.
        if (port_from(started->line()) != port) started.reset();
    }
    ASSERT_TRUE(started) << "five free ports were all taken before the stand-in could listen on them";
    SandboxProcess& p = *started;
    EXPECT_EQ(p.line(), "demo account: me@example.com / s3cret");
    std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api";
    EXPECT_EQ(sandbox_test::post_json(base + "/auth/login", login_body("me@example.com", "s3cret")).status, 200);
    // The additional addresses share the password given with --password; the default password is
    // refused for them.
    for (const char* also : {"you@example.com", "them@example.com"}) {
        EXPECT_EQ(sandbox_test::post_json(base + "/auth/login", login_body(also, "s3cret")).status, 200) << also;
        EXPECT_EQ(sandbox_test::post_json(base + "/auth/login", login_body(also, "lumaro-demo")).status, 401) << also;
    }
    // Given credentials replace the built-in demo account, they are not added to it.
    EXPECT_EQ(sandbox_test::post_json(base + "/auth/login", login_body("demo@lumaro.example", "lumaro-demo")).status,
              401);
    EXPECT_EQ(p.stop(SIGINT), 0);
}

TEST(TavrelSandbox, BadArgumentsAndATakenPortFail) {
    // Status 2 stands for a command line that is refused, status 1 for a port that cannot be
    // bound. Each row needs at least one argument, since args[0] labels its failure message.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--port", "abc"}, 2},
        {{"--port", "70000"}, 2},
        {{"--port"}, 2},  // option without its value
        {{"--colour", "red"}, 2},
        {{"--no-account"}, 2},  // nothing left to serve
        {{"--comfy-dir", "/tmp/x", "--render-ms", "soon"}, 2},
        {{"--comfy-dir", ""}, 2},
        {{"--state", ""}, 2},
        {{"--also-email", ""}, 2},
        {{"--also-email"}, 2},
        {{"--no-account", "--comfy-dir", "/tmp/x", "--state", "/tmp/x.json"}, 2},  // no account, no sessions
    };
    for (const auto& c : cases) {
        SandboxProcess p(c.args);
        // No signal is sent: the program has to give up by itself. If it started serving instead,
        // wait() would time out and return -1.
        EXPECT_EQ(p.wait(), c.status) << c.args[0];
    }
    // This server lives until the end of the test and so holds the port while the program tries to
    // bind it.
    sandbox::StubServer taken{sandbox::StubRoutes()};
    SandboxProcess p({"--port", std::to_string(taken.port())});
    EXPECT_EQ(p.wait(), 1);
}

int engine_port(const std::string& line, const std::string& engine) {
    std::smatch m;
    const std::regex pattern("^comfyui " + engine + R"( http://127\.0\.0\.1:(\d+)$)");
    if (!std::regex_match(line, m, pattern)) return 0;
    return std::stoi(m[1]);
}

// Returns the bytes unchanged, or an empty string when the file cannot be opened.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh directory, removed with its contents on destruction. The tests declare it before the
// SandboxProcess, so the process is gone before its files are deleted.
class TempDir {
public:
    TempDir() {
        // A writable array, not a pointer to a literal, because mkdtemp replaces the six X
        // characters in place.
        char name[] = "/tmp/tavrel-sandbox-comfy-XXXXXX";
        if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Where the workbench looks for the gateway when nothing else is set: below
// the account base. It takes the tokens the demo account's logins give and
// nothing else, and its jobs end in a PNG drawn from the prompt.
TEST(TavrelSandbox, ServesTheGatewayBelowTheAccountBase) {
    TempDir tmp;
    const auto timings = tmp.path() / "timings.jsonl";
    // The 300 ms set here are the lower bound checked against the timings file at the end.
    SandboxProcess p({"--job-ms", "300", "--timings-file", timings.string()});
    int port = port_from(p.line());
    ASSERT_GT(port, 0);
    p.line();  // the demo account
    std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api";
    EXPECT_EQ(p.line(), "gateway " + base + "/predict/v1");

    std::string gateway = base + "/predict/v1";
    EXPECT_EQ(sandbox_test::get(gateway + "/health").status, 200);
    auto in = sandbox_test::post_json(base + "/auth/login", login_body("demo@lumaro.example", "lumaro-demo"));
    ASSERT_EQ(in.status, 200) << in.body;
    std::string token(in.json().at("access_token").as_string());

    // The token is a parameter so that the refused and the accepted submissions differ in nothing
    // but the token and the prompt.
    auto submit = [&](const std::string& prompt, const std::string& t) {
        return sandbox_test::post_json(
            gateway + "/images/generations",
            R"({"tier":"high","prompt":")" + prompt + R"(","size":"1K","ratio":"16:9","images":[]})", t);
    };
    EXPECT_EQ(submit("a fox", "not-a-token").status, 401);
    EXPECT_EQ(sandbox_test::get(base + "/predict/v2/health").status, 404);  // still the account's 404 elsewhere

    std::vector<std::string> pictures;
    for (std::string prompt : {"a fox", "a lighthouse"}) {
        auto s = submit(prompt, token);
        ASSERT_EQ(s.status, 200) << s.body;
        std::string id(s.json().at("job_id").as_string());
        boost::json::value job;
        auto deadline = Clock::now() + 10s;
        // Polls every 100 ms and gives up after 10 s. The status check below the loop tells a
        // finished job from one that ran out of time.
        do {
            std::this_thread::sleep_for(100ms);
            job = sandbox_test::get(gateway + "/images/jobs/" + id, token).json();
        } while (job.at("status") != "done" && Clock::now() < deadline);
        ASSERT_EQ(job.at("status"), "done") << job;
        // Size "1K" at ratio 16:9 gives a width of 1024 and a height of 1024 * 9 / 16 = 576.
        EXPECT_EQ(job.at("width"), 1024);
        EXPECT_EQ(job.at("height"), 576);
        pictures.emplace_back(job.at("b64_json").as_string());
    }
    // Eight base64 characters encode six bytes, so this compares the first six of the signature's
    // eight.
    EXPECT_EQ(pictures[0].substr(0, 8), "iVBORw0K");  // a PNG's signature in base64
    EXPECT_NE(pictures[0], pictures[1]);              // drawn from the prompt
    EXPECT_EQ(p.stop(SIGTERM), 0);

    // On the way out: one line per job, when it was submitted and first done.
    std::ifstream lines(timings);
    std::vector<boost::json::object> jobs;
    for (std::string line; std::getline(lines, line);) jobs.push_back(boost::json::parse(line).as_object());
    // Two entries for three submissions: the one refused with 401 leaves no line.
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].at("prompt"), "a fox");
    EXPECT_EQ(jobs[1].at("prompt"), "a lighthouse");
    for (const auto& j : jobs) {
        EXPECT_EQ(j.at("id").as_string().size(), 32u);
        // The times are in seconds, so 300 ms is 0.3.
        EXPECT_GE(j.at("done").to_number<double>() - j.at("submitted").to_number<double>(), 0.3) << j;
    }
}

TEST(TavrelSandbox, LaysOutTheInstallFolderAndServesBothEngines) {
    namespace fs = std::filesystem;
    TempDir tmp;
    const fs::path root = tmp.path() / "tamselimage";
    // A file already there is someone's: it stays as it was.
    const fs::path vae = root / "ComfyUI/models/vae/ae.safetensors";
    fs::create_directories(vae.parent_path());
    std::ofstream(vae) << "real weights";
    const fs::path port_file = tmp.path() / "ports.json";

    // The folder already holds the vae file at this point, so the program meets it during the
    // layout.
    SandboxProcess p({"--comfy-dir", root.string(), "--port-file", port_file.string(), "--render-ms", "10"});
    int account = port_from(p.line());
    ASSERT_GT(account, 0);
    EXPECT_EQ(p.line(), "demo account: demo@lumaro.example / lumaro-demo");
    EXPECT_EQ(p.line(), "gateway http://127.0.0.1:" + std::to_string(account) + "/api/predict/v1");
    // The qwen line comes before the tamsel line; read the other way round, both ports would be 0.
    int qwen = engine_port(p.line(), "qwen");
    int tamsel = engine_port(p.line(), "tamsel");
    ASSERT_GT(qwen, 0);
    ASSERT_GT(tamsel, 0);
    EXPECT_EQ(p.line(), "local engines in " + root.string());

    // Parsed values are compared, so spacing and the order of the keys in the file do not matter.
    boost::json::value ports = boost::json::parse(read_file(port_file));
    EXPECT_EQ(ports, boost::json::parse("{\"account\": " + std::to_string(account) + ", \"qwen\": " +
                                        std::to_string(qwen) + ", \"tamsel\": " + std::to_string(tamsel) + "}"));

    // The vae file created above is not in this list, because these are expected to be empty
    // placeholders while that one keeps its content.
    const char* files[] = {
        "runtime/qwen-image-2.1/ComfyUI/models/diffusion_models/qwen-image-2.1-UC-int8_convrot.safetensors",
        "runtime/qwen-image-2.1/ComfyUI/models/text_encoders/qwen3vl_8b_int8_convrot.safetensors",
        "runtime/qwen-image-2.1/ComfyUI/models/vae/qwen_image_2.1_vae_bf16.safetensors",
        "ComfyUI/models/diffusion_models/tamsel_image_turbo_fp8_scaled.safetensors",
        "ComfyUI/models/diffusion_models/tamsel_image_edit_fp8_scaled.safetensors",
        "ComfyUI/models/text_encoders/qwen3vl_8b_fp8_scaled.safetensors",
    };
    for (const char* f : files) {
        EXPECT_TRUE(fs::is_regular_file(root / f)) << f;
        EXPECT_EQ(fs::file_size(root / f), 0u) << f;
    }
    EXPECT_EQ(read_file(vae), "real weights");
    for (const char* script : {"scripts/start-qwen.sh", "scripts/start-comfyui.sh"}) {
        fs::path s = root / script;
        ASSERT_TRUE(fs::is_regular_file(s)) << script;
        EXPECT_NE(fs::status(s).permissions() & fs::perms::owner_exec, fs::perms::none) << script;
        // The script is run directly through the shell, which is why it needs the execute bit
        // checked above. The path goes in unquoted, which works because it contains no spaces.
        EXPECT_EQ(std::system((s.string() + " >/dev/null").c_str()), 0) << script;
    }
    // The PowerShell scripts are checked for existence and not run.
    EXPECT_TRUE(fs::is_regular_file(root / "scripts/start-qwen.ps1"));
    EXPECT_TRUE(fs::is_regular_file(root / "scripts/start-comfyui.ps1"));

    for (int port : {qwen, tamsel}) {
        std::string base = "http://127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(sandbox_test::get(base + "/system_stats").status, 200);
        EXPECT_EQ(sandbox_test::get(base + "/queue").json(),
                  boost::json::parse(R"({"queue_running": [], "queue_pending": []})"));
    }
    EXPECT_EQ(sandbox_test::get("http://127.0.0.1:" + std::to_string(account) + "/api/health").status, 200);
    EXPECT_EQ(p.stop(SIGTERM), 0);
    // The same signal has to close the engines' ports, not just the account's.
    EXPECT_NE(sandbox_test::get("http://127.0.0.1:" + std::to_string(qwen) + "/system_stats").exit_code, 0);
}

TEST(TavrelSandbox, EnginesWithoutTheAccountOnGivenPorts) {
    int qwen = 0, tamsel = 0;
    {
        // Both probes are alive at the same time, so the two ports are sure to differ.
        sandbox::StubServer a{sandbox::StubRoutes()}, b{sandbox::StubRoutes()};
        qwen = a.port();
        tamsel = b.port();  // free again once the probes have gone
    }
    TempDir tmp;
    SandboxProcess p({"--no-account", "--comfy-dir", (tmp.path() / "root").string(), "--qwen-port",
                      std::to_string(qwen), "--tamsel-port", std::to_string(tamsel)});
    // With --no-account no account, demo or gateway line is printed, so the first line is already
    // the qwen engine's.
    EXPECT_EQ(engine_port(p.line(), "qwen"), qwen);
    EXPECT_EQ(engine_port(p.line(), "tamsel"), tamsel);
    EXPECT_EQ(sandbox_test::get("http://127.0.0.1:" + std::to_string(tamsel) + "/system_stats").status, 200);
    EXPECT_EQ(p.stop(SIGINT), 0);
}

// With --state the demo's logins outlive the program, as at the real
// service: a token from before a restart is still good after it, on the new
// port. The file holds live credentials and is written for its owner alone.
TEST(TavrelSandbox, KeepsItsSessionsInTheStateFileAcrossARestart) {
    TempDir tmp;
    const auto state = tmp.path() / "sessions.json";
    const auto errors = tmp.path() / "stderr";
    std::string token;
    {
        SandboxProcess p({"--state", state.string()}, errors.string());
        int port = port_from(p.line());
        ASSERT_GT(port, 0);
        std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api";
        auto in = sandbox_test::post_json(base + "/auth/login", login_body("demo@lumaro.example", "lumaro-demo"));
        ASSERT_EQ(in.status, 200) << in.body;
        token = std::string(in.json().at("access_token").as_string());
        // The process has exited before the state file and the log are examined, so both are
        // complete.
        EXPECT_EQ(p.stop(SIGTERM), 0);
    }
    ASSERT_TRUE(std::filesystem::is_regular_file(state));
    EXPECT_EQ(std::filesystem::status(state).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(read_file(errors).find(token), std::string::npos) << "no token in the log";

    // Same state file and same error path as the first run; the log is truncated on start, so the
    // check at the end sees the second run's lines.
    SandboxProcess p({"--state", state.string()}, errors.string());
    int port = port_from(p.line());
    ASSERT_GT(port, 0);
    std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api";
    // No login happens in this run: the token can be known from the state file alone.
    auto s = sandbox_test::get(base + "/auth/session", token);
    EXPECT_EQ(s.status, 200) << s.body;
    // The gateway below it takes the token too.
    auto job =
        sandbox_test::post_json(base + "/predict/v1/images/generations",
                                R"({"tier":"high","prompt":"a fox","size":"1K","ratio":"1:1","images":[]})", token);
    EXPECT_EQ(job.status, 200) << job.body;
    EXPECT_EQ(p.stop(SIGTERM), 0);
    // The count is 1 because the first run had a single login.
    EXPECT_NE(read_file(errors).find("tavrel-sandbox: 1 session(s) taken from " + state.string()), std::string::npos)
        << read_file(errors);
}

// A damaged state file is one line on standard error and no sessions; the
// demo account logs in all the same, and its login replaces the file.
TEST(TavrelSandbox, ADamagedStateFileStartsWithNoSessions) {
    TempDir tmp;
    const auto state = tmp.path() / "sessions.json";
    const auto errors = tmp.path() / "stderr";
    // An unfinished array with a control character in it, which no JSON parser accepts. The
    // temporary stream closes at the end of the statement, so the file is complete before the
    // program starts.
    std::ofstream(state) << "{\"version\": 1, \"sessions\": [\x01";
    SandboxProcess p({"--state", state.string()}, errors.string());
    int port = port_from(p.line());
    ASSERT_GT(port, 0);
    std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api";
    auto in = sandbox_test::post_json(base + "/auth/login", login_body("demo@lumaro.example", "lumaro-demo"));
    ASSERT_EQ(in.status, 200) << in.body;
    EXPECT_EQ(p.stop(SIGTERM), 0);
    std::string log = read_file(errors);
    std::vector<std::string> lines;
    std::istringstream in_log(log);
    for (std::string line; std::getline(in_log, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << log;  // that line, the login's and the stop's
    // The whole line has to match; the wildcards stand for the directory and for the parser's
    // reason, which are not fixed here.
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex("tavrel-sandbox: .*sessions\\.json is damaged: .*; starting with no sessions")))
        << log;
    // The new login's token is in the file, so the damaged content did not stop sessions from
    // being saved.
    EXPECT_NE(read_file(state).find(std::string(in.json().at("access_token").as_string())), std::string::npos);
}

}  // namespace
