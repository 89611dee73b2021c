#include "core/base64.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace core {

namespace {

// What each byte is to the decoder.
enum : unsigned char { JUNK, DATA, PAD, NOT_ASCII };

constexpr auto CLASSES = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0x80; c < 0x100; ++c) t[c] = NOT_ASCII;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = DATA;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = DATA;
    for (int c = '0'; c <= '9'; ++c) t[c] = DATA;
    t['+'] = t['/'] = DATA;
    t['='] = PAD;
    return t;
}();

unsigned char class_of(char c) {
    return CLASSES[static_cast<unsigned char>(c)];
}

// Whole quads are decoded straight from the text in blocks of this many
// characters (a multiple of 4), so OpenSSL's int lengths always hold.
constexpr std::size_t BLOCK = 4 * 16384;

// Decodes `chars` (alphabet characters only, a multiple of 4) onto `out`.
void decode_quads(std::string& out, std::string_view chars) {
    while (!chars.empty()) {
        std::string_view piece = chars.substr(0, BLOCK);
        chars.remove_prefix(piece.size());
        const std::size_t at = out.size();
        out.resize(at + piece.size() / 4 * 3);
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size()));
        if (n < 0 || static_cast<std::size_t>(n) != piece.size() / 4 * 3)
            throw std::runtime_error("base64 数据无法解码");
    }
}

[[noreturn]] void not_ascii() {
    throw std::runtime_error("base64 数据含有非 ASCII 字符");
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Which characters count is decided here; OpenSSL turns them into bytes.
// The reading is that of the common lenient decoders: characters outside the
// alphabet are dropped; "=" counts only once a quad holds two or three data
// characters, and the padding that completes such a quad ends the text
// (whatever follows is ignored), while a stray "=" anywhere else is dropped
// like any other character; a text that ends inside a quad fails.
std::string base64_decode_lenient(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::string quad;            // the data characters of the quad being read (0 to 3)
    std::size_t data_chars = 0;  // every data character kept, for the message
    int pads = 0;                // "=" since the last data character, once they count
    bool ended = false;          // padding completed a quad
    std::size_t i = 0;
    while (i < text.size() && !ended) {
        switch (class_of(text[i])) {
        case NOT_ASCII: not_ascii();
        case JUNK: ++i; break;
        case PAD:
            if (quad.size() >= 2 && quad.size() + ++pads >= 4) ended = true;
            ++i;
            break;
        case DATA: {
            // A run of data characters: the open quad completed, then its
            // whole quads decoded where they lie.
            std::size_t j = i;
            while (j < text.size() && class_of(text[j]) == DATA) ++j;
            std::string_view run = text.substr(i, j - i);
            data_chars += run.size();
            pads = 0;
            if (!quad.empty()) {
                std::string_view head = run.substr(0, 4 - quad.size());
                quad += head;
                run.remove_prefix(head.size());
                if (quad.size() == 4) {
                    decode_quads(out, quad);
                    quad.clear();
                }
            }
            const std::size_t whole = run.size() / 4 * 4;
            decode_quads(out, run.substr(0, whole));
            quad += run.substr(whole);
            i = j;
            break;
        }
        }
    }
    for (; i < text.size(); ++i)  // ignored after the padding, but text all the same
        if (class_of(text[i]) == NOT_ASCII) not_ascii();
    if (quad.size() == 1)
        throw std::runtime_error("base64 数据不完整：" + std::to_string(data_chars) + " 个字符不能构成完整的字节");
    if (!quad.empty() && !ended) throw std::runtime_error("base64 数据不完整：填充不正确");
    // A quad that padding completed: filled with zero digits ("A"), of whose
    // bytes only the first quad.size() - 1 carry data.
    if (const std::size_t partial = quad.size()) {
        quad.append(4 - partial, 'A');
        decode_quads(out, quad);
        out.resize(out.size() - (4 - partial));
    }
    return out;
}

std::string base64url_encode_unpadded(std::string_view bytes) {
    std::string s = base64_encode(bytes);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& c : s) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return s;
}

}  // namespace core
