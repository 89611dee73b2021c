// A reference image in each form it may arrive in (data URI, download,
// local file, raw bytes), through the real codec module: the same RGB PNG
// without alpha from each, checked by Pillow; what is not an image fails
// with the user's message; what cannot be read keeps its own words.
#include "local_engine/reference_image.h"
#include "local_engine/local_engine_error.h"

#include "app/store/image_codec_handle.h"
#include "core/base64.h"
#include "platform/http_client.h"
#include "sandbox/stub_server.h"
#include "support/child_process.h"
#include "support/python_oracle.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace {

// A deadline no reference download here comes near.
const double LATER = platform::deadline_after(3600);

}  // namespace

namespace {

namespace fs = std::filesystem;
using local_engine::LocalEngineError;
using local_engine::RawReference;
using testing_support::TempDir;

// The handle is static, so the module is loaded on the first call and the pointer stays valid for
// the Case tables that store it. A failed load throws instead of returning null, because a null
// codec is itself an input these tests use on purpose.
const codec::ImageCodec* the_codec() {
    static app::ImageCodecHandle handle(fs::path(OVRIN_BUILD_DIR) / codec::MODULE_NAME);
    const codec::ImageCodec* c = handle.get();
    if (!c) throw std::runtime_error("the codec module did not load");
    return c;
}

// A 48 x 32 PNG with an alpha band, every pixel's alpha different.
std::string transparent_png() {
    // All 1536 pixels have one colour, and i % 256 runs their alpha from 0 to 255 six times over.
    // The first pixel therefore has alpha 0, which the colour check in the first test relies on.
    TempDir d;
    testing_support::python_run(
        "from PIL import Image\nim = Image.new('RGBA', (48, 32))\n"
        "im.putdata([(10, 20, 30, i % 256) for i in range(48 * 32)])\nim.save('" +
        (d.path() / "t.png").string() + "')\n");
    return testing_support::read_file(d.path() / "t.png");
}

// What Pillow sees in PNG bytes: format, mode, size, transparency, first pixel.
std::string pillow_sees(const std::string& png) {
    TempDir d;
    const fs::path f = d.write("x.png", png);
    // The path is pasted into a single-quoted Python literal, so it must hold no quote or
    // backslash. print ends its line, which is why the expected text ends in a newline.
    return testing_support::python_run("from PIL import Image\nim = Image.open('" + f.string() +
                                       "')\nprint(im.format, im.mode, im.size, 'transparency' in im.info, "
                                       "im.getpixel((0, 0)))\n");
}

// Base64 broken into lines of 76, as mail and some pages write it.
std::string wrapped_base64(const std::string& bytes) {
    std::string b64 = core::base64_encode(bytes), out;
    // The last piece may be shorter, and it too gets a line break: 100 characters give lines of 76
    // and 24, each followed by CRLF.
    for (std::size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
    return out;
}

// A stand-in web server handing out `body` at /ref.png and 404 elsewhere;
// it remembers the targets asked for.
class ImageHost {
public:
    explicit ImageHost(std::string body)
        : server_(
              sandbox::StubRoutes()
                  .filter([this](const sandbox::StubRequest& r, const sandbox::StubHandler& next) {
                      // The lock is held until the lambda returns, so it also covers next(r). A
                      // route handler that took lock_ again would deadlock, as std::mutex is not
                      // recursive.
                      std::lock_guard lock(lock_);
                      targets_.push_back(r.path);
                      return next(r);
                  })
                  .on("GET", "/ref.png",
                      [body](const sandbox::StubRequest&) { return sandbox::StubReply::text(200, body, "image/png"); })
                  .on("GET", "/endless",
                      [](const sandbox::StubRequest&) {
                          sandbox::StubReply r = sandbox::StubReply::text(200, "\x89PNG", "image/png");
                          // 100u << 20 is 104,857,600 bytes, well above the 64 MB named in the
                          // failure expected for this route.
                          r.filler_bytes = 100u << 20;
                          return r;
                      })
                  .on("GET", "/broken",
                      [](const sandbox::StubRequest&) { return sandbox::StubReply::text(500, "oops", "text/plain"); })
                  .not_found([](const sandbox::StubRequest&) {
                      return sandbox::StubReply::text(404, "no such file", "text/plain");
                  })) {}
    std::string url(const char* path) const { return server_.origin() + path; }
    std::vector<std::string> targets() const {
        std::lock_guard lock(lock_);
        return targets_;
    }

private:
    mutable std::mutex lock_;           // guards targets_
    std::vector<std::string> targets_;  // the path of every request, in order
    // Declared last so that it is built after the lock and the list and destroyed before them. The
    // filter given to it holds this and uses both.
    sandbox::StubServer server_;
};

TEST(RefBytes, EveryFormGivesTheSameRgbPngWithoutAlpha) {
    const std::string png = transparent_png();
    // The codec's own output is the yardstick for every form below, so those comparisons prove
    // only sameness. Pillow's reading of it is the independent check that the yardstick is right.
    const std::string want = the_codec()->to_rgb_png(png);
    // The first pixel was fully transparent, so (10, 20, 30) shows that alpha is dropped and not
    // blended: over a white background the pixel would have come out white.
    EXPECT_EQ(pillow_sees(want), "PNG RGB (48, 32) False (10, 20, 30)\n");

    TempDir d;
    // Non-ASCII letters, a space and shell characters in the name show that a path is used
    // literally.
    const fs::path file = d.write("参考 图 $(x).png", png);
    ImageHost host(png);
    struct Case {
        std::string ref;
        const char* why;
    };
    const Case cases[] = {
        {"data:image/png;base64," + core::base64_encode(png), "a data URI"},
        {"\n  data:image/png;base64," + wrapped_base64(png) + "\u3000\n", "on many lines, in white space"},
        {"data:image/vnd.x-any+type.v1;base64," + core::base64_encode(png), "whatever the subtype says"},
        {host.url("/ref.png"), "a download"},
        {file.string(), "a local file"},
    };
    for (const auto& c : cases) {
        auto got = local_engine::ref_bytes(c.ref, the_codec(), LATER);
        // ASSERT, not EXPECT, since the next line dereferences the optional.
        ASSERT_TRUE(got) << c.why;
        EXPECT_EQ(*got, want) << c.why;
    }
    auto raw = local_engine::ref_bytes(RawReference{png}, the_codec());
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, want) << "raw bytes";
}

TEST(RefBytes, NoReferenceIsNothing) {
    EXPECT_EQ(local_engine::ref_bytes("", the_codec(), LATER), std::nullopt);
    EXPECT_EQ(local_engine::ref_bytes(RawReference{""}, the_codec()), std::nullopt);
    // Emptiness is decided before the codec is looked at. Real PNG bytes with a null codec throw
    // instead, as the next test shows.
    EXPECT_EQ(local_engine::ref_bytes("", nullptr, LATER), std::nullopt) << "no codec is needed for nothing";
}

TEST(RefBytes, WhatIsNotAnImageFailsWithTheUsersMessage) {
    const std::string png = transparent_png();
    TempDir d;
    // The name ends in .png, so only the content can give it away.
    const fs::path text_file = d.write("notes.png", "these are notes, not a picture\n");
    // The page arrives with status 200 and type image/png, so the download itself succeeds and the
    // failure has to come from decoding.
    ImageHost host("<html>a page, not a picture</html>");
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9"/>)";
    struct Case {
        std::string ref;
        std::optional<std::string> raw;  // raw bytes instead of `ref`
        const codec::ImageCodec* codec;
        const char* why;
    };
    // The zero bytes need their explicit length: built from the bare literal the string would be
    // empty, which counts as no reference and throws nothing.
    const Case cases[] = {
        {"data:image/png;base64," + core::base64_encode("hello"), std::nullopt, the_codec(), "a data URI of text"},
        {"data:image/svg+xml;base64," + core::base64_encode(svg), std::nullopt, the_codec(), "SVG is never rendered"},
        {text_file.string(), std::nullopt, the_codec(), "a text file"},
        {host.url("/ref.png"), std::nullopt, the_codec(), "a page served as an image"},
        {"", png.substr(0, png.size() / 2), the_codec(), "half a PNG"},
        {"", std::string("\0\0\0\0", 4), the_codec(), "four zero bytes"},
        {"data:image/png;base64," + core::base64_encode(png), std::nullopt, nullptr, "no codec"},
        {"", png, nullptr, "no codec, raw bytes"},
    };
    for (const auto& c : cases) {
        try {
            // A set raw picks the overload for bytes, which takes no deadline; ref is then
            // ignored.
            if (c.raw) local_engine::ref_bytes(RawReference{*c.raw}, c.codec);
            else local_engine::ref_bytes(c.ref, c.codec, LATER);
            ADD_FAILURE() << c.why << ": accepted";
        } catch (const LocalEngineError& e) {
            EXPECT_STREQ(e.what(), "参考图不是有效图片") << c.why;
        }
    }
}

TEST(RefBytes, WhatCannotBeReadKeepsItsOwnWords) {
    TempDir d;
    fs::create_directories(d.path() / "folder");
    ImageHost host(transparent_png());
    // The port was free when asked for, so the connection should be refused.
    const std::string dead = "http://127.0.0.1:" + std::to_string(testing_support::free_port()) + "/ref.png";
    // A data URI of a subtype no image has: read as the path it then is.
    const std::string broken = "data:image/p n g;base64," + std::string(1 << 20, 'A');
    struct Case {
        std::string ref;
        std::string message;  // the failure's whole text; empty: the HTTP client's own
        const char* why;
    };
    // In QUJDR the first four characters decode to ABC, and the fifth carries 6 bits, too few for
    // a byte. In the last case the quoted 200 characters are the 24 of the prefix and 176 of the
    // A's.
    const Case cases[] = {
        {"data:image/png;base64,QUJDR", "base64 数据不完整：5 个字符不能构成完整的字节", "base64 that ends early"},
        {host.url("/missing.png"), "下载参考图失败：HTTP 404 Not Found：" + host.url("/missing.png"), "404"},
        {host.url("/broken"), "下载参考图失败：HTTP 500 Internal Server Error：" + host.url("/broken"), "500"},
        {dead, "", "nothing listens"},
        {host.url("/endless"), "下载参考图失败：图片超过 64 MB：" + host.url("/endless"), "100 MB of image"},
        {(d.path() / "missing.png").string(), "找不到参考图文件：" + (d.path() / "missing.png").string(),
         "no such file"},
        {(d.path() / "folder").string(), "找不到参考图文件：" + (d.path() / "folder").string(), "a folder"},
        {"/etc/hostname" + std::string(1, '\0') + ".png", "找不到参考图文件：/etc/hostname\uFFFD.png",
         "a NUL would make the system read another file"},
        {broken, "找不到参考图文件：" + broken.substr(0, 200), "a long text is quoted only in part"},
    };
    for (const auto& c : cases) {
        try {
            local_engine::ref_bytes(c.ref, the_codec(), LATER);
            ADD_FAILURE() << c.why << ": no failure";
        } catch (const LocalEngineError& e) {
            // Handlers are tried in order, so the two specific types must stand before
            // std::runtime_error, which would take them first if they derive from it.
            ADD_FAILURE() << c.why << ": taken for a bad image: " << e.what();
        } catch (const platform::HttpFailure& e) {
            // Only the case with an empty message may end here, and its wording is not compared.
            EXPECT_TRUE(c.message.empty()) << c.why << ": " << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message) << c.why;
        }
    }
}

TEST(RefBytes, DownloadsGoThroughTheEnvironmentsProxy) {
    const std::string png = transparent_png();
    // The proxy answers every target with the image; the origin named has no server.
    sandbox::StubServer proxy(sandbox::StubRoutes().on(
        "GET", "*", [png](const sandbox::StubRequest&) { return sandbox::StubReply::text(200, png, "image/png"); }));
    // Nothing should listen at this address, so the image can come only through the proxy.
    const std::string url = "http://127.0.0.1:" + std::to_string(testing_support::free_port()) + "/ref.png";
    ::setenv("http_proxy", proxy.origin().c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    std::optional<std::string> got;
    EXPECT_NO_THROW(got = local_engine::ref_bytes(url, the_codec(), LATER));
    ::unsetenv("http_proxy");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, the_codec()->to_rgb_png(png));
}

}  // namespace
