/*
 * Turns the caller's text for a gallery page into forms the index can use, or refuses it with a
 * UserError of status 400. A cursor goes out as a kind letter and a decimal number in unpadded
 * base64url, and comes back through the reverse steps. The helpers for search text only escape or
 * count; they enforce no size limit, which is check_query's part.
 */
#include "app/gallery/gallery_query.h"

#include "app/errors/user_error.h"
#include "core/base64.h"

#include <charconv>

namespace app {

namespace {

constexpr std::size_t MAX_TEXT_BYTES = 1024;  // a search or a filter, not a document

// Checks the shape only, not the calendar: "2024-02-31" passes.
bool is_date(std::string_view d) {
    if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (d[i] < '0' || d[i] > '9') return false;
    return true;
}

}  // namespace

std::string encode_cursor(const GalleryCursor& c) {
    const char kind = c.kind == GalleryCursor::Kind::row ? 'r' : 'p';
    // Row 42 becomes "r42", sent as "cjQy".
    return core::base64url_encode_unpadded(kind + std::to_string(c.value));
}

GalleryCursor decode_cursor(std::string_view text) {
    const UserError bad("翻页标记无效", 400);
    if (text.empty() || text.size() > 256) throw bad;
    for (char ch : text)
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '_'))
            throw bad;
    // Back to the standard alphabet, padded to a multiple of four: "cjc" becomes "cjc=", which
    // decodes to "r7".
    std::string standard(text);
    for (char& ch : standard) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    while (standard.size() % 4) standard += '=';
    std::string raw;
    try {
        raw = core::base64_decode_lenient(standard);
    } catch (const std::exception&) {
        throw bad;
    }
    if (raw.size() < 2 || (raw[0] != 'r' && raw[0] != 'p')) throw bad;
    GalleryCursor c;
    c.kind = raw[0] == 'r' ? GalleryCursor::Kind::row : GalleryCursor::Kind::position;
    const auto [p, ec] = std::from_chars(raw.data() + 1, raw.data() + raw.size(), c.value);
    // The number must fill the rest: "r12x", a value beyond int64 and "r-5" are all refused.
    if (ec != std::errc() || p != raw.data() + raw.size() || c.value < 0) throw bad;
    return c;
}

void check_query(const GalleryQuery& q) {
    if (q.limit < 1 || q.limit > GALLERY_MAX_LIMIT) throw UserError("limit 须在 1 到 200 之间", 400);
    if ((!q.from.empty() && !is_date(q.from)) || (!q.to.empty() && !is_date(q.to)))
        throw UserError("日期须为 YYYY-MM-DD", 400);
    // Sizes are in bytes, so Chinese text at three bytes a character reaches the limit after 341.
    if (q.q.size() > MAX_TEXT_BYTES || q.tier.size() > MAX_TEXT_BYTES || q.mode.size() > MAX_TEXT_BYTES)
        throw UserError("搜索内容过长", 400);
}

std::string fts_phrase(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"') out += '"';
        out += ch;
    }
    out += '"';
    return out;
}

std::string like_pattern(std::string_view text) {
    std::string out = "%";
    for (char ch : text) {
        // The backslash is escaped too, or one typed by the caller would escape what follows it;
        // 50% gives %50\%%.
        if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
        out += ch;
    }
    out += '%';
    return out;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    // Continuation bytes (10xxxxxx) are skipped, so "图" counts once for its three bytes.
    for (unsigned char ch : text)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace app
