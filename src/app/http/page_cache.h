// The pages and their script and style, kept in memory once read. A kept
// file is looked at again (one stat) once RECHECK has passed since the last
// look, so an edited page is served fresh within that time while a busy
// front does not stat the file for every request. Any thread.
#pragma once

#include "app/http/http_message.h"
#include "core/guarded.h"
#include "platform/file_io.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

namespace app {

class PageCache {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds RECHECK{200};

    // The file's content, or null when it is not a regular file. Throws
    // std::system_error when it exists but cannot be read.
    std::shared_ptr<const KeptBody> get(const std::filesystem::path& file);

private:
    struct Entry {
        platform::FileStamp stamp;
        std::shared_ptr<const KeptBody> data;
        Clock::time_point checked;  // when the stamp was last compared with the file's
    };
    core::Guarded<std::unordered_map<std::string, Entry>> entries_;
};

}  // namespace app
