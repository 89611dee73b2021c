// The codec module on libvips, with the text chunks of PNG files rewritten
// by png_chunks.h and libvips' log routed by library_log.h.
#include "codec/header_bytes.h"
#include "codec/image_codec.h"
#include "codec/image_header.h"
#include "codec/library_log.h"
#include "codec/png_chunks.h"

#include <vips/vips8>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace codec {
namespace {

using vips::VImage;

constexpr int MAX_WORKERS = 4;  // libvips worker threads per pipeline

// Loaders that libvips trusts but that read no picture format: its text
// matrix files would make any text that starts with two numbers an image.
constexpr const char* BLOCKED_LOADERS[] = {"VipsForeignLoadMatrix"};

// The file read straight into one string (every image is read whole for its
// header first, so no second copy); what arrives past the size found at the
// start is read too, and memory follows what was really read.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot read " + path);
    const std::streamoff size = in.tellg();
    in.seekg(0);
    std::string bytes;
    if (size > 0) {
        bytes.resize(static_cast<std::size_t>(size));
        in.read(bytes.data(), size);
        bytes.resize(static_cast<std::size_t>(in.gcount()));
    }
    if (in) {  // grown since: the rest as well
        std::ostringstream rest;
        rest << in.rdbuf();
        bytes += rest.str();
    }
    return bytes;
}

void write_all(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A file's bytes mapped for reading, so that a PNG retagged around its image
// data is read from the page cache without a copy or a zeroed buffer.
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot read " + path);
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            void* at = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (at != MAP_FAILED) {
                data_ = static_cast<const char*>(at);
                size_ = static_cast<std::size_t>(st.st_size);
            }
        }
        ::close(fd);
        if (!data_) throw std::runtime_error("cannot read " + path);
    }
    ~MappedFile() { ::munmap(const_cast<char*>(data_), size_); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    std::string_view bytes() const { return {data_, size_}; }

private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

// The pieces written one after the other into a new file at `path`.
void write_pieces(const std::string& path, const std::vector<std::string_view>& pieces) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    std::vector<iovec> left;
    for (auto p : pieces)
        if (!p.empty()) left.push_back({const_cast<char*>(p.data()), p.size()});
    std::size_t next = 0;
    bool ok = true;
    while (ok && next < left.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(left.size() - next, IOV_MAX));
        const ssize_t n = ::writev(fd, left.data() + next, count);
        if (n < 0) {
            ok = errno == EINTR;
            continue;
        }
        // What went: whole pieces, then part of the next.
        for (auto done = static_cast<std::size_t>(n); done > 0;) {
            iovec& v = left[next];
            const std::size_t take = std::min(done, v.iov_len);
            v.iov_base = static_cast<char*>(v.iov_base) + take;
            v.iov_len -= take;
            done -= take;
            if (v.iov_len == 0) ++next;
        }
        while (next < left.size() && left[next].iov_len == 0) ++next;
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) throw std::runtime_error("cannot write " + path);
}

// The library's failure as ours; its error buffer is left empty for the next.
[[noreturn]] void rethrow(const vips::VError& e) {
    std::string why = e.what();
    vips_error_clear();
    throw std::runtime_error(why);
}

// The header of `bytes` as our own parsers read it, for an image that may be
// decoded; fails in the user's words for one that may not: not one of the
// formats read, or an image whose decoder would need more than is allowed,
// counting `kept_per_pixel` bytes a pixel that the caller keeps of the whole
// image besides.
ImageHeader decodable_header(std::string_view bytes, std::uint64_t kept_per_pixel = 0) {
    if (bytes.empty()) throw std::runtime_error("图片数据为空");
    auto header = read_image_header(bytes);
    if (!header) throw std::runtime_error("不是可以读取的图片");
    ImageHeader counted = *header;
    counted.held_bytes = header::sat_add(header->held_bytes, header::sat_mul(header->decoded_pixels, kept_per_pixel));
    if (auto why = decode_refusal(counted, MAX_PIXELS)) throw std::runtime_error(*why);
    return *header;
}

// The library's loader of `format` on `source`, named outright: the library
// never guesses the format itself, so that only the six formats our parsers
// have read reach it, each through its own loader. The image is opened lazily
// (its header read, no pixel decoded), so that a damaged image fails where its
// pixels are read instead of being repaired (a cut JPEG would otherwise come
// out grey below the cut).
VImage load(ImageFormat format, const vips::VSource& source, VipsAccess access) {
    auto options = [&] { return VImage::option()->set("access", access)->set("fail_on", VIPS_FAIL_ON_ERROR); };
    switch (format) {
    case ImageFormat::png: return VImage::pngload_source(source, options());
    case ImageFormat::jpeg: return VImage::jpegload_source(source, options());
    case ImageFormat::gif: return VImage::gifload_source(source, options());
    case ImageFormat::webp: return VImage::webpload_source(source, options());
    case ImageFormat::tiff: return VImage::tiffload_source(source, options());
    case ImageFormat::heif: return VImage::heifload_source(source, options());
    }
    throw std::runtime_error("不是可以读取的图片");
}

// As load, for an image whose pixels are about to be decoded: the library
// must find no more pixels than the header that was checked holds.
VImage load_checked(const ImageHeader& header, const vips::VSource& source) {
    VImage im = load(header.format, source, VIPS_ACCESS_SEQUENTIAL);
    if (static_cast<std::uint64_t>(im.width()) * im.height() > header.decoded_pixels)
        throw std::runtime_error("图片已损坏：解码器读到的尺寸与文件头不符");
    return im;
}

// `path` ready to decode, after its header was checked.
VImage open_to_decode(const std::string& path) {
    const ImageHeader header = decodable_header(read_all(path));
    return load_checked(header, vips::VSource::new_from_file(path.c_str()));
}

// As open_to_decode, for an image held in memory; `bytes` must outlive the
// image and every image made from it.
VImage open_buffer_to_decode(std::string_view bytes, std::uint64_t kept_per_pixel) {
    const ImageHeader header = decodable_header(bytes, kept_per_pixel);
    return load_checked(header, vips::VSource::new_from_memory(bytes.data(), bytes.size()));
}

// Three 8-bit sRGB bands, whatever the image held: its alpha band (a
// palette's transparency included) goes first, then the colour space and
// depth are converted.
VImage rgb8(VImage im) {
    if (im.has_alpha()) im = im.extract_band(0, VImage::option()->set("n", im.bands() - 1));
    if (im.interpretation() != VIPS_INTERPRETATION_sRGB || im.format() != VIPS_FORMAT_UCHAR)
        im = im.colourspace(VIPS_INTERPRETATION_sRGB);
    if (im.bands() == 1) im = im.bandjoin({im, im});
    if (im.bands() > 3) im = im.extract_band(0, VImage::option()->set("n", 3));
    if (im.format() != VIPS_FORMAT_UCHAR) im = im.cast(VIPS_FORMAT_UCHAR);
    return im;
}

constexpr int STRIP_ROWS = 64;  // rows computed at a time by pixels_here

// The pixels of `im` computed on this thread, strip by strip from the top.
// libvips' threaded writers now and then lose an error that a decoder
// raises in the first strips (a small image cut short comes out whole, its
// missing rows filled in); computed here, every read error fails the call.
std::vector<VipsPel> pixels_here(const VImage& im) {
    const std::size_t line = VIPS_IMAGE_SIZEOF_LINE(im.get_image());
    std::vector<VipsPel> pixels(line * static_cast<std::size_t>(im.height()));
    vips::VRegion region = im.region();
    for (int top = 0; top < im.height(); top += STRIP_ROWS) {
        const int rows = std::min(STRIP_ROWS, im.height() - top);
        region.prepare(0, top, im.width(), rows);
        for (int y = 0; y < rows; ++y)
            std::memcpy(pixels.data() + static_cast<std::size_t>(top + y) * line, region.addr(0, top + y), line);
    }
    return pixels;
}

// The whole encoded file in memory first, so that an image found damaged
// halfway through leaves no file behind. `format` is a file name or suffix.
std::string encode(const VImage& im, const std::string& format, vips::VOption* options = nullptr) {
    void* buf = nullptr;
    size_t len = 0;
    im.write_to_buffer(format.c_str(), &buf, &len, (options ? options : VImage::option())->set("strip", true));
    std::string bytes(static_cast<const char*>(buf), len);
    g_free(buf);
    return bytes;
}

// `im` made to fit in edge x edge pixels (an image already smaller keeps its
// size), in one pass as it is decoded: reduce() with the cubic kernel widened
// to the reduction, so that nothing aliases. A 2048-pixel PNG to 320 costs
// about 5 ms over its decoding, against 30 ms for thumbnail_image (a box
// shrink, then Lanczos). Alpha is premultiplied for the reduction; the
// orientation tag is kept for the caller to apply to the small image.
VImage shrink_to_fit(VImage im, int edge) {
    const int w = im.width(), h = im.height();
    const double scale = std::min({1.0, static_cast<double>(edge) / w, static_cast<double>(edge) / h});
    if (scale >= 1.0) return im;
    const int tw = std::max(1, static_cast<int>(std::lround(w * scale)));
    const int th = std::max(1, static_cast<int>(std::lround(h * scale)));
    const bool alpha = im.has_alpha();
    if (alpha) im = im.premultiply();
    im = im.reduce(static_cast<double>(w) / tw, static_cast<double>(h) / th,
                   VImage::option()->set("kernel", VIPS_KERNEL_CUBIC));
    if (alpha) im = im.unpremultiply();
    if (im.width() != tw || im.height() != th)  // a rounding step away: trim or pad to the size worked out
        im = im.gravity(VIPS_COMPASS_DIRECTION_CENTRE, tw, th, VImage::option()->set("extend", VIPS_EXTEND_COPY));
    return im;
}

std::string suffix_of(const std::string& path) {
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return ".";
    return path.substr(dot);
}

class VipsCodec final : public ImageCodec {
public:
    std::string version() const override { return vips_version_string(); }

    std::optional<ImageSize> size_of(const std::string& path) const override {
        std::optional<ImageHeader> header;
        try {
            header = read_image_header(read_all(path));
        } catch (const std::runtime_error&) {
            return std::nullopt;
        }
        if (!header) return std::nullopt;
        // An image that is not decoded keeps the size of its header; the
        // library is not asked, as it may reserve a whole frame to answer.
        if (decode_refusal(*header, MAX_PIXELS))
            return ImageSize{static_cast<int>(header->width), static_cast<int>(header->height)};
        try {
            VImage im = load(header->format, vips::VSource::new_from_file(path.c_str()), VIPS_ACCESS_RANDOM);
            return ImageSize{im.width(), im.height()};
        } catch (const vips::VError&) {
            vips_error_clear();
            return std::nullopt;
        }
    }

    void resize(const std::string& path, const std::string& out, int width, int height,
                bool drop_alpha) const override {
        std::string bytes;
        try {
            VImage in = open_to_decode(path);
            // A palette read with its transparency comes as RGBA: the colours
            // of the palette are what RGB keeps.
            if (in.get_typeof("palette-bit-depth") != 0 && in.has_alpha())
                in = in.extract_band(0, VImage::option()->set("n", in.bands() - 1));
            if (in.interpretation() == VIPS_INTERPRETATION_CMYK) in = in.colourspace(VIPS_INTERPRETATION_sRGB);
            const double hscale = static_cast<double>(width) / in.width();
            const double vscale = static_cast<double>(height) / in.height();
            VImage im = in.resize(hscale, VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3));
            if (im.width() != width || im.height() != height)  // a rounding step away: trim or pad to the size asked
                im = im.gravity(VIPS_COMPASS_DIRECTION_CENTRE, width, height,
                                VImage::option()->set("extend", VIPS_EXTEND_COPY));
            if (drop_alpha && im.has_alpha()) im = im.extract_band(0, VImage::option()->set("n", im.bands() - 1));
            bytes = encode(im, suffix_of(out));
        } catch (const vips::VError& e) {
            rethrow(e);
        }
        write_all(out, bytes);
    }

    void write_tagged_png(const std::string& path, const std::string& out,
                          const std::vector<TextTag>& tags) const override {
        {
            // A PNG: its chunks planned over the mapped file and written as
            // pieces, the image data going from the page cache to the file.
            MappedFile in(path);
            if (in.bytes().substr(0, PNG_SIGNATURE.size()) == PNG_SIGNATURE) {
                auto plan = plan_retag(in.bytes(), tags);
                if (!plan) throw std::runtime_error(path + " is not a well-formed PNG");
                write_pieces(out, plan->pieces);
                return;
            }
        }
        std::string bytes = read_all(path);
        if (std::string_view(bytes).substr(0, PNG_SIGNATURE.size()) != PNG_SIGNATURE) {
            // Another format under a .png name: decoded once and written as PNG.
            try {
                bytes = encode(open_to_decode(path), ".png");
            } catch (const vips::VError& e) {
                rethrow(e);
            }
        }
        auto tagged = retag_png(bytes, tags);
        if (!tagged) throw std::runtime_error(path + " is not a well-formed PNG");
        write_all(out, *tagged);
    }

    std::string to_rgb_png(std::string_view bytes) const override {
        try {
            // The pixels are kept whole here, three bytes each, and so is the
            // PNG made of them: counted against the decoder's budget too.
            VImage im = rgb8(open_buffer_to_decode(bytes, 6));
            std::vector<VipsPel> pixels = pixels_here(im);
            return encode(
                VImage::new_from_memory(pixels.data(), pixels.size(), im.width(), im.height(), im.bands(), im.format()),
                ".png");
        } catch (const vips::VError& e) {
            rethrow(e);
        }
    }

    void thread_done() const override { vips_thread_shutdown(); }

    std::string thumbnail_webp(const std::string& path, int edge) const override {
        // The file is read whole for its header anyway: decoded from that
        // copy, not read a second time in small pieces.
        const std::string bytes = read_all(path);
        try {
            VImage in = open_buffer_to_decode(bytes, 0);
            if (in.interpretation() == VIPS_INTERPRETATION_CMYK) in = in.colourspace(VIPS_INTERPRETATION_sRGB);
            VImage im = shrink_to_fit(in, edge).autorot();
            const bool grey = im.interpretation() == VIPS_INTERPRETATION_B_W && im.format() == VIPS_FORMAT_UCHAR;
            if (!grey && (im.interpretation() != VIPS_INTERPRETATION_sRGB || im.format() != VIPS_FORMAT_UCHAR))
                im = im.colourspace(VIPS_INTERPRETATION_sRGB);
            if (im.format() != VIPS_FORMAT_UCHAR) im = im.cast(VIPS_FORMAT_UCHAR);
            // Computed here, so that a read error anywhere in the source
            // fails the call (see pixels_here); the small picture is all
            // that is held.
            std::vector<VipsPel> pixels = pixels_here(im);
            VImage small =
                VImage::new_from_memory(pixels.data(), pixels.size(), im.width(), im.height(), im.bands(), im.format());
            small = small.copy(
                VImage::option()->set("interpretation", grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
            // Effort 1 of 6: at 320 pixels the same quality (PSNR within
            // 0.01 dB of the default 4) and bytes within 1%, in half the time.
            return encode(small, ".webp", VImage::option()->set("effort", 1));
        } catch (const vips::VError& e) {
            rethrow(e);
        }
    }
};

}  // namespace
}  // namespace codec

extern "C" __attribute__((visibility("default"))) codec::ImageCodec* ovrin_codec_create_with_sink(
    codec::WarningSink sink) {
    codec::route_library_log(sink);  // before the library's start-up can say anything
    if (VIPS_INIT("ovrin-studio") != 0) return nullptr;
    // Only the loaders of ordinary image formats: libvips marks as untrusted
    // those that render documents or hand the bytes to a larger library
    // (SVG, PDF, ImageMagick's formats, FITS, OpenEXR, ...).
    vips_block_untrusted_set(TRUE);
    for (const char* name : codec::BLOCKED_LOADERS) vips_operation_block_set(name, TRUE);
    // Files are rewritten in place (a shrunk upload): a cached open of the old
    // file must never answer for the new one.
    vips_cache_set_max(0);
    // Every pipeline here runs behind one serial decoder (JPEG, PNG), and
    // libvips writes a file in strips whose height grows with the worker
    // count, two strips at a time: past a few workers, more only hold more
    // lines and leave more of the resize and encode waiting for the decoder.
    // A 4000x3000 JPEG to 2048 px (bench/upload) takes about 105 ms and 62 MB
    // with 4 workers against 140 ms and 100 MB with 15. The pixels are the
    // same with any count. VIPS_CONCURRENCY, when set, still decides.
    if (!g_getenv("VIPS_CONCURRENCY")) vips_concurrency_set(std::min(vips_concurrency_get(), codec::MAX_WORKERS));
    static codec::VipsCodec instance;
    return &instance;
}

extern "C" __attribute__((visibility("default"))) codec::ImageCodec* ovrin_codec_create() {
    return ovrin_codec_create_with_sink(nullptr);
}
