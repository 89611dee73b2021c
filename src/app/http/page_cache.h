// The pages and their script and style, kept in memory once read. Each
// request still looks at the file (one stat), so an edited page is served
// fresh at once. Any thread.
#pragma once

#include "core/guarded.h"
#include "platform/file_io.h"

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

namespace app {

class PageCache {
public:
    // The file's content, or null when it is not a regular file. Throws
    // std::system_error when it exists but cannot be read.
    std::shared_ptr<const std::string> get(const std::filesystem::path& file);

private:
    struct Entry {
        platform::FileStamp stamp;
        std::shared_ptr<const std::string> data;
    };
    core::Guarded<std::unordered_map<std::string, Entry>> entries_;
};

}  // namespace app
