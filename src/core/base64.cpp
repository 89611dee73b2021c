#include "core/base64.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace core {

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string base64_decode_lenient(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
            c == '=')
            kept += c;
    }
    // Padding may only end the text; whatever follows it does not count.
    if (auto pad = kept.find('='); pad != std::string::npos) {
        std::size_t end = pad;
        while (end < kept.size() && kept[end] == '=') ++end;
        kept.resize(end);
        std::size_t data = pad;
        if (data % 4 == 1 || kept.size() % 4 != 0) throw std::runtime_error("base64 数据不完整：填充不正确");
    } else if (kept.size() % 4 == 1) {
        throw std::runtime_error("base64 数据不完整：" + std::to_string(kept.size()) + " 个字符不能构成完整的字节");
    } else if (kept.size() % 4 != 0) {
        throw std::runtime_error("base64 数据不完整：填充不正确");
    }
    std::string out(kept.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(kept.data()), static_cast<int>(kept.size()));
    if (n < 0) throw std::runtime_error("base64 数据无法解码");
    // EVP_DecodeBlock counts the padding as zero bytes; drop them.
    std::size_t pads = 0;
    for (auto it = kept.rbegin(); it != kept.rend() && *it == '='; ++it) ++pads;
    out.resize(static_cast<std::size_t>(n) - pads);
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
