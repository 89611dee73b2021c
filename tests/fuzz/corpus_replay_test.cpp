// Every seed and every input a fuzzer once broke on, replayed through the same
// target functions the libFuzzer executables run: fuzz/corpus/<target>/* and
// fuzz/regressions/<target>/*. A target ends the process on a broken promise,
// so a regression comes back as a failed (crashed) test.
#include "fuzz/targets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace fuzz {

// Test names and failures show the target's name, not its bytes.
void PrintTo(const Target& t, std::ostream* os) {
    *os << t.name;
}

}  // namespace fuzz

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_of(std::string_view target, std::string_view kind) {
    std::vector<fs::path> files;
    const fs::path dir = fs::path(OVRIN_SOURCE_DIR) / "fuzz" / kind / std::string(target);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    return files;
}

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CorpusReplay : public testing::TestWithParam<fuzz::Target> {};

TEST_P(CorpusReplay, EverySeedAndRegressionRunsClean) {
    const fuzz::Target& target = GetParam();
    const auto seeds = inputs_of(target.name, "corpus");
    EXPECT_FALSE(seeds.empty()) << "no seed corpus for " << target.name;
    auto all = seeds;
    for (auto& f : inputs_of(target.name, "regressions")) all.push_back(std::move(f));
    for (const auto& file : all) {
        SCOPED_TRACE(file.string());
        const std::string bytes = read_all(file);
        EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    }
}

// The empty input and a single byte of each value reach every target's
// shortest paths, which a corpus rarely keeps.
TEST_P(CorpusReplay, TinyInputsRunClean) {
    const fuzz::Target& target = GetParam();
    EXPECT_EQ(target.run(nullptr, 0), 0);
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        EXPECT_EQ(target.run(&byte, 1), 0) << "byte " << b;
    }
}

// Every folder under fuzz/corpus and fuzz/regressions names a target, so an
// input filed under a misspelt name is not silently skipped.
TEST(CorpusReplay, EveryFolderNamesATarget) {
    for (std::string_view kind : {"corpus", "regressions"}) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(fs::path(OVRIN_SOURCE_DIR) / "fuzz" / kind, ec)) {
            if (!entry.is_directory()) continue;
            const std::string name = entry.path().filename().string();
            // The HTTP front's inputs need a running service: its own test
            // (app_http_front_replay_test) replays them.
            bool known = name == "http_front";
            for (const auto& t : fuzz::TARGETS) known = known || t.name == name;
            EXPECT_TRUE(known) << kind << "/" << name << " is not a fuzz target";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, testing::ValuesIn(fuzz::TARGETS),
                         [](const testing::TestParamInfo<fuzz::Target>& info) { return std::string(info.param.name); });

}  // namespace
