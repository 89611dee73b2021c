#include "core/base64.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace core {

namespace {

bool in_alphabet(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Data characters are decoded in blocks of this many (a multiple of 4), so a
// text of any length is never copied whole and OpenSSL's int lengths hold.
constexpr std::size_t BLOCK = 4 * 16384;

// Decodes `chars` (alphabet characters only, a multiple of 4) onto `out`.
void decode_block(std::string& out, std::string_view chars) {
    const std::size_t at = out.size();
    out.resize(at + chars.size() / 4 * 3);
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                            reinterpret_cast<const unsigned char*>(chars.data()), static_cast<int>(chars.size()));
    if (n < 0 || static_cast<std::size_t>(n) != chars.size() / 4 * 3) throw std::runtime_error("base64 数据无法解码");
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Which characters count is decided here, character by character; OpenSSL
// turns the kept characters into bytes. The reading is that of the common
// lenient decoders: characters outside the alphabet are dropped; "=" counts
// only once a quad holds two or three data characters, and the padding that
// completes such a quad ends the text (whatever follows is ignored), while a
// stray "=" anywhere else is dropped like any other character; a text that
// ends inside a quad fails.
std::string base64_decode_lenient(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::string block;
    block.reserve(BLOCK);
    std::size_t data_chars = 0;  // every data character kept, for the message
    int quad_pos = 0;            // data characters of the quad being read
    int pads = 0;                // "=" since the last data character, once they count
    bool ended = false;          // padding completed a quad
    std::size_t i = 0;
    for (; i < text.size() && !ended; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) throw std::runtime_error("base64 数据含有非 ASCII 字符");
        if (c == '=') {
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) ended = true;
            continue;
        }
        if (!in_alphabet(c)) continue;
        pads = 0;
        block += static_cast<char>(c);
        ++data_chars;
        quad_pos = (quad_pos + 1) % 4;
        if (block.size() == BLOCK) {
            decode_block(out, block);
            block.clear();
        }
    }
    for (; i < text.size(); ++i)  // ignored after the padding, but text all the same
        if (static_cast<unsigned char>(text[i]) >= 0x80) throw std::runtime_error("base64 数据含有非 ASCII 字符");
    if (quad_pos == 1)
        throw std::runtime_error("base64 数据不完整：" + std::to_string(data_chars) + " 个字符不能构成完整的字节");
    if (quad_pos != 0 && !ended) throw std::runtime_error("base64 数据不完整：填充不正确");
    // A quad that padding completed: filled with zero digits ("A"), of whose
    // bytes only the first quad_pos - 1 carry data.
    const std::size_t partial = static_cast<std::size_t>(quad_pos);
    if (partial) block.append(4 - partial, 'A');
    decode_block(out, block);
    if (partial) out.resize(out.size() - (4 - partial));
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
