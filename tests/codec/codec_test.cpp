// The codec module as the service loads it, on hostile and damaged images
// made here: cut files, forged headers, decompression bombs, formats that
// are rendered rather than decoded. Each must fail quickly where it must not
// be decoded, report the size its header gives, and leave every file as it
// was; the library's warnings go to the sink, never to the console.
#include "codec/image_codec.h"

#include "platform/shared_library.h"
#include "support/python_oracle.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

// What the sink was told, from any thread.
std::mutex WARNINGS_LOCK;           // guards WARNINGS
std::vector<std::string> WARNINGS;  // every warning since the last take_warnings()

void collect(std::string_view text) {
    std::lock_guard lock(WARNINGS_LOCK);
    WARNINGS.emplace_back(text);
}

std::vector<std::string> take_warnings() {
    std::lock_guard lock(WARNINGS_LOCK);
    return std::exchange(WARNINGS, {});
}

platform::SharedLibrary& module() {
    static std::unique_ptr<platform::SharedLibrary> lib = [] {
        std::string error;
        auto l = platform::SharedLibrary::open(fs::path(OVRIN_BUILD_DIR) / codec::MODULE_NAME, &error);
        if (!l) throw std::runtime_error(error);
        return l;
    }();
    return *lib;
}

// The process's codec, its warnings going to `collect`.
codec::ImageCodec& the_codec() {
    auto create = reinterpret_cast<codec::CreateWithSinkFn>(module().symbol(codec::CREATE_WITH_SINK_SYMBOL));
    if (!create) throw std::runtime_error("the module has no entry point taking a sink");
    codec::ImageCodec* c = create(collect);
    if (!c) throw std::runtime_error("the codec did not start");
    return *c;
}

// What this process writes to its console (standard output and error; GLib
// writes debug messages to the one and warnings to the other), caught into a
// file while it lives.
class ConsoleCapture {
public:
    ConsoleCapture() : file_(dir_.path() / "console") {
        std::fflush(stdout);
        std::fflush(stderr);
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        for (int i = 0; i < 2; ++i) {
            saved_[i] = ::dup(1 + i);
            ::dup2(fd, 1 + i);
        }
        ::close(fd);
    }
    ~ConsoleCapture() { restore(); }
    std::string text() {
        restore();
        return read_file(file_);
    }

private:
    void restore() {
        if (saved_[0] < 0) return;
        std::fflush(stdout);
        std::fflush(stderr);
        for (int i = 0; i < 2; ++i) {
            ::dup2(saved_[i], 1 + i);
            ::close(saved_[i]);
            saved_[i] = -1;
        }
    }
    TempDir dir_;
    fs::path file_;
    int saved_[2] = {-1, -1};
};

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string png_chunk(std::string_view type, std::string_view data) {
    std::string body = std::string(type) + std::string(data);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
}

// A black 1-bit PNG of width × height: a few kilobytes however large it
// claims to be, as a decompression bomb is.
std::string bomb_png(std::uint32_t width, std::uint32_t height) {
    std::string ihdr = be32(width) + be32(height) + std::string("\x01\x00\x00\x00\x00", 5);
    const std::string row(1 + (width + 7) / 8, '\0');  // filter byte, then the pixels
    z_stream z{};
    deflateInit(&z, 9);
    std::string idat;
    char buf[1 << 16];
    for (std::uint32_t y = 0; y <= height; ++y) {
        const bool last = y == height;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
        z.avail_in = last ? 0 : static_cast<uInt>(row.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            idat.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) + png_chunk("IEND", "");
}

// `png` with its chunks' CRCs made right again after a change of their data.
std::string fix_crcs(const std::string& png) {
    std::string out = png.substr(0, 8);
    for (std::size_t at = 8; at + 12 <= png.size();) {
        auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + i])); };
        std::uint32_t len = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
        out += png_chunk(png.substr(at + 4, 4), png.substr(at + 8, len));
        at += 12 + len;
    }
    return out;
}

// `png` with bytes flipped in the middle of its first IDAT chunk.
std::string corrupt_idat(std::string png) {
    std::size_t at = png.find("IDAT") + 4 + 1000;
    for (std::size_t i = at; i < at + 100; ++i) png[i] = static_cast<char>(png[i] ^ 0x55);
    return png;
}

// `jpeg` with the size in its frame header (SOF0) set to width × height.
std::string forge_jpeg_size(std::string jpeg, std::uint16_t width, std::uint16_t height) {
    std::size_t sof = jpeg.find("\xff\xc0");
    jpeg[sof + 5] = static_cast<char>(height >> 8);
    jpeg[sof + 6] = static_cast<char>(height);
    jpeg[sof + 7] = static_cast<char>(width >> 8);
    jpeg[sof + 8] = static_cast<char>(width);
    return jpeg;
}

// A one-page PDF of 3000 × 2000 points, with a right cross-reference table.
std::string pdf() {
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 3000 2000] >>",
    };
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// Images made by Pillow into `dir`: noise, so that every format has real
// data to decode and a cut lands in the middle of it.
void make_pictures(const TempDir& dir) {
    testing_support::python_run("from PIL import Image\nd = '" + dir.path().string() + "/'\n" + R"(
im = Image.effect_noise((3000, 2000), 60).convert('RGB')
im.save(d + 'noise.jpg', quality=90)
im.save(d + 'noise.png')
im.save(d + 'noise.tif')
im.save(d + 'noise.gif')
im.save(d + 'noise.bmp')
Image.new('RGB', (16, 16), (200, 10, 10)).save(d + 'small.jpg')
Image.new('RGB', (16, 16), (200, 10, 10)).save(d + 'small-progressive.jpg', progressive=True)
Image.new('RGB', (1, 1)).save(d + 'one.webp', lossless=True)
)");
}

// A GIF of a 1 × 1 screen whose one-pixel first frame is placed so that the
// decoder's canvas grows to width × height.
std::string canvas_gif(std::uint16_t width, std::uint16_t height) {
    auto le16 = [](std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
    return "GIF89a" + le16(1) + le16(1) + std::string("\x80\0\0\0\0\0\xff\xff\xff", 9) + "," + le16(0) + le16(0) +
           le16(width) + le16(height) + std::string("\0\x02\x02\x44\x01\0;", 7);
}

// An animated WebP of a width × height canvas around `frame`, a one-pixel
// lossless WebP file.
std::string canvas_webp(const std::string& frame, std::uint32_t width, std::uint32_t height) {
    auto le = [](std::uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
        return s;
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        return type + le(static_cast<std::uint32_t>(data.size()), 4) + data +
               (data.size() % 2 ? std::string(1, 0) : "");
    };
    const std::string body = "WEBP" +
                             chunk("VP8X", std::string("\x02\0\0\0", 4) + le(width - 1, 3) + le(height - 1, 3)) +
                             chunk("ANIM", std::string(6, 0)) +
                             chunk("ANMF", std::string(12, 0) + le(100, 3) + std::string(1, 0) + frame.substr(12));
    return "RIFF" + le(static_cast<std::uint32_t>(body.size()), 4) + body;
}

// `jpeg` with the size in its progressive frame header (SOF2) set to width × height.
std::string forge_progressive_size(std::string jpeg, std::uint16_t width, std::uint16_t height) {
    std::size_t sof = jpeg.find("\xff\xc2");
    jpeg[sof + 5] = static_cast<char>(height >> 8);
    jpeg[sof + 6] = static_cast<char>(height);
    jpeg[sof + 7] = static_cast<char>(width >> 8);
    jpeg[sof + 8] = static_cast<char>(width);
    return jpeg;
}

std::string half(const std::string& bytes) {
    return bytes.substr(0, bytes.size() / 2);
}

struct Hostile {
    const char* name;  // the file's name, whose extension the codec sees
    std::string bytes;
    std::optional<codec::ImageSize> size;  // as the header gives it; nothing when unreadable
    std::optional<bool> tag_fails;         // nothing: not tagged in this case
    const char* why;
};

std::vector<Hostile> hostile_images(const TempDir& pictures) {
    auto picture = [&](const char* name) { return read_file(pictures.path() / name); };
    const std::string png = picture("noise.png");
    // 59 × 3033169 is one pixel more than the limit.
    static_assert(59LL * 3033169 == codec::MAX_PIXELS + 1);
    return {
        {"cut.jpg", half(picture("noise.jpg")), codec::ImageSize{3000, 2000}, true,
         "a JPEG cut in half: never grey below the cut"},
        {"forged.jpg", forge_jpeg_size(picture("small.jpg"), 60000, 60000), codec::ImageSize{60000, 60000}, true,
         "a few hundred bytes whose header claims 60000×60000"},
        {"bomb.png", bomb_png(20000, 20000), codec::ImageSize{20000, 20000}, false,
         "a 20000×20000 bomb of a few kilobytes; tagging a PNG decodes nothing"},
        {"over.png", bomb_png(3033169, 59), codec::ImageSize{3033169, 59}, std::nullopt, "one pixel over the limit"},
        {"crc.png", corrupt_idat(png), codec::ImageSize{3000, 2000}, true, "a PNG whose image data was damaged"},
        {"idat.png", fix_crcs(corrupt_idat(png)), codec::ImageSize{3000, 2000}, std::nullopt,
         "damaged image data behind right CRCs"},
        {"cut.png", half(png), codec::ImageSize{3000, 2000}, true, "a PNG cut in half"},
        {"cut.tif", half(picture("noise.tif")), codec::ImageSize{3000, 2000}, true, "a TIFF cut in half"},
        {"cut.gif", half(picture("noise.gif")), std::nullopt, true, "a GIF cut in half"},
        {"x.svg",
         R"(<svg xmlns="http://www.w3.org/2000/svg" width="3000" height="2000"><rect width="3000" height="2000"/></svg>)",
         std::nullopt, true, "SVG is rendered, not decoded"},
        {"x.pdf", pdf(), std::nullopt, true, "so is PDF"},
        {"x.bmp", picture("noise.bmp"), std::nullopt, true, "formats read through ImageMagick are not read"},
        {"x.mat", "3000 2000\n1 2\n", std::nullopt, true, "text is not an image, whatever its first numbers"},
        {"canvas.gif", canvas_gif(64097, 2304), codec::ImageSize{64097, 2304}, true,
         "35 bytes whose first frame widens the canvas beyond what a decoder may hold"},
        {"canvas.webp", canvas_webp(picture("one.webp"), 16130, 16383), codec::ImageSize{16130, 16383}, true,
         "an animation's canvas beyond the pixel limit"},
        {"progressive.jpg", forge_progressive_size(picture("small-progressive.jpg"), 13000, 13000),
         codec::ImageSize{13000, 13000}, true, "a progressive frame header whose coefficients are a gigabyte"},
    };
}

TEST(HostileImages, FailWithoutWritingAndKeepTheSizeOfTheirHeader) {
    codec::ImageCodec& c = the_codec();
    TempDir pictures;
    make_pictures(pictures);
    TempDir dir;
    for (const auto& h : hostile_images(pictures)) {
        const fs::path file = dir.write(h.name, h.bytes);
        auto size = c.size_of(file.string());
        EXPECT_EQ(size.has_value(), h.size.has_value()) << h.why;
        if (size && h.size) {
            EXPECT_EQ(size->width, h.size->width) << h.why;
            EXPECT_EQ(size->height, h.size->height) << h.why;
        }

        // Shrinking it, as an upload above 2048 pixels is.
        const fs::path shrunk = dir.path() / (std::string("shrunk-") + h.name);
        EXPECT_THROW(c.resize(file.string(), shrunk.string(), 2048, 1365, false), std::runtime_error) << h.why;
        EXPECT_FALSE(fs::exists(shrunk)) << h.why;

        // A thumbnail of it, as the history's lists ask for.
        EXPECT_THROW(c.thumbnail_webp(file.string(), 320), std::runtime_error) << h.why;

        // Tagging it, as a generated image under a .png name is.
        if (h.tag_fails) {
            const fs::path tagged = dir.path() / (std::string("tagged-") + h.name + ".png");
            if (*h.tag_fails) {
                EXPECT_THROW(c.write_tagged_png(file.string(), tagged.string(), {{"Comment", "x"}}), std::runtime_error)
                    << h.why;
                EXPECT_FALSE(fs::exists(tagged)) << h.why;
            } else {
                EXPECT_NO_THROW(c.write_tagged_png(file.string(), tagged.string(), {{"Comment", "x"}})) << h.why;
            }
        }
        EXPECT_EQ(read_file(file), h.bytes) << h.why << ": the file stays as it was";
    }
}

// Thumbnails as Pillow reads them back: WebP, the longest edge at most the
// edge asked for, the other in proportion, alpha kept, a small image unscaled.
TEST(Thumbnails, AreSmallWebPFilesOfTheImage) {
    codec::ImageCodec& c = the_codec();
    TempDir dir;
    testing_support::python_run("from PIL import Image\nd = '" + dir.path().string() + "/'\n" + R"(
Image.effect_noise((3000, 2000), 60).convert('RGB').save(d + 'wide.png')
Image.effect_noise((1000, 4000), 60).convert('L').save(d + 'tall.jpg', quality=90)
Image.new('RGBA', (2048, 2048), (10, 200, 10, 100)).save(d + 'alpha.png')
Image.new('P', (640, 640), 3).save(d + 'palette.gif')
Image.new('RGB', (100, 50), (200, 10, 10)).save(d + 'small.png')
Image.new('I;16', (800, 800), 40000).save(d + 'deep.png')
Image.new('CMYK', (900, 300), (0, 255, 255, 0)).save(d + 'cmyk.jpg')
)");
    struct Case {
        const char* name;
        const char* seen;  // Pillow: "FORMAT MODE WxH"
    } cases[] = {
        {"wide.png", "WEBP RGB 320x213"},    {"tall.jpg", "WEBP RGB 80x320"},  {"alpha.png", "WEBP RGBA 320x320"},
        {"palette.gif", "WEBP RGB 320x320"}, {"small.png", "WEBP RGB 100x50"}, {"deep.png", "WEBP RGB 320x320"},
        {"cmyk.jpg", "WEBP RGB 320x107"},
    };
    for (const auto& k : cases) {
        std::string bytes;
        ASSERT_NO_THROW(bytes = c.thumbnail_webp((dir.path() / k.name).string(), 320)) << k.name;
        const fs::path out = dir.write(std::string("thumb-") + k.name, bytes);
        EXPECT_EQ(testing_support::python_run("from PIL import Image\nim = Image.open('" + out.string() +
                                              "')\nprint(im.format, im.mode, '%dx%d' % im.size, end='')\n"),
                  k.seen)
            << k.name;
    }
    // The colour survives: the red of small.png stays red.
    const fs::path red = dir.write("red.webp", c.thumbnail_webp((dir.path() / "small.png").string(), 320));
    EXPECT_EQ(testing_support::python_run(
                  "from PIL import Image\nr, g, b = Image.open('" + red.string() +
                  "').convert('RGB').getpixel((50, 25))\nprint(r > 180 and g < 40 and b < 40, end='')\n"),
              "True");
}

// What the reduction keeps of the picture, as Pillow sees it: a pattern of
// one-pixel squares comes out an even grey (nothing aliases), a photo-like
// image stays over 25 dB of PSNR from Pillow's Lanczos thumbnail of it (WebP
// at its default quality alone costs this image 26.7 dB), and a JPEG
// whose orientation tag says "turned 90 degrees clockwise" is turned, the
// small picture's edges as the turned image's.
TEST(Thumbnails, ReduceWithoutAliasingAndTurnAsTheOrientationSays) {
    codec::ImageCodec& c = the_codec();
    TempDir dir;
    const std::string d = dir.path().string() + "/";
    testing_support::python_run("from PIL import Image\nd = '" + d + "'\n" + R"(
Image.frombytes('L', (2048, 2048), bytes(255 * ((x + y) % 2) for y in range(2048) for x in range(2048))).save(d + 'checks.png')
g = Image.linear_gradient('L').resize((2048, 2048))
blotches = Image.effect_noise((128, 128), 60).resize((2048, 2048), Image.BICUBIC)
Image.merge('RGB', (g, blotches, g.rotate(90))).save(d + 'photo.png')
im = Image.new('RGB', (400, 200), (220, 0, 0))
im.paste((0, 0, 220), (200, 0, 400, 200))
exif = Image.Exif()
exif[0x0112] = 6
im.save(d + 'turned.jpg', quality=95, exif=exif)
)");
    for (const char* name : {"checks.png", "photo.png", "turned.jpg"})
        dir.write(std::string("thumb-") + name + ".webp", c.thumbnail_webp(d + name, 320));
    EXPECT_EQ(
        testing_support::python_run("from PIL import Image\nim = Image.open('" + d +
                                    "thumb-checks.png.webp').convert('L')\n"
                                    "lo, hi = im.getextrema()\nprint(im.size, lo >= 108 and hi <= 148, end='')\n"),
        "(320, 320) True");
    EXPECT_EQ(testing_support::python_run("import math\nfrom PIL import Image, ImageChops, ImageStat\n"
                                          "ours = Image.open('" +
                                          d +
                                          "thumb-photo.png.webp').convert('RGB')\n"
                                          "ref = Image.open('" +
                                          d +
                                          "photo.png').resize((320, 320), Image.LANCZOS)\n"
                                          "mse = sum(ImageStat.Stat(ImageChops.difference(ours, ref)).rms[i] ** 2 "
                                          "for i in range(3)) / 3\n"
                                          "print(10 * math.log10(255 ** 2 / max(mse, 1e-9)) > 25, end='')\n"),
              "True");
    EXPECT_EQ(
        testing_support::python_run("from PIL import Image\nim = Image.open('" + d +
                                    "thumb-turned.jpg.webp').convert('RGB')\n"
                                    "top, bottom = im.getpixel((80, 20)), im.getpixel((80, 300))\n"
                                    "print(im.size, top[0] > 150 and top[2] < 60, bottom[2] > 150 and bottom[0] < 60, "
                                    "end='')\n"),
        "(160, 320) True True");
}

TEST(HostileImages, TheLimitIsRefusedInItsOwnWords) {
    codec::ImageCodec& c = the_codec();
    TempDir dir;
    const fs::path file = dir.write("bomb.png", bomb_png(20000, 20000));
    try {
        c.resize(file.string(), (dir.path() / "out.png").string(), 2048, 2048, false);
        ADD_FAILURE() << "a bomb was decoded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "图片过大：20000×20000 像素，超过 178956970 像素的上限");
    }
}

TEST(HostileImages, AFileThatClaimsMoreThanADecoderMayHoldIsRefusedUnread) {
    codec::ImageCodec& c = the_codec();
    TempDir dir;
    const fs::path file = dir.write("canvas.gif", canvas_gif(64097, 2304));
    try {
        c.resize(file.string(), (dir.path() / "out.gif").string(), 2048, 73, false);
        ADD_FAILURE() << "a canvas of 64097 × 2304 was decoded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "图片过大：解码这张 64097×2304 像素的 GIF 图片需要 1691 MB 内存，超过 256 MB 的上限");
    }
    EXPECT_THROW(c.to_rgb_png(canvas_gif(64097, 2304)), std::runtime_error) << "nor from memory";
    EXPECT_FALSE(fs::exists(dir.path() / "out.gif"));
}

TEST(HostileImages, WarningsGoToTheSinkNotTheConsole) {
    codec::ImageCodec& c = the_codec();
    TempDir pictures;
    make_pictures(pictures);
    TempDir dir;
    const fs::path jpeg = dir.write("cut.jpg", half(read_file(pictures.path() / "noise.jpg")));
    const fs::path tiff = dir.write("cut.tif", half(read_file(pictures.path() / "noise.tif")));
    take_warnings();
    ConsoleCapture console;
    for (const fs::path& f : {jpeg, tiff})
        EXPECT_THROW(c.resize(f.string(), (dir.path() / "out.jpg").string(), 2048, 1365, false), std::runtime_error);
    EXPECT_EQ(console.text(), "") << "nothing on the console";
    auto warnings = take_warnings();
    EXPECT_FALSE(warnings.empty());
    for (const auto& w : warnings) {
        EXPECT_FALSE(w.empty());
        EXPECT_EQ(w.find("VIPS-WARNING"), std::string::npos) << w;
        EXPECT_NE(w.back(), '\n') << w;
    }
    // The libtiff warning that a cut strip repeats for every strip is passed on once.
    auto strips = std::count_if(warnings.begin(), warnings.end(),
                                [](const std::string& w) { return w.find("StripByteCounts") != std::string::npos; });
    EXPECT_EQ(strips, 1);

    // The older entry point takes no sink: the warnings are dropped, not printed.
    auto create = reinterpret_cast<codec::CreateFn>(module().symbol(codec::CREATE_SYMBOL));
    ASSERT_NE(create, nullptr);
    codec::ImageCodec* quiet = create();
    ASSERT_NE(quiet, nullptr);
    ConsoleCapture again;
    EXPECT_THROW(quiet->resize(jpeg.string(), (dir.path() / "out.jpg").string(), 2048, 1365, false),
                 std::runtime_error);
    EXPECT_EQ(again.text(), "");
    the_codec();  // the sink back for the tests that follow in this process
    EXPECT_TRUE(take_warnings().empty());
}

TEST(HostileImages, BlockedLibrariesAreNeverHandedTheBytes) {
    // The PDF library reports a broken file in debug messages of its own
    // domain, once it is asked to parse it; with GLib's debug output on,
    // silence shows it was never asked.
    codec::ImageCodec& c = the_codec();
    TempDir dir;
    const fs::path file = dir.write("broken.pdf", "%PDF-1.4\nnot a document\n");
    ::setenv("G_MESSAGES_DEBUG", "all", 1);
    ConsoleCapture console;
    EXPECT_FALSE(c.size_of(file.string()));
    EXPECT_THROW(c.resize(file.string(), (dir.path() / "out.png").string(), 10, 10, false), std::runtime_error);
    std::string said = console.text();
    ::unsetenv("G_MESSAGES_DEBUG");
    EXPECT_EQ(said.find("Poppler"), std::string::npos) << said;
}

TEST(Resize, PaletteImagesBecomeRgbEvenWithTransparency) {
    codec::ImageCodec& c = the_codec();
    TempDir dir;
    const std::string d = dir.path().string() + "/";
    testing_support::python_run("from PIL import Image, ImageDraw\nd = '" + d + "'\n" + R"(
p = Image.new('P', (3000, 1000))
p.putpalette([0, 0, 0, 255, 0, 0, 0, 255, 0] + [0, 0, 0] * 253)
ImageDraw.Draw(p).rectangle([100, 100, 2000, 800], fill=1)
p.save(d + 'palette-t.png', transparency=0)
p.save(d + 'palette.png')
p.save(d + 'palette-t.gif', transparency=0)
Image.new('RGBA', (3000, 1000), (10, 20, 30, 128)).save(d + 'rgba.png')
Image.new('LA', (3000, 1000), (10, 128)).save(d + 'la.png')
)");
    struct Case {
        const char* in;
        const char* out;
        const char* pil_sees;  // format, mode, size, and whether any pixel is not opaque
        const char* why;
    };
    const Case cases[] = {
        {"palette-t.png", "a.png", "PNG RGB 2048x682 False", "a palette with transparency becomes RGB"},
        {"palette.png", "b.png", "PNG RGB 2048x682 False", "a palette without it too"},
        {"palette-t.gif", "c.gif", "GIF P 2048x682 False", "a GIF with transparency loses it"},
        {"rgba.png", "d.png", "PNG RGBA 2048x682 True", "RGBA is not a palette: its alpha stays"},
        {"la.png", "e.png", "PNG LA 2048x682 True", "nor is grey with alpha"},
    };
    std::string script = "from PIL import Image\n";
    for (const auto& k : cases) {
        c.resize(d + k.in, d + k.out, 2048, 682, false);
        script += "im = Image.open('" + d + k.out +
                  "'); print(im.format, im.mode, '%dx%d' % im.size, im.convert('RGBA').getextrema()[3][0] < 255)\n";
    }
    std::string seen = testing_support::python_run(script);
    std::string expected;
    for (const auto& k : cases) expected += std::string(k.pil_sees) + "\n";
    EXPECT_EQ(seen, expected);
}

}  // namespace
