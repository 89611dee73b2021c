/*
 * Pins down core's JSON writing and parsing by exact output. Table cases go through Boost's own
 * parser and then to_json, so the expected text doesn't depend on core's parser. Doubles are
 * instead checked against Python's repr, with the raw bytes handed over so that no decimal
 * conversion comes between. The last test runs a single JsonReader over good and bad texts in
 * turn, with parse_json as the reference for each.
 */
#include "core/json.h"

#include "support/python_oracle.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

using core::JsonLayout;

struct WriteCase {
    const char* input;  // JSON text, parsed first
    JsonLayout layout;
    bool ascii;
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in WriteCase's namespace.
// Without it a failure would show the struct's raw bytes, pointers included.
void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.input;
}

class JsonWrite : public ::testing::TestWithParam<WriteCase> {};

// Registered as "Cases/JsonWrite", so the plain JsonWrite tests further down can share the name
// without using the fixture.
TEST_P(JsonWrite, Writes) {
    const auto& c = GetParam();
    EXPECT_EQ(core::to_json(boost::json::parse(c.input), {c.layout, c.ascii}), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonWrite,
    ::testing::Values(
        // doubles: shortest round trip, ".0" when integral, never exponent form for plain values
        WriteCase{"[1.0, 12.3, 0.1, 43200.0, -2.5, 1e300]", JsonLayout::compact, false,
                  "[1.0,12.3,0.1,43200.0,-2.5,1e+300]"},
        // integers stay integers
        WriteCase{"[0, -7, 18446744073709551615]", JsonLayout::compact, false, "[0,-7,18446744073709551615]"},
        // non-ASCII written as is, control characters escaped
        WriteCase{R"({"t":"中文\n\"q\"\\\u0001"})", JsonLayout::compact, false,
                  "{\"t\":\"中文\\n\\\"q\\\"\\\\\\u0001\"}"},
        // ascii mode escapes characters outside ASCII, astral ones as surrogate pairs
        WriteCase{R"(["é中😀"])", JsonLayout::compact, true, R"(["\u00e9\u4e2d\ud83d\ude00"])"},
        // plain runs between escapes, at the start and at the end, in both modes
        WriteCase{R"(["ab\"cd\\ef\tgh\u0001ij é kl", "\"x", "x\n", ""])", JsonLayout::compact, true,
                  R"(["ab\"cd\\ef\tgh\u0001ij \u00e9 kl","\"x","x\n",""])"},
        WriteCase{R"(["ab\"cd\\ef\tgh\u0001ij é kl", "\"x", "x\n", ""])", JsonLayout::compact, false,
                  R"(["ab\"cd\\ef\tgh\u0001ij é kl","\"x","x\n",""])"},
        // the history line's layout
        WriteCase{R"({"a":1,"b":[true,null],"c":{}})", JsonLayout::spaced, false,
                  R"({"a": 1, "b": [true, null], "c": {}})"},
        // the state file's layout: two spaces a level, empty containers stay on their line
        WriteCase{R"({"a":1,"b":{"c":[]},"d":[1,2]})", JsonLayout::indented, false,
                  "{\n  \"a\": 1,\n  \"b\": {\n    \"c\": []\n  },\n  \"d\": [\n    1,\n    2\n  ]\n}"},
        // members keep their insertion order
        WriteCase{R"({"z":1,"a":2,"m":3})", JsonLayout::compact, false, R"({"z":1,"a":2,"m":3})"}));

// The double's eight bytes, as Python's struct reads them back.
std::string bytes_of(double d) {
    // Host byte order, while the script unpacks with '<d' (little-endian), so the two agree on a
    // little-endian machine.
    std::string b(sizeof d, '\0');
    std::memcpy(b.data(), &d, sizeof d);
    return b;
}

TEST(JsonWrite, DoublesAsPythonsRepr) {
    // Python's repr switches to an exponent below 1e-4 and from 1e16 on: 0.0001 stays plain but
    // 1e-05 does not, and 9999999999999998.0 is the last double before 1e16. 9007199254740993.0 is
    // 2^53 + 1, which no double holds, so it is stored as ...992.
    std::vector<double> values = {
        100000.0,
        1e-05,
        0.0001,
        0.00012345,
        1e16,
        1e15,
        9999999999999998.0,
        1234567890123456.7,
        12345678901234567.0,
        0.1,
        0.3,
        2.5,
        -2.5,
        0.0,
        -0.0,
        5e-324,
        2.2250738585072014e-308,
        std::numeric_limits<double>::max(),
        123.456,
        1e22,
        9007199254740993.0,
        43200.0,
        1.5e-5,
        -1e-4,
    };
    for (int e = -30; e <= 30; ++e) {  // every power of ten and its neighbours, where the notation switches
        double p = std::pow(10.0, e);
        values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300), -p, 1.5 * p, 7.25 * p});
    }
    // A fixed seed, so that a failing value can be met again.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 3000; ++i) {  // any bit pattern, short decimals and whole numbers
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // Infinities and NaNs are left out: to_json writes null for them, where repr prints inf or
        // nan.
        if (std::isfinite(d)) values.push_back(d);
        values.push_back(static_cast<double>(rng() % 100000) / std::pow(10.0, static_cast<int>(rng() % 8)));
        // A shift of 0 to 63 bits spreads the whole numbers over all magnitudes; the cast rounds
        // those too long for 53 bits.
        values.push_back(static_cast<double>(rng() >> (rng() % 64)));
    }
    std::vector<std::string> cases;
    for (double d : values) cases.push_back(bytes_of(d));
    auto python = testing_support::python_answers(R"(
import struct
for case in cases(sys.argv[1]):
    print(repr(struct.unpack('<d', case)[0]))
)",
                                                  cases);
    // Must stop the test on a mismatch, since the loop indexes both lists by the same i.
    ASSERT_EQ(python.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(core::to_json(boost::json::value(values[i])), python[i]) << "bits " << testing_support::hex(cases[i]);
}

TEST(JsonWrite, NonFiniteDoublesBecomeNull) {
    boost::json::array a{std::numeric_limits<double>::infinity(), std::nan("")};
    EXPECT_EQ(core::to_json(a), "[null,null]");
}

TEST(JsonWrite, BrokenUtf8InAsciiModeStaysValidJson) {
    // The literal is split because "\xffb" would be read as one hex escape. The value is built
    // directly, as Boost's parser refuses invalid UTF-8 by default.
    boost::json::value v(
        boost::json::string_view("a\xff"
                                 "b"));
    std::string text = core::to_json(v, {JsonLayout::compact, true});
    EXPECT_EQ(text, R"("a\u00ffb")");
    EXPECT_NO_THROW(boost::json::parse(text));
}

struct TruthCase {
    const char* json;
    bool truthy;
};

// Emptiness and zero decide, not content: "0" is a non-empty string and [0] a non-empty array, so
// both are true.
TEST(JsonTruthy, AsSettingsAreRead) {
    const TruthCase cases[] = {
        {"null", false}, {"false", false}, {"0", false}, {"0.0", false},  {"\"\"", false}, {"[]", false},
        {"{}", false},   {"true", true},   {"-1", true}, {"\"0\"", true}, {"[0]", true},   {"{\"a\":0}", true},
    };
    for (const auto& c : cases) EXPECT_EQ(core::json_truthy(boost::json::parse(c.json)), c.truthy) << c.json;
}

TEST(JsonNumber, OnlyNumbersAreNumbers) {
    EXPECT_EQ(core::json_number(boost::json::parse("1024")), 1024.0);
    EXPECT_EQ(core::json_number(boost::json::parse("2.5")), 2.5);
    EXPECT_FALSE(core::json_number(boost::json::parse("true")));
    EXPECT_FALSE(core::json_number(boost::json::parse("\"3\"")));
}

TEST(ParseJson, BytesAfterTheValueAreAnErrorWithTheirPlace) {
    try {
        core::parse_json("{\"a\": 1}\n  x");
        FAIL() << "parsed";
    } catch (const std::runtime_error& e) {
        // rfind from position 0 can match only at the start, so this tests the prefix and leaves
        // the rest of the message free.
        EXPECT_EQ(std::string(e.what()).rfind("第 2 行第 3 列：", 0), 0u) << e.what();
    }
}

// Boost's default depth limit is 32, so parse_json has to raise it for this to pass.
TEST(ParseJson, DeepNestingWithinReason) {
    std::string deep(200, '[');
    deep += std::string(200, ']');
    EXPECT_NO_THROW(core::parse_json(deep));
}

TEST(JsonReader, OneReaderReadsTextAfterTextAsParseJsonDoes) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Good texts follow bad ones, so state left over from a failed read would show. The nested
    // arrays bracket the depth limit: 500 levels parse, 600 do not.
    const Case cases[] = {
        {R"({"a": [1, "中"]})", true},
        {R"({"a": )", false},
        {"[1, 2]", true},
        {"", false},
        {std::string(600, '[') + std::string(600, ']'), false},
        {"\"x\"", true},
        {"not json", false},
        {std::string(500, '[') + std::string(500, ']'), true},
        {"{\"n\": 1} junk", false},
        {"{\"n\": 1}{\"n\": 2}", false},
        {"1 2", false},
        {"[1]]", false},
        {"{\"n\": 1} \t\r\n", true},
        {"\r\n  {\"n\": 1}\n", true},
    };
    // Has to live outside the loop; a new reader for each text would test nothing about reuse.
    core::JsonReader reader;
    for (const auto& c : cases) {
        boost::system::error_code ec;
        std::size_t used = 0;
        auto got = reader.read(c.text, ec, used);
        // Fatal on a mismatch, so *got is read only when there is a value.
        ASSERT_EQ(got.has_value(), c.ok) << c.text.substr(0, 40);
        if (c.ok) {
            EXPECT_EQ(*got, core::parse_json(c.text)) << c.text.substr(0, 40);
        } else {
            EXPECT_TRUE(ec) << c.text.substr(0, 40);
            EXPECT_THROW(core::parse_json(c.text), std::runtime_error) << c.text.substr(0, 40);
        }
    }
}

}  // namespace
