// Rewriting the text chunks of a PNG around its untouched image data.
#include "codec/png_chunks.h"

#include "support/python_oracle.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using testing_support::read_file;

// Builds a small RGBA PNG with Pillow and runs damaged or extended copies of it through retag_png,
// which must either give exactly the bytes it gives for the intact file or return nothing. The
// bytes are read before the temporary directory goes away.
std::string small_png() {
    testing_support::TempDir d;
    testing_support::python_run("from PIL import Image\nImage.new('RGBA', (40, 30), (1, 2, 3, 4)).save('" +
                                (d.path() / "a.png").string() + "')\n");
    return read_file(d.path() / "a.png");
}

TEST(RetagPng, WhatFollowsTheEndIsDroppedAndDamageRefused) {
    const std::string png = small_png();
    const std::vector<codec::TextTag> tags = {{"Comment", "x"}, {"Prompt", "中文"}};
    const auto clean = codec::retag_png(png, tags);
    ASSERT_TRUE(clean);
    struct Case {
        std::string bytes;
        bool tagged;  // true: the same file as `clean`
        const char* why;
    };
    std::string bad_crc = png;
    // Four bytes of type and two of data are skipped, so one data bit flips while the stored CRC
    // stays.
    bad_crc[png.find("IDAT") + 6] ^= 0x01;
    // IEND takes 12 bytes (length, type, CRC): dropping 6 leaves half its type, and starting 4
    // before the name removes its length too.
    const Case cases[] = {
        {png + std::string(4096, '\0'), true, "zero padding after IEND"},
        {png + png, true, "a second file appended"},
        {png + "x", true, "one stray byte"},
        {png.substr(0, png.size() - 6), false, "cut inside IEND"},
        {png.substr(0, png.find("IEND") - 4), false, "no IEND at all"},
        {bad_crc, false, "a chunk whose CRC is wrong"},
        {png.substr(8), false, "no signature"},
    };
    for (const auto& c : cases) {
        auto out = codec::retag_png(c.bytes, tags);
        EXPECT_EQ(out.has_value(), c.tagged) << c.why;
        if (out && c.tagged) EXPECT_EQ(*out, *clean) << c.why;
    }
}

}  // namespace
