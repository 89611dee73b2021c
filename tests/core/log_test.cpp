// The standard-error log written in batches: every line whole and in the
// order each thread logged it, out without a flush within moments, and a
// line larger than a batch as whole as the rest. Standard error goes to a
// file for each case.
#include "core/log.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Standard error into a file while it lives.
class StderrToFile {
public:
    explicit StderrToFile(const std::filesystem::path& file) : file_(file) {
        core::flush_log();
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrToFile() {
        core::flush_log();
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    std::string text() const { return testing_support::read_file(file_); }

private:
    std::filesystem::path file_;
    int saved_ = -1;
};

TEST(ErrorLog, LinesOfManyThreadsComeOutWholeAndInTheirOrder) {
    testing_support::TempDir dir;
    StderrToFile err(dir.path() / "err.txt");
    constexpr int THREADS = 8, LINES = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < LINES; ++i)  // lengths from a few bytes to a few hundred
                core::log_line("t" + std::to_string(t) + " " + std::to_string(i) + " " + std::string(i % 300, 'x'));
        });
    for (auto& th : threads) th.join();
    core::flush_log();
    std::istringstream in(err.text());
    std::map<int, int> next;
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        int t = -1, i = -1;
        char pad[8] = {};
        ASSERT_GE(std::sscanf(line.c_str(), "t%d %d %7s", &t, &i, pad), 2) << line;
        ASSERT_EQ(next[t], i) << "thread " << t << " out of order";
        ASSERT_EQ(line.size(), ("t" + std::to_string(t) + " " + std::to_string(i) + " ").size() + i % 300) << line;
        next[t] = i + 1;
    }
    EXPECT_EQ(lines, THREADS * LINES);
}

TEST(ErrorLog, ALineGoesOutWithoutAFlush) {
    testing_support::TempDir dir;
    StderrToFile err(dir.path() / "err.txt");
    const auto from = std::chrono::steady_clock::now();
    core::log_line("  GET /api/product 200");
    ASSERT_TRUE(testing_support::eventually([&] { return err.text() == "  GET /api/product 200\n"; }));
    EXPECT_LT(std::chrono::steady_clock::now() - from,
              testing_support::scaled(core::LOG_FLUSH_EVERY + std::chrono::milliseconds(400)));
}

TEST(ErrorLog, ALineLargerThanABatchAndATraceGoOutWhole) {
    testing_support::TempDir dir;
    StderrToFile err(dir.path() / "err.txt");
    const std::string big(3 << 20, 'b');
    core::log_line("before");
    core::log_line(big);
    // A trace is written at once, after what came before it.
    core::log_failure("GET /x", std::runtime_error("boom"));
    EXPECT_EQ(err.text(), "before\n" + big + "\nTraceback (GET /x):\n  std::runtime_error: boom\n");
}

}  // namespace
