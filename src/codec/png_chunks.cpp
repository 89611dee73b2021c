/*
 * Rebuilds a PNG around new text chunks by planning views instead of copying. plan_retag walks the
 * chunks, checks each one and collects spans of the input plus chunks built by text_chunk;
 * retag_png only joins those pieces, so both refuse the same inputs. The views point into the
 * caller's bytes and the plan's own strings, so both must stay alive while the pieces are used.
 */
#include "codec/png_chunks.h"

#include <zlib.h>

#include <cstdint>

namespace codec {

namespace {

void put32(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

// Bounds are the caller's job. Going through unsigned char keeps a byte such as 0xFF from
// sign-extending over the higher bytes.
std::uint32_t get32(std::string_view s, std::size_t at) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

std::string chunk(std::string_view type, std::string_view data) {
    std::string out;
    out.reserve(12 + data.size());
    put32(out, static_cast<std::uint32_t>(data.size()));
    out += type;
    out += data;
    // The CRC covers type and data but not the length; the second call continues from the first.
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    put32(out, static_cast<std::uint32_t>(crc));
    return out;
}

// The value in Latin-1, or nothing when a character lies beyond it.
std::optional<std::string> to_latin1(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            // C2 and C3 lead exactly U+0080 to U+00FF: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
            unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F);
            out += static_cast<char>(cp);
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

std::string text_chunk(const TextTag& tag) {
    if (auto latin1 = to_latin1(tag.value)) return chunk("tEXt", tag.keyword + '\0' + *latin1);
    std::string data = tag.keyword;
    data += '\0';  // end of keyword
    data += '\0';  // compression flag: uncompressed
    data += '\0';  // compression method
    data += '\0';  // empty language tag
    data += '\0';  // empty translated keyword
    data += tag.value;
    return chunk("iTXt", data);
}

std::optional<RetagPlan> plan_retag(std::string_view png, const std::vector<TextTag>& tags) {
    if (png.substr(0, PNG_SIGNATURE.size()) != PNG_SIGNATURE) return std::nullopt;
    RetagPlan plan;
    // A span of `png` kept as it is, grown while the chunks kept follow each other.
    auto keep = [&](std::size_t at, std::size_t len) {
        // The signature (8 bytes) and a 25-byte IHDR at offset 8 merge into one 33-byte piece.
        // After a new text chunk the last piece lies in `made`, so the next kept chunk starts a
        // fresh span.
        if (!plan.pieces.empty()) {
            std::string_view& last = plan.pieces.back();
            if (last.data() + last.size() == png.data() + at) {
                last = std::string_view(last.data(), last.size() + len);
                return;
            }
        }
        plan.pieces.push_back(png.substr(at, len));
    };
    keep(0, PNG_SIGNATURE.size());
    std::size_t at = PNG_SIGNATURE.size();
    bool first = true, ended = false;
    // Whatever follows IEND (an encoder's padding, a file appended) is not
    // part of the image and is dropped.
    while (!ended) {
        if (at + 12 > png.size()) return std::nullopt;  // a cut chunk, or no IEND
        std::uint32_t len = get32(png, at);
        // Must come before the reads below: it proves that type, data and the stored CRC at `at +
        // 8 + len` lie inside `png`.
        if (len > 0x7FFFFFFFu || at + 12 + len > png.size()) return std::nullopt;
        std::string_view type = png.substr(at + 4, 4);
        std::string_view body = png.substr(at + 4, 4 + len);  // type and data, what the CRC covers
        uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(body.data()), body.size());
        if (static_cast<std::uint32_t>(crc) != get32(png, at + 8 + len)) return std::nullopt;
        if (first && type != "IHDR") return std::nullopt;
        // Old text chunks are dropped only after their CRC passed, so a damaged one still refuses
        // the file.
        if (type != "tEXt" && type != "zTXt" && type != "iTXt") keep(at, 12 + len);
        if (first) {
            // Runs after IHDR was kept, which puts the tags right behind it, in the order given.
            for (const auto& t : tags) plan.pieces.push_back(plan.made.emplace_back(text_chunk(t)));
            first = false;
        }
        ended = type == "IEND";
        at += 12 + len;
    }
    return plan;
}

std::optional<std::string> retag_png(std::string_view png, const std::vector<TextTag>& tags) {
    auto plan = plan_retag(png, tags);
    if (!plan) return std::nullopt;
    std::size_t size = 0;
    for (auto piece : plan->pieces) size += piece.size();
    std::string out;
    out.reserve(size);
    for (auto piece : plan->pieces) out += piece;
    return out;
}

}  // namespace codec
