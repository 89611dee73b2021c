// The image store over real files: uploads and their shrinking, ids, data
// URIs, generated images and their PNG tags, checked with independent readers
// (Pillow from Debian's python3-pil, pngcheck), and the history file.
#include "app/store/image_store.h"
#include "app/errors/user_error.h"
#include "app/jobs/result_download.h"

#include "core/base64.h"
#include "core/json.h"
#include "core/text.h"
#include "sandbox/stub_server.h"
#include "support/http_client.h"
#include "support/process_memory.h"
#include "support/temp_dir.h"
#include "support/test_service.h"

#include "platform/http_client.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing_support::read_file;
using testing_support::TempDir;

// Runs a command; its standard output.
std::string run(const std::string& cmd) {
    // The pipe is closed by pclose when the pointer goes out of scope. If popen fails the pointer
    // is null, the deleter is not called, the loop does not run and the result is empty text.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    std::array<char, 4096> buf;
    while (p && fgets(buf.data(), buf.size(), p.get())) out += buf.data();
    return out;
}

// Python with Pillow (the system's, which has it) on a script of our own.
std::string pil(const std::string& script) {
    // The directory lives until run has returned, so the script file exists for as long as Python
    // needs it. Standard error is joined to the output, so a Python traceback turns up in the
    // comparison that fails.
    TempDir d;
    auto file = d.write("s.py", "from PIL import Image, ImageDraw\n" + script);
    return run("/usr/bin/python3 " + file.string() + " 2>&1");
}

// An image made by Pillow: `make` is a Python expression giving the image.
std::string image_bytes(const std::string& make, const std::string& format, const std::string& save_args = "") {
    // The output file has no extension, so Pillow must be told the format by name. save_args is
    // pasted straight after that name and therefore has to begin with a comma, as in ",
    // save_all=True".
    TempDir d;
    auto out = d.path() / "img";
    pil("im = " + make + "\nim.save('" + out.string() + "', '" + format + "'" + save_args + ")\n");
    return read_file(out);
}

// The declared type is independent of the bytes. Several tests use that to send PNG data as
// image/jpeg and the like.
std::string data_uri(const std::string& mime, const std::string& bytes) {
    return "data:" + mime + ";base64," + core::base64_encode(bytes);
}

// What Pillow sees in a file: "FORMAT MODE WxH frames".
std::string pil_sees(const fs::path& file) {
    // Formats without a frame count report 1 through the getattr default. The line break that
    // print adds stays in the result, so callers put "\n" into the expected text.
    return pil("im = Image.open('" + file.string() +
               "')\nprint(im.format, im.mode, '%dx%d' % im.size, getattr(im, 'n_frames', 1))\n");
}

// GoogleTest makes a new fixture object for each test, so every test has its own root, service and
// empty image folders.
class ImageStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The root must be prepared before the service is loaded over it.
        testing_support::prepare_root(root_, {});
        service_ = testing_support::load_service(root_);
    }
    app::ImageStore& store() { return service_->store; }
    fs::path upload(const app::ImageRecord& r) const { return root_.path() / "data/uploads" / r.id; }
    fs::path output(const app::ImageRecord& r) const { return root_.path() / "data/outputs" / r.id; }

    // Declared before the service so that it is destroyed after it; the other way round the
    // directory would vanish under a running service.
    TempDir root_;
    std::unique_ptr<app::Service> service_;
};

TEST_F(ImageStoreTest, DataUriForms) {
    const std::string png = image_bytes("Image.new('RGB', (8, 6), (1, 2, 3))", "PNG");
    std::string b64 = core::base64_encode(png);
    std::string broken_lines;
    // Breaks the text after every 10 characters. Ten is not a multiple of four, so some breaks
    // fall inside a base64 group, and a decoder that handled lines one by one would fail.
    for (std::size_t i = 0; i < b64.size(); i += 10) broken_lines += b64.substr(i, 10) + "\r\n";
    struct Case {
        std::string uri;
        const char* ext;  // nullptr: refused
        const char* why;
    };
    // Apart from the row with an empty payload, the rows carry the same PNG, so the expected
    // extension can come just from the declared type. An unknown image type falls back to .png.
    const Case cases[] = {
        {"data:image/png;base64," + b64, ".png", "the plain form"},
        {"  \n data:image/png;base64," + b64 + " \n", ".png", "white space around it"},
        {"data:image/png;base64," + broken_lines, ".png", "base64 broken over lines"},
        {"data:image/jpeg;base64," + b64, ".jpg", "image/jpeg gives .jpg, never .jpe"},
        {"data:image/JPEG;base64," + b64, ".jpg", "the type without regard to case"},
        {"data:image/gif;base64," + b64, ".gif", ""},
        {"data:image/webp;base64," + b64, ".webp", ""},
        {"data:image/x-made-up;base64," + b64, ".png", "an unknown image type"},
        {"data:image/png;base64,", nullptr, "nothing after the comma"},
        {"data:text/plain;base64," + b64, nullptr, "not an image type"},
        {"image/png;base64," + b64, nullptr, "no data: prefix"},
        {"data:image/png," + b64, nullptr, "not base64"},
    };
    for (const auto& c : cases) {
        if (!c.ext) {
            try {
                store().save_upload(c.uri);
                ADD_FAILURE() << c.why;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "不是合法的图片数据") << c.why;
            }
            continue;
        }
        auto r = store().save_upload(c.uri);
        // The id is a date, a time and six hexadecimal digits. A backslash is put before the
        // extension so that its dot matches a dot and not any character.
        EXPECT_TRUE(std::regex_match(r.id, std::regex(R"(\d{8}_\d{6}_[0-9a-f]{6})" + std::string("\\") + c.ext)))
            << r.id << " " << c.why;
        EXPECT_EQ(r.url, "/files/uploads/" + r.id);
        // The image is 8 × 6 and needs no shrinking, so the bytes stay as sent even where the
        // declared type does not match them.
        EXPECT_EQ(read_file(upload(r)), png) << c.why;
        EXPECT_EQ(r.w, 8);
        EXPECT_EQ(r.h, 6);
        EXPECT_EQ(r.bytes, png.size());
    }
    // Eight rows are accepted and give eight files. They may all be stored within one second, so
    // the digits at the end of the id are what keeps the names apart.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_.path() / "data/uploads"), fs::directory_iterator()), 8)
        << "refused uploads write nothing";
}

// Unlike a malformed data URI, which gets one fixed message, broken base64 is reported with what
// is wrong in it.
TEST_F(ImageStoreTest, BrokenBase64FailsWithTheDecodersWordsAndWritesNothing) {
    struct Case {
        const char* b64;
        const char* message;  // what the user is told, whole
    };
    // Five characters leave one after the first group of four; it carries 6 bits, too few for a
    // byte. Three characters hold two whole bytes but lack the closing "=", so that row fails on
    // padding.
    const Case cases[] = {
        {"abcde", "base64 数据不完整：5 个字符不能构成完整的字节"},  // one character left over
        {"abc", "base64 数据不完整：填充不正确"},                    // a quad cut short without its padding
        {"QUJD\u3000x", "base64 数据含有非 ASCII 字符"},             // text beyond ASCII inside it
    };
    for (const auto& c : cases) {
        try {
            store().save_upload(std::string("data:image/png;base64,") + c.b64);
            ADD_FAILURE() << "stored " << c.b64;
        } catch (const app::UserError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.b64;
            EXPECT_EQ(e.status(), 500) << "the front's failure guard answers it as any other failure";
        }
    }
    EXPECT_TRUE(fs::is_empty(root_.path() / "data/uploads"));
    // White space around the data URI is removed as Unicode knows it.
    auto r = store().save_upload("\u3000data:image/png;base64," + core::base64_encode("x") + "\u00a0");
    // The ideographic space in front and the no-break space behind are both gone. The payload "x"
    // is no image and is stored all the same.
    EXPECT_EQ(read_file(upload(r)), "x");
}

TEST_F(ImageStoreTest, LargeUploadsAreShrunkToTheLongestEdge) {
    // The declared type stands beside the real format because it decides what a shrunk image is
    // written as, whatever format came in.
    struct Case {
        std::string make, format, mime;
        int w, h;                // stored size
        const char* pil_expect;  // what Pillow then reads
        const char* why;
    };
    // The longest edge becomes 2048 and the results are cut, not rounded: 500 × 2048 / 2500 =
    // 409.6 gives 409. For width 2215 the floating-point product falls just short of 2048 and
    // gives 2047. The one-pixel line would shrink to 0.4 and is held at 1.
    const Case cases[] = {
        {"Image.new('RGB', (4000, 3000), (200, 30, 30))", "JPEG", "image/jpeg", 2048, 1536, "JPEG RGB 2048x1536 1",
         "landscape"},
        {"Image.new('RGB', (3000, 4000), (30, 200, 30))", "PNG", "image/png", 1536, 2048, "PNG RGB 1536x2048 1",
         "portrait"},
        {"Image.new('L', (5000, 1), 128)", "PNG", "image/png", 2048, 1, "PNG L 2048x1 1", "a line; grey stays grey"},
        {"Image.new('RGB', (2215, 100), (1, 1, 1))", "PNG", "image/png", 2047, 92, "PNG RGB 2047x92 1",
         "truncation: 2215 gives 2047"},
        {"Image.new('RGBA', (3000, 2000), (10, 20, 30, 128))", "PNG", "image/jpeg", 2048, 1365, "JPEG RGB 2048x1365 1",
         "RGBA sent as image/jpeg becomes an RGB JPEG"},
        {"Image.new('RGBA', (3000, 2000), (10, 20, 30, 128))", "PNG", "image/png", 2048, 1365, "PNG RGBA 2048x1365 1",
         "RGBA kept under .png"},
        {"Image.new('CMYK', (3000, 2000), (0, 100, 100, 0))", "JPEG", "image/jpeg", 2048, 1365, "JPEG RGB 2048x1365 1",
         "CMYK made RGB"},
        {"Image.new('P', (2500, 500))", "GIF", "image/gif", 2048, 409, "GIF P 2048x409 1", "a palette GIF"},
    };
    for (const auto& c : cases) {
        std::string bytes = image_bytes(c.make, c.format);
        auto r = store().save_upload(data_uri(c.mime, bytes));
        EXPECT_EQ(r.w, c.w) << c.why;
        EXPECT_EQ(r.h, c.h) << c.why;
        // The record must give the size of the file as written, not of the upload, because
        // shrinking encodes the image again.
        EXPECT_EQ(r.bytes, fs::file_size(upload(r))) << c.why;
        EXPECT_EQ(pil_sees(upload(r)), std::string(c.pil_expect) + "\n") << c.why;
    }
}

// Exactly 2048 is the largest edge left alone. Keeping the bytes avoids a second lossy JPEG
// encoding for an image that already fits.
TEST_F(ImageStoreTest, UploadsWithinTheEdgeAreKeptByteForByte) {
    std::string bytes = image_bytes("Image.new('RGB', (2048, 2048), (5, 6, 7))", "JPEG");
    auto r = store().save_upload(data_uri("image/jpeg", bytes));
    EXPECT_EQ(r.w, 2048);
    EXPECT_EQ(read_file(upload(r)), bytes);
}

TEST_F(ImageStoreTest, OnlyTheFirstFrameAndNoTurning) {
    // Two frames, the second a different colour.
    std::string gif = image_bytes("Image.new('RGB', (3000, 100), (255, 0, 0))", "GIF",
                                  ", save_all=True, append_images=[Image.new('RGB', (3000, 100), (0, 0, 255))]");
    auto r = store().save_upload(data_uri("image/gif", gif));
    // The height is 100 × 2048 / 3000 = 68.27, cut to 68, and the closing 1 shows that the second
    // frame is gone.
    EXPECT_EQ(pil_sees(upload(r)), "GIF P 2048x68 1\n");
    // An EXIF orientation of 6 (turned a quarter) is not applied: the stored
    // file keeps the pixels as they were stored, red on the left, blue on the right.
    std::string jpeg = image_bytes(
        "(lambda im: (im.paste((0, 0, 255), (2000, 0, 4000, 3000)), im)[1])(Image.new('RGB', (4000, 3000), (255, 0, "
        "0)))",
        "JPEG", ", exif=(lambda e: (e.__setitem__(0x0112, 6), e)[1])(Image.Exif())");
    auto j = store().save_upload(data_uri("image/jpeg", jpeg));
    EXPECT_EQ(j.w, 2048);
    EXPECT_EQ(j.h, 1536);
    // Looks near the left and right edges at half height, where a turned picture would no longer
    // show red and blue. The threshold of 200 leaves room for JPEG loss. exif_transpose giving the
    // same size shows that no orientation tag asking for a quarter turn is left.
    EXPECT_EQ(pil("from PIL import ImageOps\nim = Image.open('" + upload(j).string() +
                  "')\nprint(im.size, im.getpixel((20, 768))[0] > 200, im.getpixel((2028, 768))[2] > 200,"
                  " ImageOps.exif_transpose(im).size)\n"),
              "(2048, 1536) True True (2048, 1536)\n")
        << "the stored file is turned, or still asks a viewer to turn it";
}

// A size of 0 × 0 is how the record says that the codec could not read the file. The upload still
// succeeds and the bytes stay available.
TEST_F(ImageStoreTest, BytesTheCodecCannotReadAreKeptAsReceived) {
    auto r = store().save_upload(data_uri("image/png", "this is not an image at all"));
    EXPECT_EQ(r.w, 0);
    EXPECT_EQ(r.h, 0);
    EXPECT_EQ(read_file(upload(r)), "this is not an image at all");
    EXPECT_EQ(r.bytes, 27u);
}

TEST_F(ImageStoreTest, DamagedAndHostileUploadsAreKeptAsReceivedWithTheSizeAsRead) {
    std::string photo = image_bytes("Image.new('RGB', (4000, 3000), (90, 120, 30))", "JPEG");
    std::string forged = image_bytes("Image.new('RGB', (64, 48), (1, 2, 3))", "JPEG");
    // Finds the marker of the baseline frame header. After its two bytes come two of length and
    // one of precision, so the height lies at offsets 5 and 6 and the width at 7 and 8.
    std::size_t sof = forged.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    // 60000 is 0xEA60, stored high byte first: 0xEA goes to offsets 5 and 7, 0x60 to offsets 6 and
    // 8.
    forged[sof + 5] = forged[sof + 7] = static_cast<char>(60000 >> 8);  // 60000 × 60000 in the frame header
    forged[sof + 6] = forged[sof + 8] = static_cast<char>(60000 & 0xff);
    struct Case {
        std::string bytes;
        const char* mime;
        int w, h;  // the size as read; 0 × 0 when the file is not an image the codec reads
        const char* why;
    };
    // The first two rows have a readable header and so report its size although the pixels are not
    // used. The last two are formats the store does not render, and report 0 × 0.
    const Case cases[] = {
        {photo.substr(0, photo.size() / 2), "image/jpeg", 4000, 3000, "a JPEG cut in half is not repaired"},
        {forged, "image/jpeg", 60000, 60000, "a header that claims 3.6 gigapixels is not decoded"},
        {R"(<svg xmlns="http://www.w3.org/2000/svg" width="5000" height="5000"><rect width="5000" height="5000"/></svg>)",
         "image/svg+xml", 0, 0, "drawings are not rendered"},
        {"%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer << /Root 1 0 R >>\n%%EOF\n", "image/png", 0, 0,
         "documents are not rendered"},
    };
    for (const auto& c : cases) {
        auto r = store().save_upload(data_uri(c.mime, c.bytes));
        EXPECT_EQ(r.w, c.w) << c.why;
        EXPECT_EQ(r.h, c.h) << c.why;
        // Both sides of the 2048 limit behave alike here: the claimed edges are far above it, yet
        // nothing is encoded again.
        EXPECT_EQ(read_file(upload(r)), c.bytes) << c.why;
        EXPECT_EQ(r.bytes, c.bytes.size()) << c.why;
    }
    // Tagging a damaged "PNG" leaves it as it was.
    auto damaged = store().save_generated(core::base64_encode(photo.substr(0, photo.size() / 3)), "t2i");
    // The input is a third of a JPEG stored under a .png name. tag_png has to decode it before it
    // can write a PNG, and when that fails the file is left alone.
    store().tag_png(output(damaged), "提示词", "Lumaro", "");
    EXPECT_EQ(read_file(output(damaged)), photo.substr(0, photo.size() / 3));
}

// Uploads are served from the service's own origin: one stored under an
// extension a browser renders as a document would run its script there.
TEST(UploadRoute, DocumentTypesAreStoredUnderAHarmlessExtension) {
    // Goes through the HTTP routes and not the store alone, because the type a browser sees is
    // decided when the file is served.
    testing_support::TestService svc;
    const std::string sid = svc.login();
    // The custom delimiter is needed because the markup contains a closing bracket followed by a
    // quote, which would end a plain raw string early.
    const std::string svg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" onload="fetch('/api/keys')">)svg"
                            R"svg(<script>document.title = document.cookie</script></svg>)svg";
    const std::string html = "<html><body><script>document.title = document.cookie</script></body></html>";
    struct Case {
        const char* mime;
        // A reference, so the two texts above must outlive the table; they are declared before it
        // in the same test.
        const std::string& bytes;
        const char* why;
    };
    const Case cases[] = {
        {"image/svg+xml", svg, "SVG: a drawing that runs script"},
        {"image/SVG+XML", svg, "the type in any case"},
        {"image/svg", svg, "a type some senders use for it"},
        {"image/svg-xml", svg, "another"},
        {"image/xhtml+xml", html, "XHTML under an image type"},
        {"image/html", html, "HTML under an image type"},
        {"image/xml", svg, "XML under an image type"},
    };
    // Every row has to come out as .png whatever type it declared, so one pattern serves them all.
    const std::regex harmless(R"(\d{8}_\d{6}_[0-9a-f]{6}\.png)");
    for (const Case& c : cases) {
        // The route takes JSON with an "images" list of data URIs and answers with one "files"
        // entry for an image sent.
        const std::string body = core::to_json(json::object{{"images", json::array{data_uri(c.mime, c.bytes)}}});
        auto r = testing_support::http_request(svc.port(), "POST", "/api/upload",
                                               {{"Content-Type", "application/json"}, {"Cookie", "tvl_session=" + sid}},
                                               body);
        ASSERT_EQ(r.status, 200) << c.why << ": " << r.body;
        const json::object file = json::parse(r.body).at("files").at(0).as_object();
        const std::string id(file.at("id").as_string());
        EXPECT_TRUE(std::regex_match(id, harmless)) << c.why << ": stored as " << id;
        // A width of 0 shows the markup was not rendered as a drawing to find its size.
        EXPECT_EQ(file.at("w"), 0) << c.why;
        auto served = testing_support::http_request(svc.port(), "GET", std::string(file.at("url").as_string()),
                                                    {{"Cookie", "tvl_session=" + sid}});
        EXPECT_EQ(served.status, 200) << c.why;
        // The content is not altered or stripped. What changes is the name it is stored under and
        // so the type it is served with.
        EXPECT_EQ(served.body, c.bytes) << c.why << ": kept as received";
        // Put into lower case first, so that a type such as image/SVG+XML could not slip past the
        // search below.
        const std::string type = core::ascii_lower(served.header("Content-Type").value_or(""));
        for (const char* document : {"svg", "html", "xml"})
            EXPECT_EQ(type.find(document), std::string::npos) << c.why << ": served as " << type;
    }
    // Walks the folder itself, which also catches a file that was written but not named in an
    // answer.
    for (const auto& f : fs::directory_iterator(svc.service().paths.upload_dir))
        EXPECT_EQ(f.path().extension(), ".png") << f.path();
}

TEST_F(ImageStoreTest, AnUploadOfTensOfMegabytesIsTakenInStride) {
    // Far larger than any stack: nothing may walk the text recursively.
    std::string bytes(30 * 1024 * 1024, 'x');
    auto r = store().save_upload(data_uri("image/png", bytes));
    EXPECT_EQ(r.bytes, bytes.size());
    EXPECT_EQ(r.w, 0);
}

// An id comes from outside, so it is cut down to its last part before it is looked up, first in
// uploads and then in outputs.
TEST_F(ImageStoreTest, ResolvingIdsStaysInsideTheTwoFolders) {
    auto up = root_.path() / "data/uploads";
    auto out = root_.path() / "data/outputs";
    // The same name goes into both folders, so the returned path tells which was searched first.
    // Each stream is a temporary and closes at the end of its statement, so the files are complete
    // before a lookup.
    std::ofstream(up / "x.png") << "upload";
    std::ofstream(out / "x.png") << "output";
    std::ofstream(out / "only-out.png") << "output";
    std::ofstream(root_.path() / "data/secret.png") << "secret";
    struct Case {
        const char* id;
        fs::path expect;  // empty: "找不到图片：" and the name
        const char* why;
    };
    // "../../x.png" is cut to "x.png" and found in uploads. "../secret.png" becomes "secret.png",
    // which lies in neither folder, so the file one level up is not reached.
    const Case cases[] = {
        {"x.png", up / "x.png", "uploads come before outputs"},
        {"../../x.png", up / "x.png", "directory parts are dropped"},
        {"a\\b\\x.png", up / "x.png", "backslashes separate too"},
        {"C:x.png", up / "x.png", "a drive prefix is dropped"},
        {"only-out.png", out / "only-out.png", "a generated image by its id"},
        {"../secret.png", {}, "never outside the folders"},
        {"..", {}, "not a file"},
        {"missing.png", {}, "no such file"},
    };
    for (const auto& c : cases) {
        // An empty path marks a row that must be refused.
        if (!c.expect.empty()) {
            EXPECT_EQ(store().resolve_local(c.id), c.expect) << c.why;
            continue;
        }
        try {
            store().resolve_local(c.id);
            ADD_FAILURE() << c.why;
        } catch (const std::runtime_error& e) {
            // Compares the beginning alone, because the name that follows differs from row to row.
            EXPECT_TRUE(std::string(e.what()).starts_with("找不到图片：")) << e.what();
        }
    }
}

// The type comes from the extension, in any case, with image/png for an unknown one. The contents
// are plain text, so the test also shows that the file is neither decoded nor checked on the way
// out.
TEST_F(ImageStoreTest, DataUrisOfStoredFilesGoOutAsStored) {
    auto up = root_.path() / "data/uploads";
    struct Case {
        const char* name;
        const char* mime;
    };
    const Case cases[] = {{"a.png", "image/png"}, {"b.jpg", "image/jpeg"},  {"c.JPEG", "image/jpeg"},
                          {"d.gif", "image/gif"}, {"e.webp", "image/webp"}, {"f.unknownext", "image/png"}};
    for (const auto& c : cases) {
        std::ofstream(up / c.name) << "bytes of " << c.name;
        std::string uri = store().local_to_data_uri(c.name);
        EXPECT_EQ(uri,
                  "data:" + std::string(c.mime) + ";base64," + core::base64_encode(std::string("bytes of ") + c.name));
    }
}

TEST_F(ImageStoreTest, GeneratedImagesFromBase64) {
    std::string png = image_bytes("Image.new('RGBA', (64, 32), (1, 2, 3, 4))", "PNG");
    auto r = store().save_generated(core::base64_encode(png), "t2i");
    // The kind passed by the caller stands between the time and the random digits, which is what
    // sets these ids apart from those of uploads.
    EXPECT_TRUE(std::regex_match(r.id, std::regex(R"(\d{8}_\d{6}_t2i_[0-9a-f]{6}\.png)"))) << r.id;
    EXPECT_EQ(r.url, "/files/outputs/" + r.id);
    EXPECT_EQ(r.w, 64);
    EXPECT_EQ(r.h, 32);
    EXPECT_EQ(r.bytes, png.size());
    EXPECT_EQ(read_file(output(r)), png);
    auto plain = store().save_generated(core::base64_encode("not an image"));
    // Without a kind the id carries "out". Bytes that are no image are stored here too, with a
    // size of 0.
    EXPECT_TRUE(plain.id.find("_out_") != std::string::npos);
    EXPECT_EQ(plain.w, 0);
}

// The text chunks of a PNG as pngcheck lists them: "keyword: value" lines.
std::string chunks_of(const fs::path& file) {
    return run("pngcheck -vt7 '" + file.string() + "' 2>&1");
}

// Tagging adds text chunks to an existing PNG. Hashing the decoded pixels before and after is the
// way to compare, because the file's bytes are meant to change.
TEST_F(ImageStoreTest, TagsAreWrittenAroundUntouchedPixels) {
    // 256 values × 1024 = 262144 bytes, exactly 256 × 256 pixels of four bytes. The alpha values
    // run through 3, 7 and so on to 255, so a change to partly transparent pixels would alter the
    // hash. An old Author tag is put in to see it dropped.
    std::string png = image_bytes("Image.frombytes('RGBA', (256, 256), bytes(range(256)) * 1024)", "PNG",
                                  ", pnginfo=(lambda i: (i.add_text('Author', 'old'), i)[1])"
                                  "(__import__('PIL.PngImagePlugin', fromlist=['x']).PngInfo())");
    auto r = store().save_generated(core::base64_encode(png), "t2i");
    std::string before = pil("im = Image.open('" + output(r).string() +
                             "'); import hashlib; print(im.mode, hashlib.sha256(im.tobytes()).hexdigest())");
    store().tag_png(output(r), "一只猫 in the rain", "Lumaro", "");
    std::string after = pil("im = Image.open('" + output(r).string() +
                            "'); import hashlib; print(im.mode, hashlib.sha256(im.tobytes()).hexdigest())");
    EXPECT_EQ(after, before);  // pixels and transparency as decoded
    std::string listed =
        pil("im = Image.open('" + output(r).string() + "'); print(list(im.text.keys())); print(im.text['Prompt'])");
    // Pillow lists the tags in file order, so this pins their sequence as well as their names.
    EXPECT_EQ(listed, "['Software', 'Comment', 'Label', 'Prompt', 'Created']\n一只猫 in the rain\n");
    std::string check = chunks_of(output(r));
    EXPECT_NE(check.find("No errors"), std::string::npos) << check;
    // tEXt holds Latin-1 alone, so a value with Chinese characters needs iTXt, which holds UTF-8.
    // The other tags here still fit into tEXt.
    EXPECT_NE(check.find("iTXt"), std::string::npos) << "a Chinese prompt goes into iTXt: " << check;
    EXPECT_NE(check.find("tEXt"), std::string::npos) << check;
    EXPECT_EQ(check.find("Author"), std::string::npos) << "old text chunks are not carried over";
    EXPECT_NE(check.find("Simulated prediction output. Not real experimental data."), std::string::npos);
}

TEST_F(ImageStoreTest, TagValuesChooseTheirChunkAndLongPromptsAreCut) {
    std::string png = image_bytes("Image.new('RGB', (4, 4))", "PNG");
    auto r = store().save_generated(core::base64_encode(png));
    // 2000 characters exceed the limit of 1800. The "ä" is beyond ASCII but within Latin-1, so it
    // separates a test for Latin-1 from a test for ASCII.
    store().tag_png(output(r), std::string(2000, 'p'), "Lumäro", "label");
    std::string text = pil("im = Image.open('" + output(r).string() +
                           "'); print(len(im.text['Prompt']), im.text['Software'], im.text['Label'])");
    EXPECT_EQ(text, "1800 Lumäro label\n");
    std::string check = chunks_of(output(r));
    EXPECT_EQ(check.find("iTXt"), std::string::npos) << "Latin-1 values stay in tEXt: " << check;
    std::string created = pil("im = Image.open('" + output(r).string() + "'); print(im.text['Created'])");
    EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\n)"))) << created;
}

// The settings tag follows the five, which stay byte for byte what they are
// without it: the file is the one tagged without settings plus one chunk.
TEST_F(ImageStoreTest, TheSettingsTagFollowsTheFiveUnchanged) {
    const std::string png = image_bytes("Image.new('RGB', (8, 8), (1, 2, 3))", "PNG");
    const std::string settings =
        R"({"tier":"high","size":"2K","ratio":"16:9","count":3,"refs":["20250301_142233_9f3a1c.png"]})";
    std::string plain, with, without;
    app::ImageRecord tagged;
    // Created is the second of tagging: two taggings that straddle a second
    // differ there, and are made again.
    for (int attempt = 0; attempt < 5 && (attempt == 0 || without != plain); ++attempt) {
        // Two copies of the same image are tagged one after the other, one without settings and
        // one with them.
        auto a = store().save_generated(core::base64_encode(png));
        tagged = store().save_generated(core::base64_encode(png));
        store().tag_png(output(a), "一只猫 in the rain", "Lumaro", "");
        store().tag_png(output(tagged), "一只猫 in the rain", "Lumaro", "", settings);
        plain = read_file(output(a));
        with = read_file(output(tagged));
        // Finds the type and keyword of the new chunk. A PNG chunk is four bytes of length, four
        // of type, the data and four of CRC, so the length stands just before this position.
        const auto at = with.find("tEXtParameters");
        ASSERT_NE(at, std::string::npos);
        // The length is stored high byte first. The casts to unsigned char keep a byte above 127
        // from spreading its sign over the whole sum.
        const auto len = (static_cast<unsigned char>(with[at - 4]) << 24) |
                         (static_cast<unsigned char>(with[at - 3]) << 16) |
                         (static_cast<unsigned char>(with[at - 2]) << 8) | static_cast<unsigned char>(with[at - 1]);
        // The data of a tEXt chunk is the keyword, one NUL byte and the text: 10 + 1 + the length
        // of the settings.
        EXPECT_EQ(len, std::string("Parameters").size() + 1 + settings.size());
        // Cuts out the one chunk: it starts 4 bytes before the type and ends after 4 bytes of
        // type, the data and 4 bytes of CRC.
        without = with.substr(0, at - 4) + with.substr(at + 4 + len + 4);  // length, type, data, CRC
    }
    EXPECT_EQ(without, plain) << "the five tags and the pixels as without the settings";
    std::string listed = pil("im = Image.open('" + output(tagged).string() +
                             "'); print(list(im.text.keys())); print(im.text['Parameters'])");
    EXPECT_EQ(listed, "['Software', 'Comment', 'Label', 'Prompt', 'Created', 'Parameters']\n" + settings + "\n");
    std::string check = chunks_of(output(tagged));
    EXPECT_NE(check.find("No errors"), std::string::npos) << check;
    EXPECT_NE(check.find("Parameters"), std::string::npos) << check;
}

TEST_F(ImageStoreTest, AJpegResultBecomesATrueTaggedPng) {
    std::string jpeg = image_bytes("Image.new('RGB', (40, 30), (250, 10, 10))", "JPEG");
    auto r = store().save_generated(core::base64_encode(jpeg), "i2i");
    EXPECT_TRUE(r.id.ends_with(".png"));
    // Saving keeps the JPEG bytes under the .png name, as the size shows. It is the tagging that
    // turns the file into a real PNG, since the text chunks need one to live in.
    EXPECT_EQ(r.bytes, jpeg.size());
    store().tag_png(output(r), "p", "Lumaro", "");
    EXPECT_EQ(pil_sees(output(r)), "PNG RGB 40x30 1\n");
    EXPECT_NE(chunks_of(output(r)).find("No errors"), std::string::npos);
}

// tag_png reports no error in these cases: an unreadable file is left as it was and a missing one
// is not created.
TEST_F(ImageStoreTest, TaggingNeverFailsAndNeverHalfWrites) {
    auto out = root_.path() / "data/outputs";
    std::ofstream(out / "junk.png") << "not an image";
    store().tag_png(out / "junk.png", "p", "Lumaro", "");
    EXPECT_EQ(read_file(out / "junk.png"), "not an image");
    store().tag_png(out / "missing.png", "p", "Lumaro", "");
    EXPECT_FALSE(fs::exists(out / "missing.png"));
    // A PNG cut short keeps its bytes.
    std::string png = image_bytes("Image.new('RGB', (64, 64))", "PNG");
    // The closing IEND chunk is 12 bytes, so removing 20 also damages the end of the chunk before
    // it.
    std::ofstream(out / "cut.png", std::ios::binary) << png.substr(0, png.size() - 20);
    store().tag_png(out / "cut.png", "p", "Lumaro", "");
    EXPECT_EQ(read_file(out / "cut.png"), png.substr(0, png.size() - 20));
    // A failed tagging must also clean up its working file, whose name would begin with ".tmp".
    for (const auto& f : fs::directory_iterator(out))
        EXPECT_FALSE(f.path().filename().string().starts_with(".tmp")) << "no temporary file left";
}

// The codec is loaded from a module file, and its absence does not stop start-up. Uploads and
// results are still stored, while measuring, shrinking and tagging fall away.
TEST(ImageStoreNoCodec, StoresAsReceivedWithoutSizesOrTags) {
    TempDir root;
    testing_support::prepare_root(root, {});
    app::LoadOptions o;
    o.root = root.path();
    o.account_base = testing_support::NO_ACCOUNT_SERVICE;
    o.codec_module = root.path() / "no-codec-here.so";
    app::Service s(o);
    EXPECT_FALSE(s.codec.available());
    // 3000 pixels is above the limit of 2048, so with a codec this upload would have been encoded
    // again.
    std::string big = image_bytes("Image.new('RGB', (3000, 3000))", "PNG");
    auto r = s.store.save_upload(data_uri("image/png", big));
    EXPECT_EQ(r.w, 0);
    EXPECT_EQ(r.h, 0);
    EXPECT_EQ(read_file(root.path() / "data/uploads" / r.id), big);  // not shrunk
    auto g = s.store.save_generated(core::base64_encode(big));
    s.store.tag_png(root.path() / "data/outputs" / g.id, "p", "Lumaro", "");
    EXPECT_EQ(read_file(root.path() / "data/outputs" / g.id), big);  // not tagged
}

// Adds a stub web server to the store's fixture, to play the provider that a finished result is
// fetched from.
class DownloadTest : public ImageStoreTest {
protected:
    // The members are built in the order they are declared, not the order used here: png_ and
    // agent_ exist before routes() runs and the server starts. The handlers hold this object's
    // address and use both.
    DownloadTest() : server_(routes()) {}
    sandbox::StubRoutes routes() {
        sandbox::StubRoutes r;
        r.on("GET", "/ok.png", [this](const sandbox::StubRequest& q) {
            // Keeps the header of the last request, so that a test can check what the client
            // called itself.
            agent_ = q.header("User-Agent").value_or("");
            return sandbox::StubReply::text(200, png_, "image/png");
        });
        r.on("GET", "/moved", [](const sandbox::StubRequest&) {
            auto reply = sandbox::StubReply::text(302, "", "text/plain");
            // A location without a host, which the client has to resolve against the address it
            // asked first.
            reply.headers.emplace_back("Location", "/ok.png");
            return reply;
        });
        r.on("GET", "/to-a-file", [](const sandbox::StubRequest& q) {
            auto reply = sandbox::StubReply::text(302, "", "text/plain");
            // The target comes from the request, so one route can redirect to whatever address a
            // test names.
            reply.headers.emplace_back("Location", q.query_param("to").value_or(""));
            return reply;
        });
        return r;
    }
    std::string png_ = image_bytes("Image.new('RGB', (12, 10))", "PNG");
    std::string agent_;
    // Declared last and so destroyed first, before the members that its handlers use.
    sandbox::StubServer server_;
};

TEST_F(DownloadTest, ResultsAreFetchedAndStored) {
    // Asks for the redirect and not the image, so a match on the bytes proves that the redirect
    // was followed.
    auto r = service_->downloads.download_result(server_.origin() + "/moved", "t2i",
                                                 platform::deadline_after(60));  // redirects followed
    EXPECT_EQ(read_file(output(r)), png_);
    EXPECT_EQ(r.w, 12);
    EXPECT_EQ(r.bytes, png_.size());
    EXPECT_EQ(agent_, "Tavrel-Predict/1.0");
}

// Covers an answer with an error status and an address where the download fails without one. Both
// must throw and leave no file behind.
TEST_F(DownloadTest, AFailedDownloadLeavesNothing) {
    try {
        service_->downloads.download_result(server_.origin() + "/nothing-here.png", "t2i",
                                            platform::deadline_after(60));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();
    }
    EXPECT_THROW(service_->downloads.download_result("http://127.0.0.1:9/x.png", "t2i", platform::deadline_after(60)),
                 std::runtime_error);
    EXPECT_TRUE(fs::is_empty(root_.path() / "data/outputs"));
}

TEST_F(DownloadTest, OnlyHttpAndHttpsAreFetched) {
    // A provider's answer names where the result is; a local file must never
    // become a served output, directly or through a redirect.
    const std::string secret = root_.path() / "config" / "secret.txt";
    root_.write("config/secret.txt", "not for the pages");
    // The upper-case scheme checks that case does not matter, and the redirect checks that the
    // rule holds for later addresses and not just for the first.
    const std::string urls[] = {
        "file://" + secret,        "FILE://" + secret,       server_.origin() + "/to-a-file?to=file://" + secret,
        "ftp://127.0.0.1:9/x.png", "gopher://127.0.0.1:9/x",
    };
    for (const auto& url : urls) {
        try {
            service_->downloads.download_result(url, "t2i", platform::deadline_after(60));
            ADD_FAILURE() << "fetched " << url;
        } catch (const app::UserError& e) {
            // The same message is expected for all of them, so the refusal must come from the
            // scheme and not from a connection that happened to fail.
            EXPECT_NE(std::string(e.what()).find("不支持的网址协议"), std::string::npos) << url << ": " << e.what();
        }
    }
    EXPECT_TRUE(fs::is_empty(root_.path() / "data/outputs"));
}

class HistoryTest : public ::testing::Test {
protected:
    TempDir dir_;
    // Its initialiser uses dir_, so it has to be declared after it. No file exists until a test
    // writes one.
    app::History history_{dir_.path() / "history.jsonl"};
};

// The line break inside the prompt is written as an escape, which keeps a record on one line; the
// reader depends on that. Chinese text goes in unescaped, and a space follows each comma and
// colon.
TEST_F(HistoryTest, OneLineARecordMembersInOrder) {
    history_.append_history(json::object{{"time", "2026-12-18 12:00:00"},
                                         {"job", "abc"},
                                         {"prompt", "一只猫\n第二行"},
                                         {"refs", json::array{}},
                                         {"results", json::array{json::object{{"w", 1}}}}});
    EXPECT_EQ(read_file(history_.file()),
              "{\"time\": \"2026-12-18 12:00:00\", \"job\": \"abc\", \"prompt\": \"一只猫\\n第二行\", \"refs\": [], "
              "\"results\": [{\"w\": 1}]}\n");
}

TEST_F(HistoryTest, ReadingFromTheEnd) {
    // A missing file reads as an empty history and not as an error.
    EXPECT_EQ(history_.read_history(60), json::array());  // no file yet
    for (int i = 0; i < 100; ++i) history_.append_history(json::object{{"n", i}});
    auto last60 = history_.read_history(60);
    ASSERT_EQ(last60.size(), 60u);
    EXPECT_EQ(last60.front().at("n"), 99);
    // Newest first: the last 60 of the records 0 to 99 run from 99 down to 40.
    EXPECT_EQ(last60.back().at("n"), 40);
    EXPECT_EQ(history_.read_history(500).size(), 100u);
    EXPECT_EQ(history_.read_history(1).front().at("n"), 99);
}

// The limit counts lines and not usable records, so a bad line uses up a place and the answer may
// be shorter than the limit. Older records are not fetched to fill the gap.
TEST_F(HistoryTest, BadLinesAreSkippedNotReplaced) {
    struct Case {
        std::string text;
        int limit;
        std::vector<int> expect;
        const char* why;
    };
    // The lines come to 144890 bytes, more than two blocks of 65536. The last 6000 alone take
    // 74000, so the reader has to cross a block boundary to collect them.
    std::string crlf_lines;  // CR LF lines over two blocks and more
    std::vector<int> last_6000;
    for (int n = 0; n < 12000; ++n) crlf_lines += "{\"n\":" + std::to_string(n) + "}\r\n";
    for (int n = 11999; n >= 6000; --n) last_6000.push_back(n);
    // In the rows with 65536 - 9 blanks, the last record and its line end take 8 bytes; with 65527
    // blanks that makes 65535. The last block of 65536 therefore begins with the LF, while its CR
    // lies in the block before.
    const Case cases[] = {
        {crlf_lines, 6000, last_6000, "CR LF lines read over more than one block"},
        {"{\"n\":1}\n{\"n\":2", 1, {}, "a cut-off last line with a limit of 1"},
        {"{\"n\":1}\n{\"n\":2", 2, {1}, "the cut line takes its place in the count"},
        {"{\"n\":1}\r\n{\"n\":2}\r\n", 5, {2, 1}, "CR LF"},
        {"{\"n\":1}\r{\"n\":2}\r", 5, {2, 1}, "CR"},
        {"{\"n\":1}\n\n{\"n\":3}\n", 2, {3}, "a blank line counts and is skipped"},
        {"{\"n\":1}\nnot json\n{\"n\":3}\n", 3, {3, 1}, "a broken line"},
        {std::string(200000, 'x') + "\n{\"n\":9}\n", 1, {9}, "a long line far back is never read whole"},
        {"{\"n\":1}\n" + std::string(100000, ' ') + "{\"n\":2}\n", 5, {2, 1}, "a line longer than one block"},
        {"{\"p\":\"\xe2\x80\xa8\"}\n", 5, {-1}, "a line separator inside text is no line end"},
        {"{\"n\":1}\r\n" + std::string(65536 - 9, ' ') + "{\"n\":2}\n",
         5,
         {2, 1},
         "a CR LF split where two blocks meet is one line end"},
        {"{\"n\":1}\r\n" + std::string(65536 - 9, ' ') + "{\"n\":2}\n", 1, {2}, "the same, the last line only"},
        {"{\"n\":1}\n" + std::string(300000, 'x') + "\n{\"n\":9}\n", 3, {9, 1}, "a line of several blocks counts once"},
        {std::string(150000, ' ') + "{\"n\":4}", 1, {4}, "a file of one long line without its end"},
        {std::string(150000, '\0'), 3, {}, "a file of NUL bytes, as a crash may leave one"},
    };
    for (const auto& c : cases) {
        TempDir d;
        auto f = d.write("h.jsonl", c.text);
        app::History h(f);
        auto got = h.read_history(c.limit);
        std::vector<int> ns;
        // A record without "n" is noted as -1, so that it can be told from a line that was
        // skipped.
        for (const auto& v : got)
            ns.push_back(v.as_object().contains("n") ? static_cast<int>(v.at("n").as_int64()) : -1);
        EXPECT_EQ(ns, c.expect) << c.why;
    }
}

// Files of records, blank lines, broken lines and every kind of line end, of
// lengths around the reader's block sizes, read with many limits: the answer
// is what splitting the whole file and taking its last lines gives.
TEST_F(HistoryTest, ReadingFromTheEndAgreesWithSplittingTheWholeFile) {
    // The simple answer to compare with: split the whole text, keep the last lines up to the
    // limit, parse them newest first. It shares no code with the reader, so a mistake at a block
    // boundary shows up as a difference.
    const auto whole_file_answer = [](const std::string& text, int limit) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '\n' && text[i] != '\r') continue;
            lines.push_back(text.substr(start, i - start));
            // Steps over the LF of a CR LF pair, which would otherwise count as a blank line and
            // use up a place in the limit.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
        // Text after the last line end is a line too. A file that ends with a line end gets no
        // extra empty one.
        if (start < text.size()) lines.push_back(text.substr(start));
        std::vector<int> out;
        const std::size_t from = lines.size() > static_cast<std::size_t>(limit) ? lines.size() - limit : 0;
        // The index is compared before it is lowered, so the loop stops at "from" without an
        // unsigned wrap, also when that is 0.
        for (std::size_t i = lines.size(); i-- > from;) {
            boost::system::error_code ec;
            // Blank and broken lines fail to parse and are left out, but they were already counted
            // when "from" was worked out.
            auto v = json::parse(lines[i], ec);
            if (!ec)
                out.push_back(v.is_object() && v.as_object().contains("n") ? static_cast<int>(v.at("n").as_int64())
                                                                           : -1);
        }
        return out;
    };
    // The fixed seed and the plain remainders give the same files in every run, so a failing round
    // number can be reproduced.
    std::mt19937 rng(20261219);
    // "\n\n" and "\r\r\n" each add one blank line. The empty one joins a record to the next, and
    // the two together do not parse.
    const char* ends[] = {"\n", "\r\n", "\r", "\n\n", "\r\r\n", ""};
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const int records = 1 + static_cast<int>(rng() % 40);
        // With up to 40 records, the padding below 9000 makes files that can span several blocks,
        // while that below 40 keeps a file within one.
        const std::size_t pad = round % 3 == 0 ? 9000 : round % 3 == 1 ? 700 : 40;
        for (int n = 0; n < records; ++n) {
            text += "{\"n\":" + std::to_string(n) + "}";
            text += std::string(rng() % pad, ' ');
            if (rng() % 17 == 0) text += "{broken";
            text += ends[rng() % std::size(ends)];
        }
        TempDir d;
        app::History h(d.write("h.jsonl", text));
        for (int limit : {1, 2, 3, 7, 60, 500}) {
            std::vector<int> ns;
            for (const auto& v : h.read_history(limit))
                ns.push_back(v.as_object().contains("n") ? static_cast<int>(v.at("n").as_int64()) : -1);
            // Stops at the first difference, since further rounds would mostly repeat it; the
            // message names the round and limit to look at.
            ASSERT_EQ(ns, whole_file_answer(text, limit)) << "round " << round << ", limit " << limit;
        }
    }
}

// Before adding a record, an append looks at what follows the last line end. A fragment that does
// not parse is removed and a whole record gets its missing line end. Otherwise the new record
// would be glued to the old text and both would be lost.
TEST_F(HistoryTest, AnAppendMendsTheLastLine) {
    struct Case {
        std::string before;
        std::string after;
        const char* why;
    };
    const Case cases[] = {
        {"", "{\"n\": 9}\n", "a new file"},
        {"{\"n\":1}\n{\"n\":2, \"pad\": \"xx", "{\"n\":1}\n{\"n\": 9}\n", "a line cut off by a crash goes"},
        {"{\"n\":1}", "{\"n\":1}\n{\"n\": 9}\n", "a whole record without its line end is kept"},
        {"{\"n\":1}\r", "{\"n\":1}\r{\"n\": 9}\n", "a CR ends a line"},
        {"{\"n\":1}\n" + std::string(100000, 'x'), "{\"n\":1}\n{\"n\": 9}\n", "a cut-off line longer than a block"},
        {std::string(100000, 'x'), "{\"n\": 9}\n", "a file that is one cut-off line"},
    };
    for (const auto& c : cases) {
        TempDir d;
        auto f = d.path() / "h.jsonl";
        // An empty "before" stands for no file at all, so nothing is written and the append has to
        // create it.
        if (!c.before.empty()) d.write("h.jsonl", c.before);
        app::History h(f);
        h.append_history(json::object{{"n", 9}});
        EXPECT_EQ(read_file(f), c.after) << c.why;
    }
}

// A damaged file whose last line is hundreds of megabytes without a line end
// (here a sparse run of NUL bytes): a read skips it and an append cuts it
// off, and neither holds more than a block of it.
TEST_F(HistoryTest, AHugeLastLineIsNeverHeld) {
    // 768 MiB, six times the 128 MiB passed to the memory bound below, so holding the line even
    // once would stand out clearly.
    constexpr std::uintmax_t HUGE_BYTES = 768ull << 20;
    const std::string first = "{\"n\":1}\n";
    const auto make = [&](const TempDir& d) {
        auto f = d.write("h.jsonl", first);
        // Growing a file this way fills it with zero bytes, which most Linux file systems store as
        // a hole, so the test needs little disk space.
        fs::resize_file(f, first.size() + HUGE_BYTES);
        return f;
    };
    const long bound = test_support::memory_bound_kib(128 * 1024);
    // The peak is reset before the base is taken, so memory used by earlier tests does not count
    // against this one.
    ASSERT_TRUE(test_support::reset_peak_resident());
    const long base = test_support::resident_kib();
    {
        TempDir d;
        app::History h(make(d));
        const auto got = h.read_history(5);
        ASSERT_EQ(got.size(), 1u);
        // The record before the long line is still found, so the reader goes past the line and
        // does not give up at it.
        EXPECT_EQ(got.front().at("n"), 1);
        EXPECT_LT(test_support::peak_resident_kib() - base, bound) << "a read held the long line";
    }
    {
        TempDir d;
        app::History h(make(d));
        h.append_history(json::object{{"n", 9}});
        // Reading the whole file is cheap by now, because the append has cut the long line off.
        EXPECT_EQ(read_file(h.file()), first + "{\"n\": 9}\n");
        EXPECT_LT(test_support::peak_resident_kib() - base, bound) << "an append held the long line";
    }
}

// Lines past the per-line cap are skipped and count as lines; lines before
// them are still found.
TEST_F(HistoryTest, LinesOverTheCapAreSkipped) {
    // 17 MiB, which is above the limit for one line.
    const std::string big(17u << 20, 'x');
    TempDir d;
    app::History h(d.write("h.jsonl", "{\"n\":1}\n" + big + "\n{\"n\":3}\n"));
    std::vector<int> ns;
    for (const auto& v : h.read_history(3)) ns.push_back(static_cast<int>(v.at("n").as_int64()));
    // With a limit of 3 the long line takes one place and both records are returned. With a limit
    // of 2, below, it takes the second place and record 1 is out of reach.
    EXPECT_EQ(ns, (std::vector<int>{3, 1}));
    ns.clear();
    for (const auto& v : h.read_history(2)) ns.push_back(static_cast<int>(v.at("n").as_int64()));
    EXPECT_EQ(ns, (std::vector<int>{3}));
}

// Eight threads append 200 records each through one History object. The 300 bytes of padding make
// the lines long enough for mixed writes to show up as broken JSON.
TEST_F(HistoryTest, ConcurrentAppendsNeverMix) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                history_.append_history(json::object{{"t", t}, {"i", i}, {"pad", std::string(300, 'x')}});
        });
    for (auto& t : threads) t.join();
    // Bad lines would count towards the limit and be left out, so a full 500 means that the last
    // 500 lines all parse.
    EXPECT_EQ(history_.read_history(500).size(), 500u);
    std::string text = read_file(history_.file());
    std::size_t lines = 0;
    // Walks the raw file as well, because the reader hides broken lines and would not show records
    // lost earlier in the file.
    for (std::size_t at = 0, next; (next = text.find('\n', at)) != std::string::npos; at = next + 1) {
        ++lines;
        EXPECT_NO_THROW(json::parse(text.substr(at, next - at)));
    }
    // 8 × 200 = 1600. A smaller number would mean that an append overwrote another or ran into its
    // line.
    EXPECT_EQ(lines, 1600u);
}

}  // namespace
