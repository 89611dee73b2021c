// The common content types every platform knows by extension (lower case,
// no dot); each platform completes them from the system's own table.
#pragma once

#include <string>
#include <unordered_map>

namespace platform {

inline std::unordered_map<std::string, std::string> builtin_content_types() {
    return {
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
}

}  // namespace platform
