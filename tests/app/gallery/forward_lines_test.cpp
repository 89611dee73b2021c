// Whole lines read forwards from an offset: line ends of every kind, across
// the reader's 64 KiB blocks, a line over the cap and a torn tail.
#include "app/gallery/forward_lines.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Read {
    std::vector<std::optional<std::string>> lines;  // none for a line over the cap
    std::int64_t end = 0;
};

Read read_all(const std::string& bytes, std::int64_t from = 0, std::int64_t cap = 1 << 20) {
    testing_support::TempDir dir;
    const auto file = dir.write("f.jsonl", bytes);
    const auto in = platform::FileHandle::open_read(file);
    Read r;
    r.end =
        app::read_lines_forward(in, from, static_cast<std::int64_t>(bytes.size()), cap, [&](const app::ForwardLine& l) {
            r.lines.push_back(l.text ? std::optional<std::string>(std::string(*l.text)) : std::nullopt);
            return true;
        });
    return r;
}

TEST(ForwardLinesTest, LineEndsBlocksCapAndTornTail) {
    const std::string block_minus_one(65535, 'a');  // its line end falls on the block's edge
    struct Case {
        const char* name;
        std::string bytes;
        std::int64_t cap;
        std::vector<std::optional<std::string>> lines;
        std::int64_t end;  // -1: the whole file
    };
    const std::vector<Case> cases = {
        {"LF", "a\nbb\n", 1 << 20, {"a", "bb"}, -1},
        {"CR LF", "a\r\nbb\r\n", 1 << 20, {"a", "bb"}, -1},
        {"CR", "a\rbb\r", 1 << 20, {"a", "bb"}, -1},
        {"blank lines", "\n\na\n", 1 << 20, {"", "", "a"}, -1},
        {"torn tail", "a\nbb", 1 << 20, {"a"}, 2},
        {"nothing whole", "abc", 1 << 20, {}, 0},
        {"CR LF across blocks", block_minus_one + "\r\nz\n", 1 << 20, {block_minus_one, "z"}, -1},
        {"LF on the block's edge", block_minus_one + "\nz\n", 1 << 20, {block_minus_one, "z"}, -1},
        {"a long line over blocks", std::string(200000, 'b') + "\nz\n", 1 << 20, {std::string(200000, 'b'), "z"}, -1},
        {"over the cap", "aaaa\n" + std::string(200000, 'b') + "\nz\n", 100, {"aaaa", std::nullopt, "z"}, -1},
        {"just at the cap", std::string(100, 'c') + "\n", 100, {std::string(100, 'c')}, -1},
        {"a torn line over the cap", "a\n" + std::string(200000, 'b'), 100, {"a"}, 2},
    };
    for (const auto& c : cases) {
        const Read r = read_all(c.bytes, 0, c.cap);
        EXPECT_EQ(r.lines, c.lines) << c.name;
        EXPECT_EQ(r.end, c.end < 0 ? static_cast<std::int64_t>(c.bytes.size()) : c.end) << c.name;
    }
}

TEST(ForwardLinesTest, GoesOnFromWhereItStopped) {
    // A CR read as a line end first, its LF arriving after: a blank line,
    // never a line glued to the next.
    const Read first = read_all("a\r", 0);
    EXPECT_EQ(first.lines, (std::vector<std::optional<std::string>>{"a"}));
    const Read then = read_all("a\r\nb\n", first.end);
    EXPECT_EQ(then.lines, (std::vector<std::optional<std::string>>{"", "b"}));
}

}  // namespace
