/*
 * Runs the curl program and turns what it leaves behind into a CurlResult. get and post_json only
 * build arguments and go through curl(), which spawns the process with stdout and stderr in two
 * temporary files, waits for it to end and then reads both. stdout becomes the body. stderr holds
 * curl's own messages, then MARK, then JSON with status, time and headers, which is split off
 * before the rest becomes the error text.
 */
#include "curl_runner.h"

#include <boost/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace sandbox_test {

namespace {

// Ends the write-out that curl sends to stderr after its own messages.
constexpr std::string_view MARK = "\n@@curl-result@@";

class TempFile {
public:
    TempFile() {
        char name[] = "/tmp/sandbox-curl-XXXXXX";
        fd_ = ::mkstemp(name);
        if (fd_ < 0) throw std::runtime_error("mkstemp failed");
        path_ = name;
    }
    ~TempFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace

std::optional<std::string> CurlResult::header(std::string_view name) const {
    if (!headers.is_object()) return std::nullopt;
    const auto* values = headers.as_object().if_contains(name);
    if (!values || !values->is_array() || values->as_array().empty()) return std::nullopt;
    return std::string(values->as_array()[0].as_string());
}

boost::json::value CurlResult::json() const {
    return boost::json::parse(body);
}

CurlResult curl(const std::string& url, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "curl",
        "-q",
        "--noproxy",
        "*",
        "-sS",
        "--max-time",
        "20",
        "-w",
        "%{stderr}" + std::string(MARK) + R"({"status":"%{http_code}","time":%{time_total},"headers":%{header_json}})"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    std::vector<char*> cargv;
    // These pointers lead into the strings of argv, so argv must not grow or change from here
    // until the process is spawned.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // Files rather than pipes: nobody reads until waitpid returns, and a pipe would fill up and
    // block curl on a large body.
    TempFile out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.fd(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd(), 2);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "curl", &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start curl");
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }

    CurlResult r;
    r.exit_code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.body = out.read();
    std::string e = err.read();
    // The last MARK counts, as the write-out comes after curl's messages. Without one, status
    // stays 0 and all of stderr is the error.
    auto at = e.rfind(MARK);
    if (at != std::string::npos) {
        boost::json::value w = boost::json::parse(e.substr(at + MARK.size()));
        // The status travels as a quoted string because curl writes 000 when no answer came, which
        // is not a valid JSON number; stoi makes it 0.
        r.status = std::stoi(std::string(w.at("status").as_string()));
        r.seconds = w.at("time").to_number<double>();
        r.headers = w.at("headers");
        e.resize(at);
    }
    r.error = e;
    return r;
}

CurlResult get(const std::string& url, const std::string& token) {
    std::vector<std::string> args;
    if (!token.empty()) args = {"-H", "Authorization: Bearer " + token};
    return curl(url, args);
}

CurlResult post_json(const std::string& url, const std::string& body, const std::string& token) {
    std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
    if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
    return curl(url, args);
}

}  // namespace sandbox_test
