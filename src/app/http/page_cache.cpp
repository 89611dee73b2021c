/*
 * Answers from memory while the stamp on disk equals the cached one, and otherwise reads the file
 * again and replaces its entry.
 */
#include "app/http/page_cache.h"

namespace app {

std::shared_ptr<const std::string> PageCache::get(const std::filesystem::path& file) {
    auto stamp = platform::regular_file_stamp(file);
    if (!stamp) return nullptr;
    const std::string key = file.string();
    {
        std::lock_guard lock(lock_);
        auto it = entries_.find(key);
        if (it != entries_.end() && it->second.stamp == *stamp) return it->second.data;
    }
    auto content = platform::read_regular_file(file);  // read outside the lock
    if (!content) return nullptr;
    auto data = std::make_shared<const std::string>(std::move(content->data));
    std::lock_guard lock(lock_);
    // Keeps the stamp returned with the content, since the file may have changed after the first
    // look.
    entries_[key] = {content->stamp, data};
    return data;
}

}  // namespace app
