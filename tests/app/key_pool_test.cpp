/*
 * Checks the key pool by itself, with no request sent: how a key is shortened for display, how a
 * keys file becomes numbered channels, and what a failed reload leaves in place. The loading tests
 * write a keys file into a temporary directory, build a pool on it and read back the base URL,
 * live count, labels and status rows. A reload is a rewrite of the same file followed by load().
 */
#include "app/key_pool.h"

#include "core/config_file.h"
#include "core/json.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using testing_support::TempDir;

TEST(KeyPool, Masks) {
    struct Case {
        const char* key;
        const char* mask;
    };
    const Case cases[] = {
        {"sk-0123456789abcdef", "sk-0123…cdef"},  // 19 characters: first 7, last 4
        {"123456789012345", "1234567…2345"},      // 15
        {"12345678901234", "1234…"},              // 14: first 4 only
        {"abc", "abc…"},
        {"密钥密钥密钥密钥密钥密钥密钥密钥", "密钥密钥密钥密…密钥密钥"},  // counted in characters
    };
    for (const auto& c : cases) EXPECT_EQ(app::KeyPool::mask(c.key), c.mask) << c.key;
}

TEST(KeyPool, LoadsEntriesInFileOrder) {
    TempDir d;
    // The four entries without a usable key text take no number, so the disabled sk-second is
    // channel 2 and sk-third channel 3. The spaces round the first key and the slash that ends the
    // base URL are dropped.
    auto file = d.write("keys.json", R"({
        "base_url": "https://127.0.0.1:1/v1/",
        "keys": [
            {"key": " sk-first-key-0001 ", "note": "主力"},
            {"key": ""}, {"key": null}, {"nokey": 1}, "not an object",
            {"key": "sk-second", "enabled": false},
            {"key": "sk-third", "enabled": 1}
        ]})");
    app::KeyPool pool(file);
    EXPECT_EQ(pool.base_url(), "https://127.0.0.1:1/v1");
    EXPECT_EQ(pool.live_count(), 2);
    EXPECT_EQ(pool.channel_label("sk-first-key-0001"), "通道 1");
    EXPECT_EQ(pool.channel_label("sk-third"), "通道 3");  // disabled keys keep their number
    EXPECT_EQ(pool.channel_label("sk-gone"), "通道 ?");
    auto status = pool.status();
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(core::to_json(status[0]),
              R"({"mask":"sk-firs…0001","enabled":true,"dead":false,"cooling":0.0,"ok":0,"busy":0,"fail":0,"note":"主力","last_error":""})");
    for (const auto& row : status) EXPECT_EQ(core::to_json(row).find("sk-second\""), std::string::npos);
}

TEST(KeyPool, FailedReloadKeepsThePreviousKeys) {
    TempDir d;
    auto file = d.write("keys.json", R"({"keys":[{"key":"sk-a"},{"key":"sk-b"}]})");
    app::KeyPool pool(file);
    EXPECT_EQ(pool.base_url(), app::default_provider_base());
    d.write("keys.json", "{broken");
    EXPECT_THROW(pool.load(), core::ConfigError);
    EXPECT_EQ(pool.live_count(), 2);
    d.write("keys.json", R"({"keys":[{"key":"sk-c"}]})");
    pool.load();
    EXPECT_EQ(pool.live_count(), 1);
    EXPECT_EQ(pool.channel_label("sk-c"), "通道 1");
}

}  // namespace
