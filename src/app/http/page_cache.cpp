#include "app/http/page_cache.h"

namespace app {

std::shared_ptr<const std::string> PageCache::get(const std::filesystem::path& file) {
    auto stamp = platform::regular_file_stamp(file);
    if (!stamp) return nullptr;
    const std::string key = file.string();
    auto held = entries_.with_lock([&](const auto& entries) -> std::shared_ptr<const std::string> {
        auto it = entries.find(key);
        if (it != entries.end() && it->second.stamp == *stamp) return it->second.data;
        return nullptr;
    });
    if (held) return held;
    auto content = platform::read_regular_file(file);  // read outside the lock
    if (!content) return nullptr;
    auto data = std::make_shared<const std::string>(std::move(content->data));
    entries_.with_lock([&](auto& entries) { entries[key] = {content->stamp, data}; });
    return data;
}

}  // namespace app
