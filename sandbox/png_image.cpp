/*
 * Draws striped gradient PNGs through libpng, works out their dimensions from a size name and a
 * ratio, and reads the header of a PNG it is given. Drawing fills a plain RGB buffer from a hash
 * of the prompt and then passes it to a writer that collects libpng's output in a string. The
 * writer and the header reader each own one pair of libpng structs and serve a single call. Both
 * catch libpng's long jump: the writer turns it into an exception, the reader into an empty
 * result. Calls share no changing state.
 */
#include "sandbox/png_image.h"

#include "core/text.h"

#include <png.h>

#include <csetjmp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace sandbox {

namespace {

// The whole of `s` has to be the number: "16x" stops early and "" parses nothing, so both are
// refused. Writing !(v > 0) instead of v <= 0 also refuses NaN, and isfinite refuses "inf", which
// from_chars accepts.
std::optional<double> positive_number(std::string_view s) {
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || !(v > 0) || !std::isfinite(v)) return std::nullopt;
    return v;
}

// 64-bit FNV-1a, wrapping on overflow. The loop variable is unsigned because a signed char would
// sign-extend the bytes of non-ASCII text and change the hash. Another hash here would change the
// picture of every prompt.
std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// One write of libpng into memory; owns the png_struct and png_info.
class PngWriter {
public:
    // Passes `this` as the error pointer so that on_error can reach error_. When the constructor
    // throws, the destructor does not run, so the write struct is freed by hand first.
    PngWriter() {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, &PngWriter::on_error, nullptr);
        if (!png_) throw std::runtime_error("png_create_write_struct failed");
        info_ = png_create_info_struct(png_);
        if (!info_) {
            png_destroy_write_struct(&png_, nullptr);
            throw std::runtime_error("png_create_info_struct failed");
        }
        png_set_write_fn(png_, &out_, &PngWriter::on_write, nullptr);
    }
    ~PngWriter() { png_destroy_write_struct(&png_, &info_); }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    // `rows` holds height rows of width × 3 bytes.
    std::string write(ImageSize size, const std::vector<std::uint8_t>& rows) {
        // libpng reports an error by a long jump back here; nothing between
        // this point and the jump has a destructor to skip.
        if (setjmp(png_jmpbuf(png_))) throw std::runtime_error("libpng: " + error_);
        png_set_IHDR(png_, info_, static_cast<png_uint_32>(size.width), static_cast<png_uint_32>(size.height), 8,
                     PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_compression_level(png_, 1);  // fast: these images are for tests and demos
        png_write_info(png_, info_);
        // Rows are packed without padding, so row y starts at y × width × 3.
        const std::size_t stride = static_cast<std::size_t>(size.width) * 3;
        for (int y = 0; y < size.height; ++y)
            png_write_row(png_, const_cast<png_bytep>(rows.data() + static_cast<std::size_t>(y) * stride));
        png_write_end(png_, info_);
        // Moves the collected bytes out, which leaves the writer spent: one object makes one
        // image.
        return std::move(out_);
    }

private:
    static void on_write(png_structp png, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
    }
    // libpng requires that an error handler does not return. The message is stored in the object
    // first, because write() builds its exception from it after the jump.
    [[noreturn]] static void on_error(png_structp png, png_const_charp msg) {
        auto* self = static_cast<PngWriter*>(png_get_error_ptr(png));
        self->error_ = msg ? msg : "error";
        png_longjmp(png, 1);
    }

    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    // libpng holds the address of this string and appends through it, so the object must stay
    // where it is.
    std::string out_;
    std::string error_;  // libpng's message, set just before its long jump
};

// One read of a PNG's header chunks from memory; owns the png_struct and png_info.
class PngHeaderReader {
public:
    // Keeps only a view, so the caller's bytes must outlive the reader.
    explicit PngHeaderReader(std::string_view bytes) : bytes_(bytes) {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, &PngHeaderReader::on_error,
                                      &PngHeaderReader::on_warning);
        if (!png_) throw std::runtime_error("png_create_read_struct failed");
        info_ = png_create_info_struct(png_);
        if (!info_) {
            png_destroy_read_struct(&png_, nullptr, nullptr);
            throw std::runtime_error("png_create_info_struct failed");
        }
        png_set_read_fn(png_, this, &PngHeaderReader::on_read);
    }
    ~PngHeaderReader() { png_destroy_read_struct(&png_, &info_, nullptr); }
    PngHeaderReader(const PngHeaderReader&) = delete;
    PngHeaderReader& operator=(const PngHeaderReader&) = delete;

    std::optional<PngHeader> read() {
        // The length is tested first because png_sig_cmp looks at eight bytes. This check consumes
        // nothing: at_ stays 0 and png_read_info reads the signature again itself.
        if (bytes_.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes_.data()), 0, 8) != 0)
            return std::nullopt;
        // libpng reports an error by a long jump back here; nothing between
        // this point and the jump has a destructor to skip.
        if (setjmp(png_jmpbuf(png_))) return std::nullopt;
        png_read_info(png_, info_);
        PngHeader h;
        h.size = {static_cast<int>(png_get_image_width(png_, info_)),
                  static_cast<int>(png_get_image_height(png_, info_))};
        h.bit_depth = png_get_bit_depth(png_, info_);
        h.channels = png_get_channels(png_, info_);
        const int colour = png_get_color_type(png_, info_);
        // An image whose colour type has no alpha bit, such as plain RGB, can still be transparent
        // through a tRNS chunk, so both are tested.
        h.alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png_, info_, PNG_INFO_tRNS) != 0;
        return h;
    }

private:
    static void on_read(png_structp png, png_bytep data, png_size_t n) {
        auto* self = static_cast<PngHeaderReader*>(png_get_io_ptr(png));
        // at_ never passes the end, so the subtraction cannot wrap, whereas at_ + n could.
        // png_error does not return, so the copy below runs only when n bytes are left.
        if (n > self->bytes_.size() - self->at_) png_error(png, "truncated");
        std::copy_n(self->bytes_.data() + self->at_, n, data);
        self->at_ += n;
    }
    // The message is dropped because read() reports every failure as an empty result.
    [[noreturn]] static void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
    static void on_warning(png_structp, png_const_charp) {}

    std::string_view bytes_;
    std::size_t at_ = 0;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

}  // namespace

std::optional<PngHeader> png_header(std::string_view bytes) {
    PngHeaderReader reader(bytes);
    return reader.read();
}

// For "2K", "16:9" and scale 16 the edge is 2048 and the longer number 16, giving 2048 × 1152 and,
// after the division, 128 × 72.
std::optional<ImageSize> image_size(std::string_view size, std::string_view ratio, int scale) {
    static constexpr std::pair<std::string_view, int> EDGES[] = {
        {"1k", 1024}, {"2k", 2048}, {"3k", 3072}, {"4k", 4096}};
    std::string key = core::ascii_lower(std::string(core::trim(size)));
    // 0 means that no name matched.
    int edge = 0;
    for (auto [name, e] : EDGES)
        if (name == key) edge = e;
    if (!edge) return std::nullopt;

    auto colon = ratio.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto w = positive_number(core::trim(ratio.substr(0, colon)));
    auto h = positive_number(core::trim(ratio.substr(colon + 1)));
    if (!w || !h) return std::nullopt;

    double longer = std::max(*w, *h);
    int width = static_cast<int>(std::lround(edge * *w / longer));
    int height = static_cast<int>(std::lround(edge * *h / longer));
    // A scale of zero or less counts as 1, which also keeps the division below from dividing by
    // zero.
    scale = std::max(scale, 1);
    // The division rounds down, and a very long ratio can already have rounded a side to 0:
    // "1:5000" at 1K gives a width of 0.2, raised here to 1.
    return ImageSize{std::max(1, width / scale), std::max(1, height / scale)};
}

std::string draw_png(std::string_view prompt, ImageSize size) {
    if (size.width < 1 || size.height < 1) throw std::runtime_error("empty image");
    const std::uint64_t h = fnv1a(prompt);
    // Two colours, a stripe period and a direction, all from the hash.
    const std::uint8_t a[3] = {std::uint8_t(h), std::uint8_t(h >> 8), std::uint8_t(h >> 16)};
    const std::uint8_t b[3] = {std::uint8_t(h >> 24), std::uint8_t(h >> 32), std::uint8_t(h >> 40)};
    // The remainder is 0 to 28, so stripes are 4 to 32 pixels wide along a row.
    const int period = 4 + static_cast<int>((h >> 48) % 29);
    const bool rising = (h >> 60) & 1;

    std::vector<std::uint8_t> rows(static_cast<std::size_t>(size.width) * size.height * 3);
    std::size_t i = 0;
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            // A vertical gradient from a to b, with diagonal stripes in the inverse colour.
            double t = size.height > 1 ? double(y) / (size.height - 1) : 0.0;
            // Adding the height keeps x - y above zero. Division truncates towards zero, so with
            // negative values the stripe around zero would come out nearly twice as wide as the
            // others.
            int diagonal = rising ? x + y : x - y + size.height;
            bool stripe = (diagonal / period) % 2 == 0;
            for (int c = 0; c < 3; ++c) {
                // The difference is taken in int and may be negative. As t runs from 0 to 1, the
                // result stays between the two colours: 200 and 100 at t = 0.5 give 150, or 105
                // inside an inverse stripe.
                auto v = static_cast<std::uint8_t>(std::lround(a[c] + (b[c] - a[c]) * t));
                rows[i++] = stripe ? v : static_cast<std::uint8_t>(255 - v);
            }
        }
    }
    PngWriter writer;
    return writer.write(size, rows);
}

}  // namespace sandbox
