// The codec's conversion of an image held in memory to an 8-bit RGB PNG, as
// a reference image reaches a local engine: inputs of every mode made by
// Pillow and read back by Pillow, and damaged, hostile and oversized inputs
// that must fail without being decoded.
#include "app/store/image_codec_handle.h"
#include "codec/image_codec.h"

#include "support/process_memory.h"
#include "support/python_oracle.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

// The static handle is built on the first call and shared by the later ones. A null from get()
// becomes an exception, which GoogleTest reports as a failure of the calling test, instead of a
// null dereference there.
codec::ImageCodec& the_codec() {
    static app::ImageCodecHandle handle(fs::path(OVRIN_BUILD_DIR) / codec::MODULE_NAME);
    codec::ImageCodec* c = handle.get();
    if (!c) throw std::runtime_error("the codec module did not load");
    return *c;
}

// Pictures of every mode Pillow writes, 40 × 30, one colour each (a second
// colour in the palette images), into `dir`.
void make_inputs(const TempDir& dir) {
    // The directory is pasted between single quotes, so its path must hold no quote or backslash.
    // The rest is a raw literal: escapes such as \0 and \x89 reach Python as written and are
    // decoded there.
    testing_support::python_run("d = '" + dir.path().string() + "/'\n" + R"PY(
import struct, zlib
from PIL import Image
size = (40, 30)
Image.new('RGBA', size, (10, 20, 30, 0)).save(d + 'rgba.png')
Image.new('LA', size, (90, 0)).save(d + 'la.png')
Image.new('L', size, 77).save(d + 'grey.png')
Image.new('1', size, 1).save(d + 'bw.png')
Image.new('RGB', size, (200, 100, 50)).save(d + 'rgb.jpg', quality=95)
Image.new('CMYK', size, (0, 255, 255, 0)).save(d + 'cmyk.jpg', quality=95)
Image.new('I;16', size, 0x8080).save(d + 'grey16.png')
Image.new('RGBA', size, (1, 2, 3, 128)).save(d + 'rgba.webp', lossless=True)
p = Image.new('P', size, 1)
p.putpalette([0, 0, 0, 250, 40, 60] + [0, 0, 0] * 254)
p.save(d + 'palette-t.png', transparency=1)
p.save(d + 'palette.gif', transparency=0)
# A 16-bit RGB PNG written by hand: Pillow writes none.
def chunk(t, data):
    return struct.pack('>I', len(data)) + t + data + struct.pack('>I', zlib.crc32(t + data) & 0xffffffff)
row = b'\0' + struct.pack('>HHH', 65535, 0, 0x8080) * size[0]
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size[0], size[1], 16, 2, 0, 0, 0))
png += chunk(b'IDAT', zlib.compress(row * size[1])) + chunk(b'IEND', b'')
open(d + 'rgb16.png', 'wb').write(png)
)PY");
}

// Conversion runs in the loop and checking in one Python run at the end: each case adds its lines
// to the script and the line it should print to the expected text, so both keep the same order.
TEST(RgbPng, EveryModeBecomesAnEightBitRgbPngOfTheSameSize) {
    codec::ImageCodec& c = the_codec();
    TempDir dir;
    make_inputs(dir);
    struct Case {
        const char* in;
        const char* pixel;  // the first pixel as Pillow reads the result; "-" where lossy colour is not compared
        const char* why;
    };
    // The 16-bit sample 0x8080 is 32896, or 128 × 257, so dropping the low byte and scaling by
    // 255/65535 both give 128; the expected pixel does not depend on which is used.
    const Case cases[] = {
        {"rgba.png", "(10, 20, 30)", "transparent: the colour stays, the alpha goes (not composited)"},
        {"la.png", "(90, 90, 90)", "grey with alpha"},
        {"grey.png", "(77, 77, 77)", "grey"},
        {"bw.png", "(255, 255, 255)", "one bit a pixel"},
        {"rgb.jpg", "-", "a JPEG"},
        {"cmyk.jpg", "-", "CMYK"},
        {"grey16.png", "(128, 128, 128)", "16-bit grey"},
        {"rgb16.png", "(255, 0, 128)", "16-bit RGB"},
        {"rgba.webp", "(1, 2, 3)", "WebP with alpha"},
        {"palette-t.png", "(250, 40, 60)", "a palette whose colour is transparent"},
        {"palette.gif", "(250, 40, 60)", "a GIF palette with transparency"},
    };
    std::string script = "from PIL import Image\n";
    std::string expected;
    for (const auto& k : cases) {
        // The suffix follows the whole input name, because rgba.png and rgba.webp share a stem and
        // would otherwise write to the same file.
        const fs::path out = dir.path() / (std::string(k.in) + ".out.png");
        std::string png;
        // The string is declared outside the macro, which runs its statement in a block of its
        // own. A throw ends the test here, before the script is run.
        ASSERT_NO_THROW(png = c.to_rgb_png(read_file(dir.path() / k.in))) << k.why;
        dir.write(out.filename(), png);
        script += "im = Image.open('" + out.string() + "'); px = im.getpixel((0, 0))\n";
        // A PNG can be in RGB mode and still name one colour as transparent; Pillow shows that in
        // im.info, so the mode alone would not prove that transparency is gone.
        script += "print(im.format, im.mode, '%dx%d' % im.size, 'transparency' in im.info, " +
                  std::string(k.pixel[0] == '-' ? "'-'" : "px") + ")\n";
        expected += std::string("PNG RGB 40x30 False ") + k.pixel + "\n";
    }
    EXPECT_EQ(testing_support::python_run(script), expected);
}

// The mode test skips this picture's colour because JPEG is lossy, so wide thresholds are used
// here. Inks read inverted would still fail: cyan and black would be full, leaving red near 0.
TEST(RgbPng, TheCmykJpegKeepsItsRed) {
    codec::ImageCodec& c = the_codec();
    TempDir dir;
    make_inputs(dir);
    dir.write("out.png", c.to_rgb_png(read_file(dir.path() / "cmyk.jpg")));
    // Cyan 0, magenta and yellow full: red, whatever profile converts it.
    EXPECT_EQ(testing_support::python_run("from PIL import Image\nr, g, b = Image.open('" +
                                          (dir.path() / "out.png").string() +
                                          "').getpixel((0, 0))\nprint(r > 150 and g < 100 and b < 100)\n"),
              "True\n");
}

TEST(RgbPng, DamagedHostileAndOversizedInputsFail) {
    codec::ImageCodec& c = the_codec();
    TempDir dir;
    // Noise compresses badly, which leaves plenty of image data to cut or damage. For crc.png, 50
    // bytes inside IDAT are flipped with 0x55 while the chunk's length and checksum stay, so the
    // structure is intact but the checksum no longer matches.
    testing_support::python_run("d = '" + dir.path().string() + "/'\n" + R"PY(
import struct, zlib
from PIL import Image
Image.effect_noise((600, 400), 60).convert('RGB').save(d + 'noise.png')
Image.effect_noise((600, 400), 60).convert('RGB').save(d + 'noise.jpg', quality=90)
png = open(d + 'noise.png', 'rb').read()
open(d + 'cut.png', 'wb').write(png[:len(png) // 2])
at = png.find(b'IDAT') + 200
open(d + 'crc.png', 'wb').write(png[:at] + bytes(b ^ 0x55 for b in png[at:at + 50]) + png[at + 50:])
jpg = open(d + 'noise.jpg', 'rb').read()
open(d + 'cut.jpg', 'wb').write(jpg[:len(jpg) // 2])
def chunk(t, data):
    return struct.pack('>I', len(data)) + t + data + struct.pack('>I', zlib.crc32(t + data) & 0xffffffff)
# 20000 x 20000 black pixels of one bit in some 60 kB: a decompression bomb.
w = h = 20000
idat = zlib.compress((b'\0' + b'\0' * ((w + 7) // 8)) * h, 9)
open(d + 'bomb.png', 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 1, 0, 0, 0, 0))
                                 + chunk(b'IDAT', idat) + chunk(b'IEND', b''))
)PY");
    auto file = [&](const char* name) { return read_file(dir.path() / name); };
    struct Case {
        std::string bytes;
        const char* message;  // the failure's own words, when they matter
        const char* why;
    };
    // The bomb has 20000 × 20000 = 400,000,000 pixels, over the limit of 178,956,970. Its rows
    // unpack to 2501 bytes each, a filter byte and 2500 of pixels, about 50 MB in all.
    const Case cases[] = {
        {"", "图片数据为空", "nothing at all"},
        {"just some text, not a picture", nullptr, "text"},
        {"3000 2000\n1 2\n", nullptr, "text that starts with two numbers is no matrix image"},
        {file("cut.png"), nullptr, "a PNG cut in half"},
        {file("crc.png"), nullptr, "a PNG whose image data was damaged"},
        {file("cut.jpg"), nullptr, "a JPEG cut in half: never grey below the cut"},
        {file("bomb.png"), "图片过大：20000×20000 像素，超过 178956970 像素的上限",
         "refused from its header, before any pixel is decoded"},
        {R"(<svg xmlns="http://www.w3.org/2000/svg" width="30" height="20"><rect width="30" height="20"/></svg>)",
         nullptr, "SVG is rendered, not decoded"},
        {"%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n", nullptr, "nor is PDF"},
    };
    for (const auto& k : cases) {
        try {
            std::string png = c.to_rgb_png(k.bytes);
            ADD_FAILURE() << k.why << ": converted to " << png.size() << " bytes";
        } catch (const std::runtime_error& e) {
            // Where no message is given, any runtime_error passes. An exception of another type is
            // not caught here and fails the test.
            if (k.message) EXPECT_STREQ(e.what(), k.message) << k.why;
        }
    }
}

// The resident set's growth while `f` runs, from a high-water mark reset to
// the resident set first.
long resident_growth_kib(const std::function<void()>& f) {
    // The temporary stream closes at the end of this statement, so the reset is done before the
    // next line measures. Without it, a higher peak from an earlier test would count as growth.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = test_support::resident_kib();
    f();
    // The peak is used, not the current size, so memory that f took and gave back before returning
    // still counts.
    return test_support::peak_resident_kib() - before;
}

TEST(RgbPng, AnImageKeptWholeIsCountedAgainstTheDecodersBudget) {
    codec::ImageCodec& c = the_codec();
    TempDir dir;
    testing_support::python_run("d = '" + dir.path().string() + "/'\n" + R"PY(
from PIL import Image
Image.new('RGB', (64, 48), (1, 2, 3)).save(d + 'small.jpg')
)PY");
    // A baseline JPEG is read a row at a time, but its pixels are kept here
    // whole: a header that claims 13000 × 13000 on a few hundred bytes would
    // have half a gigabyte filled before the first row fails.
    std::string forged = read_file(dir.path() / "small.jpg");
    // FF C0 marks a baseline JPEG's frame header. After the marker come two length bytes and one
    // precision byte, so height is at offsets 5 and 6 and width at 7 and 8, high byte first.
    const std::size_t sof = forged.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    // 13000 is 50 × 256 + 200, so both sides get the bytes 50 and 200.
    forged[sof + 5] = forged[sof + 7] = static_cast<char>(13000 >> 8);
    forged[sof + 6] = forged[sof + 8] = static_cast<char>(13000 & 0xff);
    // The exception is caught inside the lambda, so the peak is still read after the refusal.
    const long grown = resident_growth_kib([&] {
        try {
            c.to_rgb_png(forged);
            ADD_FAILURE() << "a forged header was converted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "图片过大：解码这张 13000×13000 像素的 JPEG 图片需要 968 MB 内存，超过 256 MB 的上限");
        }
    });
    // The bound is 64 MiB before the factor; filling 13000 × 13000 × 3 bytes would take about
    // 495,000 KiB.
    EXPECT_LT(grown, 64 * 1024 * test_support::MEMORY_BOUND_FACTOR) << "KiB";
}

TEST(RgbPng, DamageInTheFirstRowsFailsEveryTime) {
    // libvips' threaded writers lose a decoder's error now and then when it
    // comes in the first strips: each small cut picture is tried again and
    // again, and must fail every time.
    codec::ImageCodec& c = the_codec();
    TempDir dir;
    testing_support::python_run("d = '" + dir.path().string() + "/'\n" + R"PY(
from PIL import Image
for name, im in [('small-flat', Image.new('RGBA', (48, 32), (10, 20, 30, 128))),
                 ('small-noise', Image.effect_noise((48, 33), 60).convert('RGB')),
                 ('wide-noise', Image.effect_noise((600, 64), 60).convert('RGB'))]:
    for ext in ('png', 'jpg'):
        im.convert('RGB' if ext == 'jpg' else im.mode).save(d + name + '.' + ext)
        b = open(d + name + '.' + ext, 'rb').read()
        open(d + 'cut-' + name + '.' + ext, 'wb').write(b[:len(b) // 2])
)PY");
    for (const char* name : {"small-flat", "small-noise", "wide-noise"}) {
        for (const char* ext : {".png", ".jpg"}) {
            // The whole picture is the control: if it did not convert, a failure on the cut one
            // would prove nothing about the cut.
            const std::string whole = read_file(dir.path() / (std::string(name) + ext));
            const std::string cut = read_file(dir.path() / ("cut-" + std::string(name) + ext));
            EXPECT_NO_THROW(c.to_rgb_png(whole)) << name << ext;
            // Successes are counted over the 20 tries and checked once, so an error lost now and
            // then gives one report per picture, with its count.
            int accepted = 0;
            for (int i = 0; i < 20; ++i) {
                try {
                    c.to_rgb_png(cut);
                    ++accepted;
                } catch (const std::runtime_error&) {}
            }
            EXPECT_EQ(accepted, 0) << name << ext << " cut in half was taken for a whole image";
        }
    }
}

}  // namespace
