#include "platform/mime_types.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace platform {
namespace {

std::unordered_map<std::string, std::string> build_table() {
    std::unordered_map<std::string, std::string> t = {
        {"html", "text/html"},        {"htm", "text/html"},
        {"css", "text/css"},          {"js", "text/javascript"},
        {"mjs", "text/javascript"},   {"json", "application/json"},
        {"txt", "text/plain"},        {"png", "image/png"},
        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},         {"webp", "image/webp"},
        {"svg", "image/svg+xml"},     {"ico", "image/vnd.microsoft.icon"},
        {"bmp", "image/bmp"},         {"avif", "image/avif"},
        {"tif", "image/tiff"},        {"tiff", "image/tiff"},
        {"woff", "font/woff"},        {"woff2", "font/woff2"},
        {"wasm", "application/wasm"}, {"pdf", "application/pdf"},
        {"zip", "application/zip"},   {"xml", "text/xml"},
        {"csv", "text/csv"},          {"mp4", "video/mp4"},
    };
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string type, ext;
        if (!(words >> type)) continue;
        while (words >> ext) t.emplace(ext, type);  // the built-in entry wins
    }
    return t;
}

}  // namespace

std::string content_type_for(const std::filesystem::path& file) {
    static const auto table = build_table();
    std::string ext = file.extension().string();
    if (ext.size() < 2) return "application/octet-stream";
    ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = table.find(ext);
    return it == table.end() ? "application/octet-stream" : it->second;
}

}  // namespace platform
