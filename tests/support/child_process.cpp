/*
 * Runs a program through fork and execv with its output going to two files in a temporary
 * directory, which a test can poll while the child runs and read again after it ended. Files
 * rather than pipes mean that a child which prints a lot is not held up by a slow reader. wait()
 * and the destructor share reaped_: once a status has been collected, the pid is neither waited
 * for nor killed by them again. The port helpers at the end find or occupy loopback ports.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <thread>

namespace testing_support {

ChildProcess::ChildProcess(const ChildOptions& o) {
    const std::string out = (io_.path() / "stdout").string();
    const std::string err = (io_.path() / "stderr").string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A setup step that fails ends in _exit, which skips the exit handlers and stream flushes
        // copied from the test process. The code tells the step: 126 for the directory, 125 for
        // the descriptor limit, 127 when execv returns.
        if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) _exit(126);
        for (const auto& [k, v] : o.env) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        if (o.close_stdio) {
            ::close(1);
            ::close(2);
        } else {
            int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fo, 1);
            ::dup2(fe, 2);
        }
        // Set after the output files are open, so a very small limit hits the program and not this
        // setup.
        if (o.max_open_files > 0) {
            rlimit limit{static_cast<rlim_t>(o.max_open_files), static_cast<rlim_t>(o.max_open_files)};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
        }
        std::vector<char*> args;
        for (const auto& a : o.argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
}

std::string ChildProcess::out() const {
    return read_file(io_.path() / "stdout");
}

std::string ChildProcess::err() const {
    return read_file(io_.path() / "stderr");
}

bool ChildProcess::wait_for(const std::string& text, bool on_stderr, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if ((on_stderr ? err() : out()).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    // After a collected status this gives nullopt too, so nullopt alone does not prove that the
    // child still runs.
    if (reaped_) return std::nullopt;
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            // As a shell reports it: a child killed by SIGKILL (9) gives 137.
            return 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ChildProcess::signal(int signo) const {
    ::kill(pid_, signo);
}

int port_in(const std::string& text) {
    std::smatch m;
    static const std::regex re(R"(http://127\.0\.0\.1:(\d+)/login)");
    return std::regex_search(text, m, re) ? std::stoi(m[1]) : 0;
}

int free_port() {
    // The address keeps port 0, so bind lets the kernel choose a port and getsockname reads it
    // back. Closing the socket frees it for the caller, and for others.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

PortHolder::PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
}

PortHolder::~PortHolder() {
    ::close(fd_);
}

int free_port_run(int n) {
    // Start somewhere different for each process, so parallel tests rarely meet.
    for (int base = 20000 + (::getpid() % 300) * 97; base < 60000; base += n + 13) {
        bool all = true;
        // Each holder is a temporary that gives its port back at once; the first busy port ends
        // this run. With pid 1000 and n = 3, base goes 29700, 29716 and so on.
        for (int p = base; p < base + n && all; ++p) all = PortHolder(p).ok();
        if (all) return base;
    }
    return 0;
}

}  // namespace testing_support
