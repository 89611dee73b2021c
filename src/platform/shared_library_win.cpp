#include "platform/shared_library.h"

#include "platform/wide_text_win.h"

#include <windows.h>

namespace platform {

std::unique_ptr<SharedLibrary> SharedLibrary::open(const std::filesystem::path& path, std::string* error) {
    // A library named by a full path finds its own dependencies beside it,
    // never in the working folder first.
    const DWORD flags = path.is_absolute() ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
    HMODULE h = LoadLibraryExW(path.c_str(), nullptr, flags);
    if (!h) {
        const DWORD code = GetLastError();
        if (error) *error = windows_error_text(code);
        return nullptr;
    }
    return std::unique_ptr<SharedLibrary>(new SharedLibrary(h));
}

SharedLibrary::~SharedLibrary() {
    // Kept loaded: a codec library leaves threads and types registered that
    // must outlive any unload, and the process ends soon enough.
}

void* SharedLibrary::symbol(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace platform
