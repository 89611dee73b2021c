// What one upload costs in memory, whatever its file claims: each format's
// worst files, made here (headers that claim far more than their bytes hold,
// and real images as large as the decoder may take), are stored one by one
// in a probe process of their own, whose resident high-water mark must stay
// below 400 MB; one that is not decoded may not even reserve a frame. Each
// case's peak and time are printed.
#include "support/child_process.h"
#include "support/process_memory.h"
#include "support/python_oracle.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The files, written by the system's Python: zlib streams of zeros for PNG
// and TIFF, bare headers for the claims, Pillow and libvips' own command for
// real images.
constexpr std::string_view MAKERS = R"(
import io, struct, subprocess, sys, zlib
from PIL import Image

def deflate_rows(row, count, z=None, end=True):
    z = z or zlib.compressobj(1)
    block = row * max(1, (1 << 20) // len(row))
    per = len(block) // len(row)
    parts = []
    while count > 0:
        n = min(count, per)
        parts.append(z.compress(block[:n * len(row)]))
        count -= n
    if end:
        parts.append(z.flush())
    return b''.join(parts)

def png_chunk(t, d):
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)

def png_zeros(w, h, depth, colour, interlace):
    bits = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour] * depth
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    z, idat = zlib.compressobj(1), b''
    for x0, y0, dx, dy in passes if interlace else [(0, 0, 1, 1)]:
        pw, ph = (w - x0 + dx - 1) // dx, (h - y0 + dy - 1) // dy
        if pw > 0 and ph > 0:
            idat += deflate_rows(bytes(1 + (pw * bits + 7) // 8), ph, z, False)
    idat += z.flush()
    ihdr = struct.pack('>IIBBBBB', w, h, depth, colour, 0, 0, interlace)
    return b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', ihdr) + png_chunk(b'IDAT', idat) + png_chunk(b'IEND', b'')

def gif_canvas(w, h):
    # a 1 x 1 screen and one 1-pixel frame whose place widens the canvas
    return (b'GIF89a' + struct.pack('<HHBBB', 1, 1, 0x80, 0, 0) + b'\0\0\0\xff\xff\xff' +
            b',' + struct.pack('<HHHHB', 0, 0, w, h, 0) + b'\x02\x02\x44\x01\x00;')

def riff_chunk(t, d):
    return t + struct.pack('<I', len(d)) + d + (b'\0' if len(d) & 1 else b'')

def webp_animation(w, h):
    # a canvas of w x h holding one 1 x 1 frame
    b = io.BytesIO(); Image.new('RGB', (1, 1)).save(b, 'WEBP', lossless=True); one = b.getvalue()
    n = struct.unpack('<I', one[16:20])[0]
    u24 = lambda v: struct.pack('<I', v)[:3]
    body = (b'WEBP' + riff_chunk(b'VP8X', bytes([2, 0, 0, 0]) + u24(w - 1) + u24(h - 1)) +
            riff_chunk(b'ANIM', bytes(6)) + riff_chunk(b'ANMF', u24(0) * 4 + u24(100) + b'\0' + one[12:20 + n + (n & 1)]))
    return b'RIFF' + struct.pack('<I', len(body)) + body

def pil(w, h, fmt, **kw):
    b = io.BytesIO(); Image.new('RGB', (w, h), (90, 120, 30)).save(b, fmt, **kw); return b.getvalue()

def jpeg_claim(w, h):
    # a 16 x 16 progressive JPEG whose frame header claims w x h
    j = bytearray(pil(16, 16, 'JPEG', progressive=True, subsampling=0))
    at = j.find(b'\xff\xc2')
    j[at + 5:at + 9] = struct.pack('>HH', h, w)
    return bytes(j)

def tiff_strip(w, h, planes):
    # RGB zeros in one deflated strip, its samples interleaved or in separate planes
    row = bytes(w * 3) if planes == 1 else bytes(w)
    strips = [deflate_rows(row, h)] * (1 if planes == 1 else 3)
    n = len(strips)
    entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 1, 8), (259, 3, 1, 8), (262, 3, 1, 2), (273, 4, n, None),
               (277, 3, 1, 3), (278, 4, 1, h), (279, 4, n, None), (284, 3, 1, planes)]
    head = 8 + 2 + 12 * len(entries) + 4
    arrays = head if n > 1 else None
    data_at = head + (8 * n if n > 1 else 0)
    offsets, at = [], data_at
    for s in strips:
        offsets.append(at); at += len(s)
    out = b'II*\0' + struct.pack('<I', 8) + struct.pack('<H', len(entries))
    for tag, typ, count, value in entries:
        if tag == 273: value = offsets[0] if n == 1 else arrays
        if tag == 279: value = len(strips[0]) if n == 1 else arrays + 4 * n
        out += struct.pack('<HHI', tag, typ, count) + (struct.pack('<HH', value, 0) if typ == 3 else struct.pack('<I', value))
    out += struct.pack('<I', 0)
    if n > 1:
        out += b''.join(struct.pack('<I', o) for o in offsets) + b''.join(struct.pack('<I', len(s)) for s in strips)
    return out + b''.join(strips)

def heic(w, h):
    subprocess.run(['vips', 'black', d + 'black.v', str(w), str(h), '--bands', '3'], check=True)
    subprocess.run(['vips', 'copy', d + 'black.v', d + 'black.heic'], check=True, stderr=subprocess.DEVNULL)
    return open(d + 'black.heic', 'rb').read()

def heic_claim(w, h):
    # a small HEIC whose ispe claims w x h
    b = bytearray(heic(64, 64))
    at = b.find(b'ispe')
    b[at + 8:at + 16] = struct.pack('>II', w, h)
    return bytes(b)
)";

struct Case {
    const char* name;  // the file, whose extension the data URI's type follows
    const char* make;  // a Python expression of the makers above giving its bytes
    const char* mime;
    int w, h;       // the stored size
    bool received;  // kept as received: never decoded
    const char* why;
};

// The probe's report on one upload.
struct Report {
    int w = 0, h = 0;
    long peak_kib = 0;
    long long ms = 0;
    long reserved_kib = 0;  // address space reserved during the upload, touched or not
    bool kept_as_received = false;
};

constexpr long LIMIT_KIB = 400L * 1024;

// Under the address sanitizer the probe keeps no freed memory in quarantine
// (which would count every frame twice) and reports no leaks (the HEIF
// library's encoder keeps some of its own at exit); the sanitizer's shadow of
// what is touched adds an eighth, and its allocator somewhat more.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ASAN = true;
#else
constexpr bool UNDER_ASAN = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool UNDER_TSAN = true;
#else
constexpr bool UNDER_TSAN = false;
#endif
constexpr long limit_kib() {
    return UNDER_ASAN ? LIMIT_KIB * 5 / 4 : LIMIT_KIB * test_support::MEMORY_BOUND_FACTOR;
}

fs::path probe() {
    return fs::path(OVRIN_BUILD_DIR) / "tests" / "upload_memory_probe";
}

Report run_probe(const fs::path& file, const char* mime) {
    TempDir out;
    testing_support::ChildOptions o;
    o.argv = {probe().string(), file.string(), mime, out.path().string()};
    if (UNDER_ASAN) {
        const char* inherited = std::getenv("ASAN_OPTIONS");
        o.env["ASAN_OPTIONS"] = std::string(inherited ? inherited : "") + ":quarantine_size_mb=0:detect_leaks=0";
    }
    if (UNDER_TSAN) {
        // The probe measures memory; the races of our code are the codec's
        // and the store's suites' to find. What is left to report here is
        // libheif's encoder handing its parameters to x265's threads, whose
        // stacks the sanitizer cannot follow to a suppression.
        const char* inherited = std::getenv("TSAN_OPTIONS");
        o.env["TSAN_OPTIONS"] = std::string(inherited ? inherited : "") + " report_bugs=0";
    }
    testing_support::ChildProcess child(o);
    auto status = child.wait(std::chrono::minutes(5));
    EXPECT_EQ(status, 0) << file << ": " << child.err();
    Report r;
    long start = 0;
    const std::string said = child.out();  // the codec's warnings, then the report
    const auto at = said.rfind("size ");
    if (at == std::string::npos || std::sscanf(said.c_str() + at, "size %dx%d start %ld peak %ld ms %lld reserved %ld",
                                               &r.w, &r.h, &start, &r.peak_kib, &r.ms, &r.reserved_kib) != 6)
        ADD_FAILURE() << file << " gave " << child.out() << child.err();
    for (const auto& stored : fs::directory_iterator(out.path()))
        r.kept_as_received = testing_support::read_file(stored.path()) == testing_support::read_file(file);
    return r;
}

void check_uploads(const std::vector<Case>& cases) {
    TempDir dir;
    std::string script = "d = '" + dir.path().string() + "/'\n" + std::string(MAKERS);
    for (const Case& c : cases) script += "open(d + '" + std::string(c.name) + "', 'wb').write(" + c.make + ")\n";
    testing_support::python_run(script);
    for (const Case& c : cases) {
        const fs::path file = dir.path() / c.name;
        ASSERT_TRUE(fs::exists(file)) << c.why;
        const Report r = run_probe(file, c.mime);
        std::printf("  %-22s %-62s %5ld MB %6lld ms\n", c.name, c.why, r.peak_kib / 1024, r.ms);
        EXPECT_LT(r.peak_kib, limit_kib()) << c.why;
        EXPECT_EQ(r.w, c.w) << c.why;
        EXPECT_EQ(r.h, c.h) << c.why;
        EXPECT_EQ(r.kept_as_received, c.received) << c.why;
        // An image that is not decoded gets no frame, not even one left untouched.
        if (c.received) EXPECT_LT(r.reserved_kib, 64 * 1024) << c.why;
    }
}

TEST(UploadMemory, Gif) {
    check_uploads({
        {"claim.gif", "gif_canvas(64097, 2304)", "image/gif", 64097, 2304, true,
         "35 bytes whose first frame widens the canvas to 64097 x 2304"},
        {"largest.gif", "gif_canvas(4700, 4700)", "image/gif", 2048, 2048, false,
         "the largest canvas decoded: 4700 x 4700"},
    });
}

TEST(UploadMemory, WebP) {
    check_uploads({
        {"claim.webp", "webp_animation(16130, 16383)", "image/webp", 16130, 16383, true,
         "90 bytes: an animation's canvas of 16130 x 16383"},
        {"claim-under.webp", "webp_animation(9000, 9000)", "image/webp", 9000, 9000, true,
         "a canvas of 9000 x 9000, below the pixel limit"},
        {"largest-animation.webp", "webp_animation(4500, 4500)", "image/webp", 2048, 2048, false,
         "the largest animation decoded: 4500 x 4500"},
        {"largest.webp", "pil(5400, 5400, 'WEBP', lossless=True)", "image/webp", 2048, 2048, false,
         "the largest lossless still decoded: 5400 x 5400"},
    });
}

TEST(UploadMemory, Jpeg) {
    check_uploads({
        {"claim.jpg", "jpeg_claim(13000, 13000)", "image/jpeg", 13000, 13000, true,
         "a progressive frame header of 13000 x 13000 on 500 bytes"},
        {"largest-progressive.jpg", "pil(6600, 6600, 'JPEG', progressive=True, subsampling=0)", "image/jpeg", 2048,
         2048, false, "the largest 4:4:4 progressive decoded: 6600 x 6600"},
        {"baseline.jpg", "pil(13000, 13000, 'JPEG')", "image/jpeg", 2048, 2048, false,
         "baseline at the pixel limit is streamed: 13000 x 13000"},
    });
}

TEST(UploadMemory, Png) {
    check_uploads({
        {"interlaced-16.png", "png_zeros(8000, 8000, 16, 6, 1)", "image/png", 8000, 8000, true,
         "interlaced RGBA of 16 bits, 8000 x 8000: 512 MB decoded whole"},
        {"interlaced-8.png", "png_zeros(8000, 8000, 8, 6, 1)", "image/png", 2048, 2048, false,
         "the largest interlaced RGBA decoded: 8000 x 8000"},
        {"streamed.png", "png_zeros(13000, 13000, 8, 2, 0)", "image/png", 2048, 2048, false,
         "not interlaced, streamed at the pixel limit: 13000 x 13000"},
    });
}

TEST(UploadMemory, Tiff) {
    check_uploads({
        {"planes.tif", "tiff_strip(13000, 13000, 2)", "image/tiff", 13000, 13000, true,
         "one strip of separate planes, 13000 x 13000: read whole"},
        {"largest-planes.tif", "tiff_strip(6600, 6600, 2)", "image/tiff", 2048, 2048, false,
         "the largest strip of separate planes decoded: 6600 x 6600"},
        {"strip.tif", "tiff_strip(13000, 13000, 1)", "image/tiff", 2048, 2048, false,
         "one interleaved strip of 13000 x 13000, read a line at a time"},
    });
}

TEST(UploadMemory, Heif) {
    check_uploads({
        {"claim.heic", "heic_claim(12000, 12000)", "image/heic", 12000, 12000, true,
         "a small HEIC whose ispe claims 12000 x 12000"},
        {"largest.heic", "heic(5632, 5632)", "image/heic", 2048, 2048, false,
         "the largest 8-bit HEIC decoded: 5632 x 5632"},
    });
}

}  // namespace
