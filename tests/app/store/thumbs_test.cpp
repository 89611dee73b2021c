// The pictures below /files/thumbs/ over real sockets: made once however many
// ask, cached as stored files are, refused for what is not a readable stored
// image, made again for a changed source, behind the session gate.
#include "app/store/thumb_store.h"

#include "support/http_client.h"
#include "support/process_memory.h"
#include "support/python_oracle.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using testing_support::http_request;
using testing_support::RawResponse;
using testing_support::TestService;

// Each test gets its own service with its own root folder and a logged-in session. Tests place
// source images on disk by hand, ask for their pictures over HTTP, then check three things against
// each other: the answer, the count of codec calls from makes(), and the files left in
// data/thumbs. The count is what tells a picture that was kept from one that was made again, since
// the answers look the same.
class Thumbs : public ::testing::Test {
protected:
    // The login needs a running service, so it comes second. The two source folders are created
    // here because Pillow's save makes no directories; create_directories accepts a folder that
    // already exists.
    void SetUp() override {
        svc_ = std::make_unique<TestService>();
        sid_ = svc_->login();
        fs::create_directories(outputs());
        fs::create_directories(svc_->root() / "data/uploads");
    }
    fs::path outputs() const { return svc_->root() / "data/outputs"; }
    fs::path thumbs() const { return svc_->root() / "data/thumbs"; }
    // A noise picture of w × h made by Pillow at `file`.
    static void picture(const fs::path& file, int w, int h) {
        // Pillow picks the format from the file's extension, so the name must end in a known one
        // such as .png. The path goes into a single-quoted Python string and so must hold no quote
        // or backslash.
        testing_support::python_run("from PIL import Image\nImage.effect_noise((" + std::to_string(w) + ", " +
                                    std::to_string(h) + "), 60).convert('RGB').save('" + file.string() + "')\n");
    }
    static void write(const fs::path& f, std::string_view text) {
        fs::create_directories(f.parent_path());
        // The unnamed stream is closed at the end of this statement, so the whole file is on disk
        // before a request can ask for it.
        std::ofstream(f, std::ios::binary) << text;
    }
    // The headers are taken by value, so adding the cookie leaves the caller's list alone. Many
    // threads may call this at once because it only reads the members; sid_ must not be changed
    // meanwhile.
    RawResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> h = {}) {
        h.emplace_back("Cookie", "tvl_session=" + sid_);
        return http_request(svc_->port(), "GET", target, h);
    }
    // Counts codec attempts, failed ones included, for the service now running; after a restart
    // the tests expect it to begin at zero again.
    std::uint64_t makes() { return svc_->service().thumbs.makes(); }
    // "FORMAT WxH" of an image's bytes as Pillow reads them.
    static std::string seen(const std::string& bytes) {
        // Pillow recognises the format from the content, so the bare name "x" gives it no hint.
        // The directory object lives until Python has returned.
        testing_support::TempDir d;
        auto f = d.write("x", bytes);
        return testing_support::python_run("from PIL import Image\nim = Image.open('" + f.string() +
                                           "')\nprint(im.format, '%dx%d' % im.size, end='')\n");
    }
    std::vector<fs::path> thumb_files() const {
        std::vector<fs::path> files;
        std::error_code ec;
        // With the error code given, a data/thumbs that does not exist yet yields an empty list
        // instead of an exception. Every entry is listed whatever its name, so a leftover
        // temporary would raise the count.
        for (auto& e : fs::directory_iterator(thumbs(), ec)) files.push_back(e.path());
        return files;
    }

    std::unique_ptr<TestService> svc_;
    // Session id sent by get(). A test that restarts the service logs in again and replaces it.
    std::string sid_;
};

TEST_F(Thumbs, MadeOnceWhenManyAskAtOnce) {
    picture(outputs() / "big.png", 2048, 2048);
    constexpr int N = 16;
    // Sized before the threads start, so each one writes its own element, nothing is reallocated
    // and no lock is needed.
    std::vector<RawResponse> answers(N);
    std::vector<std::thread> clients;
    // The index is captured by value, since the loop goes on changing it while the threads run.
    for (int i = 0; i < N; ++i) clients.emplace_back([&, i] { answers[i] = get("/files/thumbs/outputs/big.png"); });
    for (auto& t : clients) t.join();
    for (const auto& r : answers) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "image/webp");
        EXPECT_EQ(r.body, answers[0].body) << "every request has the same picture";
    }
    EXPECT_EQ(seen(answers[0].body), "WEBP 320x320");
    EXPECT_EQ(makes(), 1u) << "one codec call for sixteen requests";
    EXPECT_EQ(thumb_files().size(), 1u) << "kept in data/thumbs, no temporary left";
    // Later requests, and the same image as an upload, are answered from the kept file or made once more.
    EXPECT_EQ(get("/files/thumbs/outputs/big.png").status, 200);
    EXPECT_EQ(makes(), 1u);
    fs::copy_file(outputs() / "big.png", svc_->root() / "data/uploads/up.png");
    EXPECT_EQ(get("/files/thumbs/uploads/up.png").status, 200);
    // The copy has the same bytes but another folder and name, and still costs a second codec
    // call: pictures are kept per stored file, not per content.
    EXPECT_EQ(makes(), 2u);
}

// A result's picture is made as soon as the result is stored, so that its
// first request is served from data/thumbs; a flood of results beyond the
// queue is left to their first requests.
TEST_F(Thumbs, ANewResultsPictureIsMadeAheadOfItsFirstRequest) {
    picture(outputs() / "r1.png", 600, 400);
    app::ThumbPrefetch& ahead = svc_->service().prefetch;
    ahead.stored("r1.png");
    // The picture is made in the background, so the test polls. It waits for the count and the
    // file together, because a request sent before the file is in place could not show that the
    // work was done ahead.
    ASSERT_TRUE(testing_support::eventually([&] { return makes() == 1 && thumb_files().size() == 1; }));
    auto r = get("/files/thumbs/outputs/r1.png");
    EXPECT_EQ(r.status, 200);
    // The longer side becomes 320 and the other follows in proportion: 400 × 320 / 600 = 213.3,
    // cut to 213.
    EXPECT_EQ(seen(r.body), "WEBP 320x213");
    EXPECT_EQ(makes(), 1u) << "the request found the picture made";

    // The loop adds names far faster than they are worked off, so some must be dropped. None of
    // the files exist, so those that are taken up cost no codec call.
    for (int i = 0; i < 10000; ++i) ahead.stored("missing" + std::to_string(i) + ".png");
    EXPECT_GT(ahead.dropped(), 0u);
    EXPECT_EQ(makes(), 1u) << "nothing to make for images that are not there";
}

TEST_F(Thumbs, KeptAcrossARestart) {
    picture(outputs() / "a.png", 600, 400);
    auto first = get("/files/thumbs/outputs/a.png");
    ASSERT_EQ(first.status, 200);
    svc_->restart();
    // Log in to the restarted service before the next get(), which sends whatever sid_ holds.
    sid_ = svc_->login();
    auto again = get("/files/thumbs/outputs/a.png");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(makes(), 0u) << "the kept picture is served, not made again";
}

TEST_F(Thumbs, CacheHeadersAndNotModified) {
    picture(outputs() / "a.png", 600, 400);
    auto r = get("/files/thumbs/outputs/a.png");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(seen(r.body), "WEBP 320x213");
    EXPECT_EQ(r.header("Cache-Control"), "private, max-age=86400");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    // A missing header becomes an empty string, which then fails the checks below instead of
    // throwing here.
    const std::string etag(r.header("ETag").value_or(""));
    const std::string modified(r.header("Last-Modified").value_or(""));
    // The size test comes first because front() and back() need a non-empty string; it also
    // refuses a tag that is nothing but its two quotes.
    EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
    EXPECT_TRUE(modified.ends_with(" GMT")) << modified;

    // The rows cover a tag alone, in a list, in weak form and as a star, then dates, then both
    // headers together. A weak tag still matches, as HTTP compares If-None-Match weakly.
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    } cases[] = {
        {{{"If-None-Match", etag}}, 304},
        {{{"If-None-Match", "\"other\", " + etag}}, 304},
        {{{"If-None-Match", "W/" + etag}}, 304},
        {{{"If-None-Match", "*"}}, 304},
        {{{"If-None-Match", "\"other\""}}, 200},
        {{{"If-Modified-Since", modified}}, 304},
        {{{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
        {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200},  // the tag decides
    };
    for (const auto& c : cases) {
        auto a = get("/files/thumbs/outputs/a.png", c.headers);
        // The first header's value labels a failure, so every row needs at least one header.
        EXPECT_EQ(a.status, c.status) << c.headers[0].second;
        // A 304 carries no body but repeats the tag and the cache lifetime, so the client can
        // renew the copy it holds.
        if (a.status == 304) {
            EXPECT_EQ(a.body, "");
            EXPECT_EQ(a.header("ETag"), etag);
            EXPECT_EQ(a.header("Cache-Control"), "private, max-age=86400");
        } else {
            EXPECT_EQ(a.body, r.body);
        }
    }
    // The first request and the eight rows after it share one codec call.
    EXPECT_EQ(makes(), 1u);
}

TEST_F(Thumbs, AnImageTheCodecCannotReadIsNotFoundAndNotTriedAgain) {
    // The PNG signature is right and only the rest is junk, so a look at the first bytes is not
    // enough to refuse it; the codec has to try and fail.
    write(outputs() / "bad.png", "\x89PNG\r\n\x1a\nnot really");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/files/thumbs/outputs/bad.png").status, 404);
    EXPECT_EQ(makes(), 1u) << "the failure is remembered for this version of the file";
    EXPECT_TRUE(thumb_files().empty());
    // Written again as a real image: tried afresh.
    picture(outputs() / "bad.tmp.png", 300, 300);
    // The new image is written under another name and moved over the old one in a single step, so
    // the service never sees it half written. The temporary name still ends in .png for Pillow's
    // sake.
    fs::rename(outputs() / "bad.tmp.png", outputs() / "bad.png");
    EXPECT_EQ(get("/files/thumbs/outputs/bad.png").status, 200);
    EXPECT_EQ(makes(), 2u);
}

// Images that claim more than the codec decodes, stored as outputs: each
// answers 404 at once, and the service holds no frame of the size claimed.
TEST_F(Thumbs, HostileImagesStayWithinTheCodecsLimits) {
    // A black 1-bit PNG of 20000 × 20000 (400 million pixels in a few
    // kilobytes), and a header claiming 100000 × 100000 over nothing.
    testing_support::python_run("import zlib, struct\nd = '" + outputs().string() + "/'\n" + R"(
def chunk(t, data):
    return struct.pack('>I', len(data)) + t + data + struct.pack('>I', zlib.crc32(t + data) & 0xffffffff)
def png(w, h, rows):
    z = zlib.compressobj(9)
    row = b'\0' * (1 + (w + 7) // 8)
    body = b''.join(z.compress(row) for _ in range(rows)) + z.flush()
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 1, 0, 0, 0, 0)) + \
        chunk(b'IDAT', body) + chunk(b'IEND', b'')
open(d + 'bomb.png', 'wb').write(png(20000, 20000, 20000))
open(d + 'claims.png', 'wb').write(png(100000, 100000, 1))
)");
    // A row is one filter byte plus 20000 / 8 = 2500 bytes, so 20000 rows come to about 50 MB
    // before compression. Staying under 1 MiB proves the file really is small for what it claims.
    ASSERT_LT(fs::file_size(outputs() / "bomb.png"), 1u << 20);
    // The peak can be reset only where the system allows it. Otherwise an earlier peak would be
    // counted here, so the memory check below is skipped.
    const bool reset = test_support::reset_peak_resident();
    const long before = test_support::resident_kib();
    for (const char* name : {"bomb.png", "claims.png"}) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(get(std::string("/files/thumbs/outputs/") + name).status, 404) << name;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, testing_support::scaled(std::chrono::seconds(5))) << name;
    }
    if (reset) {
        // The peak is used rather than the present size, so a frame that was allocated and freed
        // again is still noticed. The 64 MiB allowed is far below 400 million pixels even at one
        // byte each.
        const long grown = test_support::peak_resident_kib() - before;
        EXPECT_LT(grown, test_support::memory_bound_kib(64 * 1024)) << "KiB grown; a decoded frame is 400000 KiB";
    }
    EXPECT_TRUE(thumb_files().empty());
}

TEST_F(Thumbs, AChangedSourceIsMadeAgain) {
    picture(outputs() / "a.png", 600, 400);
    auto first = get("/files/thumbs/outputs/a.png");
    ASSERT_EQ(first.status, 200);
    picture(outputs() / "a.png", 400, 600);  // rewritten in place: another size and time
    auto second = get("/files/thumbs/outputs/a.png");
    ASSERT_EQ(second.status, 200);
    // The height is now the longer side, so it becomes 320 and the width 400 × 320 / 600 = 213.
    EXPECT_EQ(seen(second.body), "WEBP 213x320");
    EXPECT_NE(second.header("ETag"), first.header("ETag"));
    EXPECT_EQ(makes(), 2u);
    EXPECT_EQ(thumb_files().size(), 1u) << "the older picture is removed";
    // The old tag no longer matches.
    EXPECT_EQ(get("/files/thumbs/outputs/a.png", {{"If-None-Match", std::string(*first.header("ETag"))}}).status, 200);
}

TEST_F(Thumbs, OnlyStoredImagesDirectlyInsideTheTwoFolders) {
    // The files aimed at from outside are real images, so a 404 for them shows a refusal and not
    // merely a missing or unreadable file.
    picture(svc_->root() / "data/outside.png", 100, 100);
    picture(outputs() / "a.png", 100, 100);
    fs::create_directories(outputs() / "sub");
    picture(outputs() / "sub/b.png", 100, 100);
    // The link's own name is plain and it lies in the right folder, so a check of the name alone
    // would let it through.
    fs::create_symlink(svc_->root() / "data/outside.png", outputs() / "link.png");
    write(svc_->root() / "data/history.jsonl", "{}\n");
    for (const char* target : {
             "/files/thumbs/outputs/../outside.png",
             "/files/thumbs/outputs/..",
             "/files/thumbs/outputs/.",
             "/files/thumbs/outputs/",
             "/files/thumbs/outputs",
             "/files/thumbs/",
             "/files/thumbs/outputs/..\\outside.png",
             "/files/thumbs/outputs/%2e%2e%2foutside.png",
             "/files/thumbs/outputs/sub/b.png",
             "/files/thumbs/outputs/sub",
             "/files/thumbs/outputs/link.png",  // a link inside the folder to a file outside
             "/files/thumbs/data/outside.png",
             "/files/thumbs/thumbs/a.png",
             "/files/thumbs/web/login.html",
             "/files/thumbs/outputs/missing.png",
             "/files/thumbs/uploads/a.png",
             "/files/thumbs/outputs/../../web/login.html",
         })
        EXPECT_EQ(get(target).status, 404) << target;
    EXPECT_EQ(makes(), 0u) << "nothing outside was read";
    // The counter-check: a plain name in the same folder works, so the refusals above do not come
    // from a route that answers 404 to everything.
    EXPECT_EQ(get("/files/thumbs/outputs/a.png").status, 200);
}

TEST_F(Thumbs, BehindTheSessionGate) {
    picture(outputs() / "a.png", 100, 100);
    // A null cookie means that no Cookie header is sent at all, which differs from the last row,
    // where the cookie is there but empty.
    struct Case {
        const char* cookie;
        int status;
    } cases[] = {{nullptr, 401}, {"tvl_session=forged", 401}, {"tvl_session=", 401}};
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> h;
        if (c.cookie) h.emplace_back("Cookie", c.cookie);
        // Sent without get(), which would add the valid session. The picture's source exists, so
        // the gate alone accounts for the 401.
        auto r = http_request(svc_->port(), "GET", "/files/thumbs/outputs/a.png", h);
        EXPECT_EQ(r.status, c.status) << (c.cookie ? c.cookie : "no cookie");
        EXPECT_NE(r.header("Content-Type"), "image/webp");
    }
    EXPECT_EQ(makes(), 0u) << "nothing is made for a request without a session";
    // The stored file itself stays open to all, as before.
    EXPECT_EQ(http_request(svc_->port(), "GET", "/files/outputs/a.png").status, 200);
}

// Without the codec module no picture can be made: the route gives the
// stored image itself, so that the lists still show it.
TEST(ThumbsNoCodec, TheImageItselfIsServed) {
    app::LoadOptions o;
    testing_support::TempDir none;
    // The path lies in a fresh empty directory, so loading the module is bound to fail. The
    // directory is declared before the service and therefore outlives it.
    o.codec_module = none.path() / "no-codec-here.so";
    TestService svc({}, testing_support::NO_ACCOUNT_SERVICE, o);
    // Stops the test if a codec was found after all, as the checks below would then say nothing
    // about the fallback.
    ASSERT_FALSE(svc.service().codec.available());
    const std::string sid = svc.login();
    // These bytes are no readable image, so getting them back unchanged shows that nothing tried
    // to decode them.
    const std::string bytes = "\x89PNG\r\n\x1a\n not decoded here";
    // An output stream makes no directories, so data/outputs must exist once the service is up.
    std::ofstream(svc.root() / "data/outputs/a.png", std::ios::binary) << bytes;
    auto r = http_request(svc.port(), "GET", "/files/thumbs/outputs/a.png", {{"Cookie", "tvl_session=" + sid}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, bytes);
    EXPECT_EQ(r.header("Content-Type"), "image/png");
    EXPECT_EQ(http_request(svc.port(), "GET", "/files/thumbs/outputs/a.png").status, 401) << "still behind the gate";
    // The fallback hands out stored files directly, so the rules on names must hold here too: a
    // path that climbs out of the folder is still not found.
    EXPECT_EQ(
        http_request(svc.port(), "GET", "/files/thumbs/outputs/../x.png", {{"Cookie", "tvl_session=" + sid}}).status,
        404);
}

}  // namespace
