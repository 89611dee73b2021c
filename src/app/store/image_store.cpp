#include "app/store/image_store.h"

#include "app/errors/user_error.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/file_io.h"
#include "platform/mime_types.h"
#include "platform/random.h"

#include <chrono>
#include <ctime>
#include <stdexcept>

namespace app {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The first group of a UUID has eight hex digits, so the six taken hold no dash. They give 16^6,
// about 16.7 million, values to tell apart ids made within the same second.
std::string six_random_hex() {
    return platform::random_uuid4().substr(0, 6);
}

// Written whole under a temporary name first, so that a reader never sees a
// half-written file and a failure leaves nothing behind.
void write_file(const fs::path& file, std::string_view bytes) {
    try {
        platform::replace_file(file, bytes);
    } catch (const std::system_error& e) {
        throw UserError("无法写入 " + file.string() + "：" + e.code().message());
    }
}

// The decoder's message reaches the user.
std::string decode_base64(std::string_view b64) {
    try {
        return core::base64_decode_lenient(b64);
    } catch (const std::runtime_error& e) {
        throw UserError(e.what());
    }
}

std::uint64_t size_on_disk(const fs::path& file) {
    std::error_code ec;
    auto n = fs::file_size(file, ec);
    // On failure file_size returns the largest uintmax_t, which must not reach a record as a byte
    // count.
    return ec ? 0 : n;
}

// A temporary name beside `file` that keeps its extension, so that the codec
// writes the same format.
fs::path sibling_tmp(const fs::path& file) {
    return platform::temporary_beside(file, /*keep_extension=*/true);
}

}  // namespace

json::object ImageRecord::to_json() const {
    return {{"id", id}, {"url", url}, {"w", w}, {"h", h}, {"bytes", bytes}};
}

// Only extensions a browser shows as a picture: the files are served from the
// service's own origin, and a type it renders as a document (SVG, HTML, XML
// and their kin) would run the script inside an upload there. Such a type is
// one without a known extension, and so gets ".png".
std::string ImageStore::extension_for(std::string_view mime) {
    std::string m = core::ascii_lower(std::string(mime));
    if (m == "image/png") return ".png";
    if (m == "image/jpeg" || m == "image/jpg" || m == "image/pjpeg") return ".jpg";
    if (m == "image/gif") return ".gif";
    if (m == "image/webp") return ".webp";
    if (m == "image/bmp") return ".bmp";
    if (m == "image/tiff") return ".tiff";
    if (m == "image/x-icon" || m == "image/vnd.microsoft.icon") return ".ico";
    if (m == "image/avif") return ".avif";
    if (m == "image/heic") return ".heic";
    return ".png";
}

// "data:" MIME ";base64," TEXT, where MIME is "image/" and at least one of
// [a-zA-Z0-9.+-], and TEXT anything non-empty. Matched by hand: a regex
// engine that recurses per character would overflow on a large upload.
bool split_data_uri(std::string_view text, std::string_view* mime, std::string_view* b64) {
    constexpr std::string_view head = "data:", image = "image/", marker = ";base64,";
    if (!text.starts_with(head)) return false;
    std::string_view rest = text.substr(head.size());
    if (!rest.starts_with(image)) return false;
    std::size_t at = image.size();
    while (at < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[at])) || rest[at] == '.' ||
                                rest[at] == '+' || rest[at] == '-'))
        ++at;
    // The marker must follow the MIME type at once: "image/png;charset=x;base64," is refused, and
    // so is "image/;base64,". `at` never exceeds the length of `rest`, so substr yields an empty
    // view at the end and does not throw.
    if (at == image.size() || rest.substr(at, marker.size()) != marker) return false;
    *mime = rest.substr(0, at);
    *b64 = rest.substr(at + marker.size());
    // Both outputs are views into `text` and must not outlive its characters. They are already set
    // when an empty TEXT makes the result false.
    return !b64->empty();
}

ImageRecord ImageStore::save_upload(std::string_view data_uri) {
    std::string_view mime, b64;
    if (!split_data_uri(core::trim_unicode(data_uri), &mime, &b64)) throw UserError("不是合法的图片数据");
    std::string ext = extension_for(mime);

    std::string id = core::local_time("%Y%m%d_%H%M%S") + "_" + six_random_hex() + ext;
    fs::path file = upload_dir_ / id;
    // The decoded bytes are gone before the codec reads the file back, so an
    // upload is not held twice while it is resized. The decoder's message
    // reaches the caller.
    write_file(file, decode_base64(b64));

    // Width and height stay 0 unless the codec reads them; the byte count is filled in last.
    ImageRecord r{id, "/files/uploads/" + id, 0, 0, 0};
    if (auto* c = codec_.get()) {
        try {
            if (auto size = c->size_of(file.string())) {
                r.w = size->width;
                r.h = size->height;
                const int edge = std::max(r.w, r.h);
                if (edge > MAX_EDGE) {
                    // One factor for both edges keeps the proportions: 4096x1024 gives 0.5 and so
                    // 2048x512. The lower bound of 1 is for very thin images: a short edge of 2
                    // beside 10000 scales to 0.4096, which truncates to 0. An edge of exactly 2048
                    // does not get here.
                    const double scale = static_cast<double>(MAX_EDGE) / edge;
                    const int nw = std::max(1, static_cast<int>(r.w * scale));  // truncated: 2215 gives 2047
                    const int nh = std::max(1, static_cast<int>(r.h * scale));
                    std::string lower = core::ascii_lower(ext);
                    const bool jpeg = lower == ".jpg" || lower == ".jpeg";
                    fs::path tmp = sibling_tmp(file);
                    try {
                        c->resize(file.string(), tmp.string(), nw, nh, jpeg);
                        // The new size enters the record only after the rename, so a resize that
                        // throws leaves the record describing the original, which is still in
                        // place.
                        fs::rename(tmp, file);
                        r.w = nw;
                        r.h = nh;
                    } catch (...) {
                        std::error_code ec;
                        // The error_code overload keeps a failed removal from replacing the
                        // exception being handled, which is then rethrown to the outer handler.
                        fs::remove(tmp, ec);
                        throw;
                    }
                }
            }
        } catch (const std::exception&) {
            // Kept as received, with the size that was read.
        }
    }
    // Measured after any resize, since that changes the file's length.
    r.bytes = size_on_disk(file);
    return r;
}

fs::path ImageStore::resolve_local(std::string_view file_id) const {
    std::string_view name = file_id;
    // Only the part after the last slash or backslash is looked up, on any platform: "a/b\c.png"
    // names c.png.
    if (auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
        name.remove_prefix(2);  // "C:x.png" names x.png
    std::error_code ec;
    if (!name.empty() && name != "." && name != "..") {
        // Uploads come first, so a name present in both directories resolves to the upload. A
        // look-up error counts as not found.
        for (const fs::path* dir : {&upload_dir_, &output_dir_}) {
            fs::path p = *dir / std::string(name);
            if (fs::is_regular_file(p, ec)) return p;
        }
    }
    throw UserError("找不到图片：" + std::string(name));
}

std::string ImageStore::local_to_data_uri(std::string_view file_id) const {
    fs::path file = resolve_local(file_id);
    std::string ext = core::ascii_lower(file.extension().string());
    std::string mime = ext == ".png"                     ? "image/png"
                       : ext == ".jpg" || ext == ".jpeg" ? "image/jpeg"
                       : ext == ".gif"                   ? "image/gif"
                       : ext == ".webp"                  ? "image/webp"
                                                         : platform::content_type_for(file);
    // Keeps the "data:image/" head that split_data_uri requires, even when the platform's table
    // gives the extension some other type.
    if (!mime.starts_with("image/")) mime = "image/png";
    auto content = platform::read_regular_file(file);
    // The file can disappear between resolve_local and the read; that gives the same message as an
    // id that was never found.
    if (!content) throw UserError("找不到图片：" + file.filename().string());
    return "data:" + mime + ";base64," + core::base64_encode(content->data);
}

std::string ImageStore::generated_id(std::string_view tag) const {
    // The tag goes into the file name unchanged, so it must hold no path separator: resolve_local
    // would look only for the part after it.
    std::string t = tag.empty() ? std::string("out") : std::string(tag);
    return core::local_time("%Y%m%d_%H%M%S") + "_" + t + "_" + six_random_hex() + ".png";
}

ImageRecord ImageStore::output_record(const std::string& id, std::uint64_t bytes) const {
    ImageRecord r{id, "/files/outputs/" + id, 0, 0, bytes};
    if (auto* c = codec_.get())
        if (auto size = c->size_of((output_dir_ / id).string())) {
            r.w = size->width;
            r.h = size->height;
        }
    return r;
}

ImageRecord ImageStore::save_generated(std::string_view b64, std::string_view tag) {
    std::string id = generated_id(tag);
    // Decoding finishes before store_output runs, so text that cannot be decoded leaves no file
    // behind.
    return store_output(id, decode_base64(b64));
}

ImageRecord ImageStore::store_output(const std::string& id, std::string_view bytes) {
    write_file(output_dir_ / id, bytes);
    // The count is that of the bytes just written; tags that tag_png adds later are not included
    // in it.
    return output_record(id, bytes.size());
}

void ImageStore::tag_png(const fs::path& file, std::string_view prompt, std::string_view software,
                         std::string_view label, std::string_view parameters) noexcept {
    try {
        auto* c = codec_.get();
        if (!c) return;
        std::vector<codec::TextTag> tags = {
            {"Software", std::string(software)},
            {"Comment", std::string(TAG_COMMENT)},
            {"Label", std::string(label)},
            {"Prompt", core::utf8_prefix(prompt, 1800)},
            {"Created", core::local_time("%Y-%m-%d %H:%M:%S")},
        };
        if (!parameters.empty()) tags.push_back({std::string(TAG_PARAMETERS), std::string(parameters)});
        fs::path tmp = sibling_tmp(file);
        try {
            c->write_tagged_png(file.string(), tmp.string(), tags);
            fs::rename(tmp, file);
        } catch (...) {
            std::error_code ec;
            fs::remove(tmp, ec);
        }
    } catch (...) {
        // Tagging never fails the image.
    }
}

}  // namespace app
