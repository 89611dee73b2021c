// A shell script for tests of what starts one: when run, it writes down how
// it was started (arguments, working directory, process and session ids, its
// standard streams, every descriptor it holds) to a record file, and may then
// wait for the test to release it. Test threads only.
#pragma once

#include "support/wait.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// What one run of the script found, as "key=value" lines.
struct ScriptRecord {
    std::vector<std::pair<std::string, std::string>> lines;

    std::string get(const std::string& key) const;               // the first value, or ""
    std::vector<std::string> all(const std::string& key) const;  // every value, in order
};

class RecordingScript {
public:
    // Writes the script at `script` (parents created). Its record goes to
    // `script` + ".record", written whole once it has looked; with `hold` it
    // then waits (up to 20 s) until release() before it ends.
    RecordingScript(std::filesystem::path script, bool hold = false);

    const std::filesystem::path& path() const { return script_; }

    // The record of the run, once there is one, or nothing after `timeout`
    // (by default 10 s, scaled for this machine).
    std::optional<ScriptRecord> wait_for_run(
        std::chrono::milliseconds timeout = scaled(std::chrono::seconds(10))) const;
    bool ran() const;  // a record exists now

    void release() const;  // lets a held script end
    // Whether the run has ended (it writes a last mark once released).
    bool ended() const;

private:
    std::filesystem::path script_;
    std::filesystem::path record_;
    std::filesystem::path go_;
    std::filesystem::path done_;
};

// Polls until `pid` is no longer a process (a zombie still is one), or
// gives up after `timeout`.
bool wait_until_gone(int pid, std::chrono::milliseconds timeout = scaled(std::chrono::seconds(10)));

}  // namespace testing_support
