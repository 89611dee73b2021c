// A shared library loaded at run time. Owns the handle; the library stays
// loaded until the object is destroyed. Opening is not thread-safe with
// respect to the same object; symbols may be looked up from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace platform {

class SharedLibrary {
public:
    // The loaded library, or null with the loader's reason in `error`.
    static std::unique_ptr<SharedLibrary> open(const std::filesystem::path& path, std::string* error);

    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    void* symbol(const char* name) const;  // null when the library has none

private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    void* handle_;
};

}  // namespace platform
