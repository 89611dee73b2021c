// A program of the build started as a child process with its own
// environment, working directory and captured output, for tests of the
// entries as a user starts them.
#pragma once

#include "support/temp_dir.h"
#include "support/wait.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ChildOptions {
    std::vector<std::string> argv;                          // argv[0] is a path
    std::map<std::string, std::optional<std::string>> env;  // set, or unset when nullopt
    std::filesystem::path cwd;                              // inherited when empty
    bool close_stdio = false;                               // start with no stdout/stderr at all
    int max_open_files = 0;                                 // the child's descriptor limit; 0: inherited
};

class ChildProcess {
public:
    explicit ChildProcess(const ChildOptions& options);
    ~ChildProcess();  // kills the child if it still runs

    int pid() const { return pid_; }
    std::string out() const;  // what it wrote to standard output so far
    std::string err() const;  // ... and to standard error

    // Polls until `text` shows in the output (stdout or stderr as asked), at
    // most `timeout` (by default 10 s, scaled for this machine).
    bool wait_for(const std::string& text, bool on_stderr = false,
                  std::chrono::milliseconds timeout = scaled(std::chrono::seconds(10))) const;

    // The exit status, or nothing when it still runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = scaled(std::chrono::seconds(10)));

    void signal(int signo) const;

private:
    TempDir io_;
    int pid_ = -1;
    bool reaped_ = false;
};

// The port in a "http://127.0.0.1:PORT/login" line of `text`, or 0.
int port_in(const std::string& text);

// A port of 127.0.0.1 that is free right now.
int free_port();

// A first port of `n` consecutive ports of 127.0.0.1 that are all free now.
int free_port_run(int n);

// Holds a listening socket on 127.0.0.1:port for as long as it lives.
class PortHolder {
public:
    explicit PortHolder(int port);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_;
    bool ok_;
};

}  // namespace testing_support
