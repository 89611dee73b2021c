#include "local_engine/reference_image.h"

#include "local_engine/local_engine_error.h"

#include "core/base64.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/file_io.h"
#include "platform/http_client.h"

#include <cctype>
#include <stdexcept>

namespace local_engine {

namespace {

// How much of a text that names nothing readable a message repeats: a
// broken data URI of many megabytes is read as a path.
constexpr std::size_t QUOTED_CHARS = 200;

// The start of `text` for a message: at most QUOTED_CHARS characters, bytes
// that are not UTF-8 replaced, and a NUL (which would end the message) too.
std::string quoted(std::string_view text) {
    std::string q = core::utf8_replace_invalid(core::utf8_prefix(text, QUOTED_CHARS));
    for (std::size_t at = q.find('\0'); at != std::string::npos; at = q.find('\0', at)) q.replace(at, 1, "\uFFFD");
    return q;
}

std::string download(std::string_view url, double deadline) {
    platform::HttpCall call;
    call.url = std::string(url);
    call.deadline = deadline;
    call.connect_timeout_s = REF_CONNECT_TIMEOUT_S;
    call.read_timeout_s = REF_READ_TIMEOUT_S;
    call.max_body_bytes = REF_MAX_BYTES;
    platform::HttpReply reply = platform::http_fetch(call);
    if (reply.status >= 400) {
        std::string status = std::to_string(reply.status);
        if (!reply.reason.empty()) status += " " + reply.reason;
        throw std::runtime_error("下载参考图失败：HTTP " + status + "：" + quoted(url));
    }
    if (reply.truncated) throw std::runtime_error("下载参考图失败：图片超过 64 MB：" + quoted(url));
    return std::move(reply.body);
}

std::string read_local(std::string_view path) {
    // The system would read a path only up to a NUL byte: another file.
    std::optional<platform::FileContent> content;
    if (path.find('\0') == std::string_view::npos)
        content = platform::read_regular_file(std::filesystem::path(std::string(path)));
    if (!content) throw std::runtime_error("找不到参考图文件：" + quoted(path));
    return std::move(content->data);
}

std::string as_rgb_png(std::string_view bytes, const codec::ImageCodec* codec) {
    if (!codec) throw LocalEngineError(NOT_AN_IMAGE);
    try {
        return codec->to_rgb_png(bytes);
    } catch (const std::exception&) {
        throw LocalEngineError(NOT_AN_IMAGE);
    }
}

}  // namespace

// Matched by hand: a regex engine that recurses per character would
// overflow on a large image.
std::optional<std::string_view> data_uri_payload(std::string_view text) {
    constexpr std::string_view head = "data:image/", marker = ";base64,";
    if (!text.starts_with(head)) return std::nullopt;
    std::size_t at = head.size();
    while (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '.' ||
                                text[at] == '+' || text[at] == '-'))
        ++at;
    if (at == head.size() || text.substr(at, marker.size()) != marker) return std::nullopt;
    std::string_view data = text.substr(at + marker.size());
    if (data.empty()) return std::nullopt;
    return data;
}

std::optional<std::string> ref_bytes(std::string_view ref, const codec::ImageCodec* codec, double deadline) {
    if (ref.empty()) return std::nullopt;
    std::string bytes;
    if (auto data = data_uri_payload(core::trim_unicode(ref))) bytes = core::base64_decode_lenient(*data);
    else if (ref.starts_with("http://") || ref.starts_with("https://")) bytes = download(ref, deadline);
    else bytes = read_local(ref);
    return as_rgb_png(bytes, codec);
}

std::optional<std::string> ref_bytes(RawReference ref, const codec::ImageCodec* codec) {
    if (ref.bytes.empty()) return std::nullopt;
    return as_rgb_png(ref.bytes, codec);
}

}  // namespace local_engine
