// The four node graphs against fixtures written by hand from the graph
// tables, compared as JSON text: member order, integers against numbers with
// a fraction, the links' integer indexes and the dotted input name all show.
#include "local_engine/workflows.h"

#include "core/config_file.h"
#include "core/json.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace json = boost::json;

const std::filesystem::path FIXTURES = std::filesystem::path(OVRIN_SOURCE_DIR) / "tests/local_engine/fixtures";

// The fixture as the same writer would send it: parsing keeps the order
// and tells 1 from 1.0, so the text compares both.
std::string fixture(const char* name) {
    return core::to_json(core::parse_json(testing_support::read_file(FIXTURES / name)));
}

local_engine::LocalSettings settings(const char* overrides) {
    auto merged = local_engine::defaults();
    core::merge_one_level(merged, json::parse(overrides).as_object());
    return local_engine::settings_of(std::move(merged));
}

TEST(Workflows, EachGraphAsItsFixture) {
    // Samplers that tell the graphs apart; a whole cfg is still sent with a fraction.
    const auto cfg = settings(R"({"qwen": {"steps": 21, "cfg": 4}, "tamsel_edit": {"steps": 26, "cfg": 3.25}})");
    const std::string prompt = "一只猫 \"cat\"\n";
    const std::string ref = "tavrel_0123456789.png";
    struct Case {
        const char* engine;
        std::optional<std::string> ref_name;
        const char* fixture;
        const char* why;
    };
    const Case cases[] = {
        {"qwen", std::nullopt, "qwen_text_to_image.json", "qwen, text to image"},
        {"qwen", ref, "qwen_edit.json", "qwen with a reference: node 10 in, node 5 out"},
        {"qwen", "", "qwen_text_to_image.json", "an empty name is no reference"},
        {"tamsel", ref, "tamsel_edit.json", "tamsel with a reference"},
        {"tamsel", std::nullopt, "tamsel_text_to_image.json", "tamsel, text to image"},
        {"tamsel-b", ref, "tamsel_edit.json", "any other id is the tamsel engine"},
        {"", std::nullopt, "tamsel_text_to_image.json", "even none"},
    };
    for (const auto& c : cases) {
        auto graph = local_engine::build_workflow(cfg, c.engine, prompt, 1024, 576, 2147483647, c.ref_name,
                                                  "blurry, low quality");
        EXPECT_EQ(core::to_json(graph), fixture(c.fixture)) << c.why;
    }
}

TEST(Workflows, TheDefaultSamplers) {
    const auto cfg = local_engine::settings_of(local_engine::defaults());
    struct Case {
        const char* engine;
        bool with_ref;
        const char* steps_node;
        const char* cfg_node;
        const char* sampler;  // steps and cfg as sent
    };
    const Case cases[] = {
        {"qwen", false, "7", "7", "25 1.0"},
        {"qwen", true, "7", "7", "25 1.0"},
        {"tamsel", true, "9", "10", "25 3.5"},
        {"tamsel", false, "7", "7", "4 1.0"},
    };
    for (const auto& c : cases) {
        auto graph = local_engine::build_workflow(cfg, c.engine, "p", 512, 768, 7,
                                                  c.with_ref ? std::optional<std::string>("r.png") : std::nullopt);
        const auto& steps = graph.at(c.steps_node).at("inputs").at("steps");
        const auto& sampler_cfg = graph.at(c.cfg_node).at("inputs").at("cfg");
        EXPECT_EQ(core::to_json(steps) + " " + core::to_json(sampler_cfg), c.sampler) << c.engine << c.with_ref;
    }
}

}  // namespace
