/*
 * Runs Python scripts through the shell and returns what they print. Both entry points put PRELUDE
 * before the script and write it to a TempDir that lives until they return; run() then reads the
 * pipe to its end before it asks for the exit status. Cases travel as hex, so a newline or a zero
 * byte in one cannot break the file of one case per line.
 */
#include "support/python_oracle.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <array>
#include <cstdio>
#include <memory>
#include <sstream>

namespace testing_support {

namespace {

constexpr std::string_view PRELUDE =
    "import sys\n"
    "def cases(path):\n"
    "    with open(path, encoding='ascii') as f:\n"
    "        return [bytes.fromhex(line.strip()) for line in f]\n";

// The command's standard output and error, and whether it exited with 0.
std::string run(const std::string& cmd, bool* ok) {
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    if (!p) {
        *ok = false;
        return out;
    }
    std::array<char, 65536> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int status = pclose(p);
    *ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

}  // namespace

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so that a byte from 0x80 up does not become a negative index; 0x4F gives "4f".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

std::string unhex(std::string_view text) {
    // Setting bit 0x20 lowers a letter, so both cases work: 'B' becomes 'b', and 98 - 97 + 10 is
    // 11. Characters are not checked, and an odd last digit is dropped.
    auto value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(value(text[i]) << 4 | value(text[i + 1]));
    return out;
}

std::string python_run(std::string_view script) {
    TempDir d;
    auto file = d.write("script.py", std::string(PRELUDE) + std::string(script));
    bool ok = false;
    std::string out = run("/usr/bin/python3 " + file.string() + " 2>&1", &ok);
    EXPECT_TRUE(ok) << out;
    return out;
}

std::vector<std::string> python_answers(std::string_view script, const std::vector<std::string>& cases) {
    TempDir d;
    std::string lines;
    for (const auto& c : cases) lines += hex(c) + "\n";
    auto input = d.write("cases.txt", lines);
    auto file = d.write("script.py", std::string(PRELUDE) + std::string(script));
    bool ok = false;
    // Kept apart from the answers, so that a warning from Python is not counted as one.
    auto errors = d.path() / "stderr.txt";
    std::string out = run("/usr/bin/python3 " + file.string() + " " + input.string() + " 2>" + errors.string(), &ok);
    EXPECT_TRUE(ok) << "python3 failed:\n" << read_file(errors);
    std::vector<std::string> answers;
    std::istringstream s(out);
    for (std::string line; std::getline(s, line);) answers.push_back(line);
    EXPECT_EQ(answers.size(), cases.size()) << "python3 gave one answer per case";
    return answers;
}

}  // namespace testing_support
