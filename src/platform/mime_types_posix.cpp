/*
 * Looks up the lower-cased extension in one map, built on the first call and only read afterwards,
 * so lookups take no lock.
 */
#include "platform/mime_types.h"

#include "platform/mime_types_builtin.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace platform {
namespace {

std::unordered_map<std::string, std::string> build_table() {
    auto t = builtin_content_types();
    std::ifstream in("/etc/mime.types");
    std::string line;
    // A line holds a type, then its extensions: "text/markdown md markdown" adds two entries, a
    // type alone adds none. If the file cannot be opened, the loop never runs and the built-in
    // entries remain.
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
    // Covers no extension and a lone dot, as in "name.".
    if (ext.size() < 2) return "application/octet-stream";
    ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = table.find(ext);
    return it == table.end() ? "application/octet-stream" : it->second;
}

}  // namespace platform
