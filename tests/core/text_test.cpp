// Trimming and comparing text, the Unicode trim against Python's str.strip().
#include "core/text.h"

#include "support/python_oracle.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using testing_support::hex;

// UTF-8 of one code point.
std::string utf8(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// Python strips the text decoded as UTF-8; bytes that are not UTF-8 are
// carried through as lone surrogates, which are never white space.
constexpr std::string_view STRIP = R"(
for case in cases(sys.argv[1]):
    print(case.decode('utf-8', 'surrogateescape').strip().encode('utf-8', 'surrogateescape').hex())
)";

void expect_as_python(const std::vector<std::string>& cases) {
    auto python = testing_support::python_answers(STRIP, cases);
    ASSERT_EQ(python.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(hex(core::trim_unicode(cases[i])), python[i]) << "for the text (hex) " << hex(cases[i]);
}

TEST(TrimUnicode, EveryCodePointAtEitherEndAsPythonStrips) {
    // Each code point of the Basic Multilingual Plane and a few beyond, alone
    // and around a word: whatever Python strips, and nothing else.
    std::vector<std::string> cases;
    for (char32_t cp = 1; cp < 0x10000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        cases.push_back(utf8(cp) + "a" + utf8(cp));
    }
    for (char32_t cp : {0x10000u, 0x1F600u, 0x10FFFFu}) cases.push_back(utf8(cp) + "a" + utf8(cp));
    expect_as_python(cases);
}

TEST(TrimUnicode, MixedRunsAndBrokenBytesAsPythonStrips) {
    const std::vector<std::string> cases = {
        "\xe3\x80\x80",                                 // an ideographic space alone comes out empty
        " \t\xc2\xa0user@example.com\xe2\x80\x83\r\n",  // runs of mixed white space at both ends
        "a b\xe3\x80\x80"
        "c",                 // white space inside stays
        "",                  // nothing
        "\xe3\x80",          // a cut ideographic space is not white space
        "\x80\xe3\x80\x80",  // a stray continuation byte is not white space
        "\xe3\x80\x80\xc2",  // ... and so does a lone lead byte at the end
        "\xe2\x80\x8b"
        "x\xe2\x80\x8b",          // U+200B (zero width space) is not white space
        "\xef\xbb\xbfx",          // nor is a byte-order mark
        "\xc0\xa0x\xc0\xa0",      // an overlong form of U+0020 is not white space
        "\x1c\x1d\x1e\x1fx\x1f",  // the information separators are
    };
    expect_as_python(cases);
    EXPECT_EQ(core::trim_unicode("\xe3\x80\x80"), "");
}

TEST(TrimUnicode, RandomMixturesAsPythonStrips) {
    const std::vector<std::string> pieces = {" ",
                                             "\t",
                                             "\n",
                                             "\xc2\x85",
                                             "\xc2\xa0",
                                             "\xe1\x9a\x80",
                                             "\xe2\x80\x80",
                                             "\xe2\x80\xa8",
                                             "\xe3\x80\x80",
                                             "a",
                                             "\xe4\xb8\xad",
                                             "\x80",
                                             "\xe3"};
    std::mt19937 rng(7);
    std::vector<std::string> cases;
    for (int i = 0; i < 2000; ++i) {
        std::string s;
        for (int n = std::uniform_int_distribution<int>(0, 6)(rng); n > 0; --n)
            s += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
        cases.push_back(s);
    }
    expect_as_python(cases);
}

TEST(Text, AsciiTrimAndCase) {
    EXPECT_EQ(core::trim(" \t x y \r\n"), "x y");
    EXPECT_EQ(core::trim("\xe3\x80\x80x"), "\xe3\x80\x80x");  // ASCII only
    EXPECT_TRUE(core::iequals("Content-Type", "content-TYPE"));
    EXPECT_FALSE(core::iequals("abc", "abcd"));
    EXPECT_EQ(core::ascii_lower("MiXeD 中"), "mixed 中");
    EXPECT_EQ(core::strip_trailing_slashes("http://x/api///"), "http://x/api");
}

}  // namespace
