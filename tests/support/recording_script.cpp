/*
 * Writes a shell script that talks with the test through three files beside it. The script leaves
 * ".record" for wait_for_run() to parse, waits for the ".go" of release() when held, and creates
 * ".done" for ended(). The record is written under another name and then renamed, so once it
 * exists it is complete. These methods do not delete the files, so ran() and ended() do not reset
 * between runs.
 */
#include "support/recording_script.h"

#include "support/temp_dir.h"

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// Single quotes for the shell: the paths of a test may hold anything.
std::string sh_quote(const std::string& s) {
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: a'b becomes 'a'\''b'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool poll(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

std::string ScriptRecord::get(const std::string& key) const {
    for (const auto& [k, v] : lines)
        if (k == key) return v;
    return {};
}

std::vector<std::string> ScriptRecord::all(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : lines)
        if (k == key) out.push_back(v);
    return out;
}

RecordingScript::RecordingScript(fs::path script, bool hold)
    : script_(std::move(script)),
      record_(script_.string() + ".record"),
      go_(script_.string() + ".go"),
      done_(script_.string() + ".done") {
    // The descriptors are read while the shell's own streams are what it was
    // given (a command substitution's subshell reads /proc/$$, the parent).
    std::string text = "#!/bin/sh\nPATH=/usr/bin:/bin:$PATH\nrec=" + sh_quote(record_.string()) + "\n" +
                       "go=" + sh_quote(go_.string()) + "\n" + "done=" + sh_quote(done_.string()) + "\n" + R"SH(
fd0=$(readlink /proc/$$/fd/0)
fd1=$(readlink /proc/$$/fd/1)
fd2=$(readlink /proc/$$/fd/2)
held=$(for f in /proc/$$/fd/*; do readlink "$f"; done)
sid=$(cut -d' ' -f6 /proc/$$/stat)
{
  printf 'argv0=%s\n' "$0"
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  printf 'cwd=%s\n' "$(pwd)"
  printf 'pid=%s\n' "$$"
  printf 'sid=%s\n' "$sid"
  printf 'fd0=%s\nfd1=%s\nfd2=%s\n' "$fd0" "$fd1" "$fd2"
  printf '%s\n' "$held" | sed 's/^/held=/'
} > "$rec.tmp"
mv "$rec.tmp" "$rec"
)SH";
    // 1000 turns of 0.02 s make the 20 s limit, so a test that fails before release() leaves no
    // script waiting for good. A ".go" that exists beforehand skips the wait.
    if (hold) text += "i=0\nwhile [ ! -e \"$go\" ] && [ $i -lt 1000 ]; do sleep 0.02; i=$((i+1)); done\n";
    text += ": > \"$done\"\n";
    fs::create_directories(script_.parent_path());
    std::ofstream(script_, std::ios::binary | std::ios::trunc) << text;
}

std::optional<ScriptRecord> RecordingScript::wait_for_run(std::chrono::milliseconds timeout) const {
    if (!poll([&] { return fs::exists(record_); }, timeout)) return std::nullopt;
    ScriptRecord r;
    std::istringstream in(read_file(record_));
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=' only, so "arg=a=b" gives the key "arg" and the value "a=b". A
        // line without one, such as the rest of an argument that holds a newline, is dropped.
        auto eq = line.find('=');
        if (eq != std::string::npos) r.lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return r;
}

bool RecordingScript::ran() const {
    return fs::exists(record_);
}

void RecordingScript::release() const {
    std::ofstream(go_) << "go\n";
}

bool RecordingScript::ended() const {
    return fs::exists(done_);
}

bool wait_until_gone(int pid, std::chrono::milliseconds timeout) {
    // A child of the test itself keeps its /proc entry until it is waited for, so reap it before
    // or while this polls.
    return poll([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, timeout);
}

}  // namespace testing_support
