/*
 * Checks strict UTF-8 validation, including where the first bad sequence is reported, and the
 * helpers that measure and cut text in characters instead of bytes.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace {

struct ValidCase {
    std::string text;
    bool valid;
    // Offset of the byte where the bad sequence starts, not where it breaks: the cut sequence
    // after "x" gives 1. Looked at only for invalid texts.
    std::size_t bad_at;
    const char* why;
};

TEST(Utf8, StrictValidation) {
    const ValidCase cases[] = {
        {"plain ascii", true, 0, "ASCII"},
        {"中文😀", true, 0, "three- and four-byte sequences"},
        {"ab\xff", false, 2, "a byte that never starts a sequence"},
        {"\xc0\xaf", false, 0, "overlong two-byte form of '/'"},
        {"\xe0\x80\xaf", false, 0, "overlong three-byte form"},
        {"\xed\xa0\x80", false, 0, "a UTF-16 surrogate"},
        {"\xf4\x90\x80\x80", false, 0, "beyond U+10FFFF"},
        {"x\xe4\xb8", false, 1, "a sequence cut short by the end"},
        {"\xe4"
         "a"
         "\xad",
         false, 0, "a continuation byte missing"},
    };
    for (const auto& c : cases) {
        // No case expects 999, so an offset that was never written shows up as a mismatch.
        std::size_t at = 999;
        EXPECT_EQ(core::utf8_valid(c.text, &at), c.valid) << c.why;
        if (!c.valid) {
            EXPECT_EQ(at, c.bad_at) << c.why;
        }
    }
}

TEST(Utf8, CutsInCharacters) {
    EXPECT_EQ(core::utf8_length("中文ab"), 4u);
    EXPECT_EQ(core::utf8_prefix("中文ab", 1), "中");
    EXPECT_EQ(core::utf8_prefix("中文ab", 10), "中文ab");
    EXPECT_EQ(core::utf8_suffix("中文ab", 3), "文ab");
    EXPECT_EQ(core::utf8_suffix("ab", 0), "");
}

}  // namespace
