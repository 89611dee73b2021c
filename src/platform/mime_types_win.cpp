/*
 * Answers from the built-in types first and asks the registry only about other extensions. Each
 * registry answer, the fallback included, is kept for the life of the process in a map that
 * threads share under a mutex, so a later registry change goes unseen for that extension.
 */
#include "platform/mime_types.h"

#include "platform/mime_types_builtin.h"
#include "platform/wide_text_win.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

// The "Content Type" the registry gives the extension (HKEY_CLASSES_ROOT\.ext),
// when it is one that reads as a content type.
std::optional<std::string> registry_type(const std::string& ext) {
    auto key = to_wide("." + ext);
    if (!key) return std::nullopt;
    wchar_t value[256];
    DWORD bytes = sizeof value;
    // A value that is not a string, or does not fit the buffer with its terminator, fails here and
    // counts as no type.
    if (RegGetValueW(HKEY_CLASSES_ROOT, key->c_str(), L"Content Type", RRF_RT_REG_SZ, nullptr, value, &bytes) !=
        ERROR_SUCCESS)
        return std::nullopt;
    auto type = to_utf8(value);
    if (!type || type->empty() || type->find('/') == std::string::npos || type->size() > 127) return std::nullopt;
    // Parameters are refused too: "text/html; charset=utf-8" fails at its semicolon.
    for (unsigned char c : *type)
        if (c <= ' ' || c >= 0x7F || c == ';' || c == ',') return std::nullopt;
    return type;
}

}  // namespace

std::string content_type_for(const std::filesystem::path& file) {
    static const auto builtin = builtin_content_types();
    static std::mutex mutex;
    static std::unordered_map<std::string, std::string> from_registry;
    auto ext = to_utf8(file.extension().native());
    // The size still counts the dot, so at most 31 bytes follow it.
    if (!ext || ext->size() < 2 || ext->size() > 32) return "application/octet-stream";
    ext->erase(0, 1);
    std::transform(ext->begin(), ext->end(), ext->begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto it = builtin.find(*ext); it != builtin.end()) return it->second;  // the built-in entry wins
    // Held through the registry read, so no extension is read twice.
    std::lock_guard lock(mutex);
    auto it = from_registry.find(*ext);
    if (it == from_registry.end())
        it = from_registry.emplace(*ext, registry_type(*ext).value_or("application/octet-stream")).first;
    return it->second;
}

}  // namespace platform
