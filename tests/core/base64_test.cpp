// The lenient base64 decoder against Python's base64.b64decode, run in the
// test on the very same texts: the bytes where Python decodes, and a failure
// of the same kind (with a message of our own) where Python fails.
#include "core/base64.h"

#include "support/python_oracle.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using testing_support::hex;

// What Python makes of each case: "ok HEX", or "error KIND" where KIND is
// "ascii" (not ASCII text), "length" (one data character too many) or
// "padding".
constexpr std::string_view ORACLE = R"(
import base64, binascii
for case in cases(sys.argv[1]):
    try:
        print('ok', base64.b64decode(case.decode('latin-1')).hex())
    except binascii.Error as e:
        print('error', 'length' if 'cannot be 1 more' in str(e) else 'padding')
    except ValueError as e:
        print('error', 'ascii')
)";

// The same answer from our decoder. Its messages must be its own.
std::string ours(const std::string& text) {
    try {
        return "ok " + hex(core::base64_decode_lenient(text));
    } catch (const std::exception& e) {
        std::string m = e.what();
        EXPECT_TRUE(m.starts_with("base64 数据")) << m;
        if (m.find("ASCII") != std::string::npos) return "error ascii";
        if (m.find("个字符不能构成完整的字节") != std::string::npos) return "error length";
        if (m.find("填充不正确") != std::string::npos) return "error padding";
        return "error unknown: " + m;
    }
}

void expect_as_python(const std::vector<std::string>& cases) {
    auto python = testing_support::python_answers(ORACLE, cases);
    ASSERT_EQ(python.size(), cases.size());
    int wrong = 0;
    for (std::size_t i = 0; i < cases.size() && wrong < 20; ++i) {
        std::string got = ours(cases[i]);
        if (got != python[i]) ++wrong;
        EXPECT_EQ(got, python[i]) << "for the text \"" << cases[i] << "\" (hex " << hex(cases[i]) << ")";
    }
}

TEST(Base64Decode, ReadsAsPythonDoes) {
    const std::vector<std::string> cases = {
        "QUJD",                    // one quad
        "QUJDRA==",                // padding that completes a quad
        "QUJDREU=",                // one "="
        "QUJDRA",                  // padding left out: fails
        "QUJDREU",                 // likewise, with three characters
        "QUJDR",                   // one character too many
        "Q",                       // a single character
        "",                        // nothing
        "====",                    // padding alone
        "QUJD====",                // extra padding after a whole quad
        "QQ======",                // extra padding after a completed quad
        "QQ==QUJD",                // padding ends the text: what follows is ignored
        "QUJD=QQ==",               // "=" after a whole quad does not count
        "Q=Q==",                   // "=" after one character does not count either
        "Q===Q=",                  // ... and leaves the quad short
        "QQ=x=",                   // a data character between two "="
        "QQ=",                     // padding that does not complete the quad
        "QU=J=",                   // data after the first "=", then the quad completed
        "QQ!=!=",                  // junk between the "=" of the padding
        "QR==",                    // leftover bits that are not zero are dropped
        "QUJD\r\nRA==\r\n",        // line breaks
        " Q U J D ",               // spaces
        "QU-JD_",                  // URL-safe characters are junk here
        "!!!",                     // junk alone
        std::string("QU\0JD", 5),  // a NUL is junk
        "QUJD\xc2\xa0",            // a character beyond ASCII fails
        "QQ==\xe4\xb8\xad",        // ... even after the padding
    };
    expect_as_python(cases);
}

TEST(Base64Decode, RandomTextsReadAsPythonDoes) {
    // Short texts over data characters, "=" and junk, where the length and
    // padding rules all meet; and a few long ones that cross the decoder's
    // internal blocks.
    std::mt19937 rng(20240611);
    const std::string pool = "AQgw+/z09=====\n !-_.";
    std::vector<std::string> cases;
    for (int i = 0; i < 4000; ++i) {
        std::string s(std::uniform_int_distribution<int>(0, 14)(rng), ' ');
        for (char& c : s) c = pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
        cases.push_back(s);
    }
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t len : {65535u, 65536u, 65537u, 65538u, 65539u, 200001u}) {
        std::string s(len, 'A');
        for (char& c : s) c = alphabet[std::uniform_int_distribution<std::size_t>(0, 63)(rng)];
        cases.push_back(s);
        cases.push_back(s + "==");
        cases.push_back(s + "=\n=\n");
    }
    expect_as_python(cases);
}

TEST(Base64Decode, EncodesAndDecodesEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        std::string bytes = all.substr(0, n);
        EXPECT_EQ(core::base64_decode_lenient(core::base64_encode(bytes)), bytes);
    }
    EXPECT_EQ(core::base64url_encode_unpadded("\xfb\xff"), "-_8");
}

}  // namespace
