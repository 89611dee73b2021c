// The Content-Length rule on its own: which texts are integers as Python's
// int() reads them, and the field block the parser is given in their place.
#include "netio/content_length.h"

#include <gtest/gtest.h>

#include <limits>

namespace netio {
namespace {

constexpr std::uint64_t LONGEST = std::numeric_limits<std::uint64_t>::max();

TEST(NetioContentLength, IntegersAsPythonReadsThem) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> length;
    } cases[] = {
        {"12", 12},
        {"0", 0},
        {"007", 7},               // leading zeros are fine
        {"  12\t", 12},           // white space around it
        {"\x0b\x0c 12\r\n", 12},  // Python's other white space
        {"\x1c"
         "12",
         std::nullopt},  // which is not every character str.isspace() takes
        {"\xa0"
         "12\x85",
         12},         // NBSP and NEL, as Latin-1 header text
        {"+12", 12},  // a sign
        {"-12", 0},   // 0 or less: no body
        {"-0", 0},
        {"1_000", 1000},  // single underscores between digits
        {"1_0_0", 100},
        {"99999999999999999999999", LONGEST},  // past 64 bits: read until the stream ends
        {"18446744073709551615", LONGEST},
        {"18446744073709551616", LONGEST},
        {"-99999999999999999999999", 0},
        {"", std::nullopt},  // nothing
        {"   ", std::nullopt},
        {"+", std::nullopt},  // a sign alone
        {"+-1", std::nullopt},
        {"- 1", std::nullopt},   // white space after the sign
        {"1__0", std::nullopt},  // a double underscore
        {"_1", std::nullopt},    // an underscore first
        {"1_", std::nullopt},    // or last
        {"+_1", std::nullopt},
        {"1 2", std::nullopt},   // white space inside
        {"5, 5", std::nullopt},  // a list (which the HTTP parser alone would take)
        {"0x10", std::nullopt},  // base 10 only
        {"1e3", std::nullopt},
        {"12abc", std::nullopt},
        {std::string_view("1\0", 2), std::nullopt},  // NUL is no white space
        {"\xb2", std::nullopt},                      // superscript two is a digit, not a decimal
    };
    for (const auto& c : cases) EXPECT_EQ(body_length_of(c.text), c.length) << '"' << c.text << '"';
}

TEST(NetioContentLength, PlainLengthsAreLeftForTheParser) {
    const std::string_view blocks[] = {
        "\r\n",             // no fields at all
        "Host: x\r\n\r\n",  // no length
        "Host: x\r\nContent-Length: 12\r\n\r\n",
        "content-length:12   \r\n\r\n",                         // any case, blanks around it
        "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",       // plain but different: the parser refuses them
        "X-Content-Length: -1\r\nContent-Lengthy: -1\r\n\r\n",  // other fields that only look alike
    };
    for (auto block : blocks) {
        std::string instead = "untouched";
        LengthFields r = normalise_content_lengths(block, instead);
        EXPECT_FALSE(r.rewritten) << block;
        EXPECT_FALSE(r.not_integer) << block;
        EXPECT_FALSE(r.malformed) << block;
        EXPECT_EQ(instead, "untouched") << block;
    }
}

TEST(NetioContentLength, OtherLengthsAreRewrittenKeepingEveryField) {
    struct Case {
        std::string_view block;
        std::string_view parsed;  // what the parser is given
        bool not_integer;
        std::vector<std::string> received;
    } cases[] = {
        {"Host: x\r\nContent-Length: +1_0 \r\nAccept: */*\r\n\r\n",
         "Host: x\r\nContent-Length: 10\r\nAccept: */*\r\n\r\n",
         false,
         {"+1_0"}},
        {"Content-Length: -5\r\n\r\n", "Content-Length: 0\r\n\r\n", false, {"-5"}},
        {"content-length: 99999999999999999999\r\n\r\n",
         "content-length: 18446744073709551615\r\n\r\n",
         false,
         {"99999999999999999999"}},
        // Not an integer: every length reads 0 and every other field stays.
        {"Content-Length: abc\r\nX-After: 1\r\n\r\n", "Content-Length: 0\r\nX-After: 1\r\n\r\n", true, {"abc"}},
        {"Content-Length:\r\nX-After: 1\r\n\r\n", "Content-Length: 0\r\nX-After: 1\r\n\r\n", true, {""}},
        {"Content-Length: 5, 5\r\n\r\n", "Content-Length: 0\r\n\r\n", true, {"5, 5"}},
        {"Content-Length: 5\r\nContent-Length: x\r\n\r\n",
         "Content-Length: 0\r\nContent-Length: 0\r\n\r\n",
         true,
         {"5", "x"}},
        // Two ways of writing one length agree once rewritten.
        {"Content-Length: 5\r\nContent-Length: +5\r\n\r\n",
         "Content-Length: 5\r\nContent-Length: 5\r\n\r\n",
         false,
         {"5", "+5"}},
        // A folded value is one value, unfolded as the parser unfolds it.
        {"Content-Length:\r\n  12\r\nX: y\r\n\r\n", "Content-Length: 12\r\nX: y\r\n\r\n", false, {"12"}},
        {"Content-Length: 1\r\n 2\r\n\r\n", "Content-Length: 0\r\n\r\n", true, {"1 2"}},
    };
    for (const auto& c : cases) {
        std::string instead;
        LengthFields r = normalise_content_lengths(c.block, instead);
        EXPECT_TRUE(r.rewritten) << c.block;
        EXPECT_FALSE(r.malformed) << c.block;
        EXPECT_EQ(instead, c.parsed) << c.block;
        EXPECT_EQ(r.not_integer, c.not_integer) << c.block;
        EXPECT_EQ(r.received, c.received) << c.block;
    }
}

TEST(NetioContentLength, ALoneLineBreakInALengthIsMalformed) {
    // Where such a head ends depends on who reads it: nobody should.
    for (std::string_view block :
         {"Content-Length: 5\nX: y\r\n\r\n", "Content-Length: 5\rX: y\r\n\r\n", "Content-Length: \n5\r\n\r\n"}) {
        std::string instead;
        EXPECT_TRUE(normalise_content_lengths(block, instead).malformed) << block;
    }
}

}  // namespace
}  // namespace netio
