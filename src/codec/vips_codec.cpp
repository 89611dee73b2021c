// The codec module on libvips, with the text chunks of PNG files rewritten
// by png_chunks.h.
#include "codec/image_codec.h"
#include "codec/png_chunks.h"

#include <vips/vips8>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace codec {
namespace {

using vips::VImage;

constexpr int MAX_WORKERS = 4;  // libvips worker threads per pipeline

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_all(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + path);
}

class VipsCodec final : public ImageCodec {
public:
    std::string version() const override { return vips_version_string(); }

    std::optional<ImageSize> size_of(const std::string& path) const override {
        try {
            // Only the header is read: opening is lazy.
            VImage im = VImage::new_from_file(path.c_str());
            return ImageSize{im.width(), im.height()};
        } catch (const vips::VError&) {
            vips_error_clear();
            return std::nullopt;
        }
    }

    void resize(const std::string& path, const std::string& out, int width, int height,
                bool drop_alpha) const override {
        try {
            VImage in = VImage::new_from_file(path.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
            if (in.interpretation() == VIPS_INTERPRETATION_CMYK) in = in.colourspace(VIPS_INTERPRETATION_sRGB);
            const double hscale = static_cast<double>(width) / in.width();
            const double vscale = static_cast<double>(height) / in.height();
            VImage im = in.resize(hscale, VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3));
            if (im.width() != width || im.height() != height)  // a rounding step away: trim or pad to the size asked
                im = im.gravity(VIPS_COMPASS_DIRECTION_CENTRE, width, height,
                                VImage::option()->set("extend", VIPS_EXTEND_COPY));
            if (drop_alpha && im.has_alpha()) im = im.extract_band(0, VImage::option()->set("n", im.bands() - 1));
            im.write_to_file(out.c_str(), VImage::option()->set("strip", true));
        } catch (const vips::VError& e) {
            std::string why = e.what();
            vips_error_clear();
            throw std::runtime_error(why);
        }
    }

    void write_tagged_png(const std::string& path, const std::string& out,
                          const std::vector<TextTag>& tags) const override {
        std::string bytes = read_all(path);
        if (std::string_view(bytes).substr(0, PNG_SIGNATURE.size()) != PNG_SIGNATURE) {
            // Another format under a .png name: decoded once and written as PNG.
            try {
                VImage im =
                    VImage::new_from_file(path.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
                void* buf = nullptr;
                size_t len = 0;
                im.write_to_buffer(".png", &buf, &len, VImage::option()->set("strip", true));
                bytes.assign(static_cast<const char*>(buf), len);
                g_free(buf);
            } catch (const vips::VError& e) {
                std::string why = e.what();
                vips_error_clear();
                throw std::runtime_error(why);
            }
        }
        auto tagged = retag_png(bytes, tags);
        if (!tagged) throw std::runtime_error(path + " is not a well-formed PNG");
        write_all(out, *tagged);
    }
};

}  // namespace
}  // namespace codec

extern "C" __attribute__((visibility("default"))) codec::ImageCodec* ovrin_codec_create() {
    if (VIPS_INIT("ovrin-studio") != 0) return nullptr;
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
