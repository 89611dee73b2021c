/*
 * Checks how a JSON object file is read and how one object is laid over another. The reading tests
 * use temporary files and tell apart an empty result for a missing file, a ConfigError for broken
 * content and the parsed object. The merge test works on values in memory.
 */
#include "core/config_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace {

using testing_support::TempDir;

TEST(ReadJsonObjectFile, MissingFileIsNotAnError) {
    TempDir d;
    EXPECT_FALSE(core::read_json_object_file(d.path() / "absent.json"));
}

struct BadFile {
    const char* text;
    const char* expected;  // part of the message
};

TEST(ReadJsonObjectFile, BrokenFilesNameTheFileAndThePlace) {
    // In the last case x is character 8; counted in UTF-8 bytes, with three for each Chinese
    // character, it would be 12.
    const BadFile cases[] = {
        {"{\n  \"a\": 1,\n  \"b\": }", "第 3 行第 8 列"},  // where the parser stopped
        {"[1, 2]", "顶层必须是一个 JSON 对象"},            // a list at the top
        {"\"text\"", "顶层必须是一个 JSON 对象"},
        {"", "不是合法的 JSON"},  // empty file
        {"{\"a\": 1} trailing", "不是合法的 JSON"},
        {"{\"中文\": x}", "第 1 行第 8 列"},  // columns count characters
    };
    for (const auto& c : cases) {
        TempDir d;
        auto file = d.write("config/product.json", c.text);
        try {
            core::read_json_object_file(file);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const core::ConfigError& e) {
            std::string msg = e.what();
            EXPECT_NE(msg.find(file.string()), std::string::npos) << msg;
            EXPECT_NE(msg.find(c.expected), std::string::npos) << msg;
            EXPECT_EQ(msg.find('\n'), std::string::npos) << "one line: " << msg;
        }
    }
}

TEST(ReadJsonObjectFile, ByteOrderMarkIsSkipped) {
    TempDir d;
    auto file = d.write("a.json", "\xEF\xBB\xBF{\"vendor\": \"X\"}");
    auto obj = core::read_json_object_file(file);
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->at("vendor"), "X");
}

// Inside "a", x survives and z is added, but y is replaced whole, so "deep" is gone. A list or a
// value of another type is replaced too, and null is stored as a value, not taken as a request to
// remove the key.
TEST(MergeOneLevel, ObjectsMergeOneLevelListsReplace) {
    auto base = boost::json::parse(R"({"a":{"x":1,"y":{"deep":1}},"l":[1,2],"s":"k"})").as_object();
    auto over = boost::json::parse(R"({"a":{"y":{"other":2},"z":3},"l":[9],"s":{"now":"obj"},"n":null})").as_object();
    core::merge_one_level(base, over);
    EXPECT_EQ(boost::json::value(base),
              boost::json::parse(R"({"a":{"x":1,"y":{"other":2},"z":3},"l":[9],"s":{"now":"obj"},"n":null})"));
}

}  // namespace
