/*
 * Answers from memory in steps of rising cost: an entry checked under RECHECK ago, then one whose
 * stamp still matches the disk, then a fresh read; the lock is released around file access.
 */
#include "app/http/page_cache.h"

namespace app {

std::shared_ptr<const KeptBody> PageCache::get(const std::filesystem::path& file) {
    const std::string key = file.string();
    const Clock::time_point now = Clock::now();
    auto fresh = entries_.with_lock([&](const auto& entries) -> std::shared_ptr<const KeptBody> {
        auto it = entries.find(key);
        if (it != entries.end() && now - it->second.checked < RECHECK) return it->second.data;
        return nullptr;
    });
    if (fresh) return fresh;
    auto stamp = platform::regular_file_stamp(file);
    if (!stamp) {
        entries_.with_lock([&](auto& entries) { entries.erase(key); });
        return nullptr;
    }
    auto held = entries_.with_lock([&](auto& entries) -> std::shared_ptr<const KeptBody> {
        auto it = entries.find(key);
        // Looked up again, since another thread may have replaced or erased the entry while the
        // lock was free.
        if (it == entries.end() || !(it->second.stamp == *stamp)) return nullptr;
        it->second.checked = now;
        return it->second.data;
    });
    if (held) return held;
    auto content = platform::read_regular_file(file);  // read outside the lock
    if (!content) return nullptr;
    auto data = std::make_shared<const KeptBody>(std::move(content->data));
    // Keeps the stamp that came with the read, not the earlier one, as the file may have changed
    // in between; of two threads reading at once, the last to store wins.
    entries_.with_lock([&](auto& entries) { entries[key] = {content->stamp, data, now}; });
    return data;
}

}  // namespace app
