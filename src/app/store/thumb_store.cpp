/*
 * Serves small pictures of stored images, making one when it is first asked for. get() checks the
 * name, stamps the source and derives the picture's file name from that stamp. Under lock_ it then
 * returns a known failure, finds the file on disk, joins a make in flight or starts one. make()
 * runs the codec with lock_ released; a Making carries the result to the waiters, and changed_
 * signals both finished makes and free turns.
 */
#include "app/store/thumb_store.h"

#include "core/log.h"

#include <cstdio>

namespace app {

namespace fs = std::filesystem;

namespace {

// Longest stored name a picture is kept for: its own name adds the kind and
// the version, and must stay within a file name's 255 bytes.
constexpr std::size_t MAX_NAME = 160;

// Size, then modification time, in hex: 4096 bytes at 255 ns gives "1000-ff". Two 64-bit values
// need at most 34 bytes with the terminator.
std::string version_text(const platform::FileStamp& v) {
    char text[64];
    std::snprintf(text, sizeof text, "%llx-%llx", static_cast<unsigned long long>(v.size),
                  static_cast<unsigned long long>(v.mtime_ns));
    return text;
}

}  // namespace

// Held by shared_ptr, so a waiter can still read the outcome after the entry has left in_flight_.
struct ThumbStore::Making {
    platform::FileStamp version;
    bool done = false;
    Outcome outcome = Outcome::not_found;
};

// A max_makes below 1 becomes 1: with 0, the test making_ < max_makes_ could not hold and no make
// would get a turn.
ThumbStore::ThumbStore(fs::path upload_dir, fs::path output_dir, fs::path thumbs_dir, ImageCodecHandle& codec,
                       int max_makes)
    : upload_dir_(std::move(upload_dir)),
      output_dir_(std::move(output_dir)),
      thumbs_dir_(std::move(thumbs_dir)),
      codec_(codec),
      max_makes_(max_makes < 1 ? 1 : max_makes) {}

std::uint64_t ThumbStore::makes() const {
    core::MutexLock held(lock_);
    return makes_;
}

bool ThumbStore::make(const fs::path& source, const fs::path& thumb) noexcept {
    codec::ImageCodec* c = codec_.get();
    if (!c) return false;
    try {
        std::string bytes = c->thumbnail_webp(source.string(), THUMB_EDGE);
        std::error_code ec;
        fs::create_directories(thumbs_dir_, ec);
        platform::replace_file(thumb, bytes);
        return true;
    } catch (const std::exception& e) {
        core::warn("缩略图未能生成：" + source.filename().string() + "：" + e.what());
        return false;
    } catch (...) {
        core::warn("缩略图未能生成：" + source.filename().string());
        return false;
    }
}

ThumbStore::Answer ThumbStore::get(std::string_view kind, std::string_view name, Deadline deadline) {
    Answer answer;
    const fs::path* dir = kind == "uploads" ? &upload_dir_ : kind == "outputs" ? &output_dir_ : nullptr;
    // The explicit length 3 keeps the NUL in the set of refused characters; a plain literal would
    // end before it.
    if (!dir || name.empty() || name == "." || name == ".." || name.size() > MAX_NAME ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return answer;
    const fs::path source = *dir / std::string(name);
    // The file itself, never one a link inside the folder points at.
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(source, ec))) return answer;
    // Stamped before the make: if the source changes meanwhile, the next request sees another
    // stamp and makes a new picture.
    auto version = platform::regular_file_stamp(source);
    if (!version) return answer;
    const std::string key = std::string(kind) + "/" + std::string(name);
    const fs::path thumb =
        thumbs_dir_ / (std::string(kind) + "-" + std::string(name) + "." + version_text(*version) + ".webp");
    answer.etag = "\"" + version_text(*version) + "\"";
    answer.modified_ns = version->mtime_ns;
    answer.file = thumb;

    core::MutexLock held(lock_);
    if (auto f = failed_.find(key); f != failed_.end() && f->second == *version) return answer;
    std::shared_ptr<Making> making;
    if (auto it = in_flight_.find(key); it != in_flight_.end() && it->second->version == *version) {
        making = it->second;
    } else if (fs::is_regular_file(thumb, ec)) {
        // Made before (by this run or an earlier one).
        auto& current = current_[key];
        if (current != thumb && !current.empty()) fs::remove(current, ec);
        current = thumb;
        answer.outcome = Outcome::ready;
        return answer;
    }
    auto ready = [&] { return making->done; };
    auto left = [&] { return deadline - std::chrono::steady_clock::now(); };
    if (making) {
        if (!changed_.wait_for(lock_, left(), ready)) answer.outcome = Outcome::busy;
        else answer.outcome = making->outcome;
        return answer;
    }
    making = std::make_shared<Making>();
    making->version = *version;
    in_flight_[key] = making;
    // A turn first: the codec holds a decoded image's worth of memory per
    // make, so only a few run at once; the rest wait their turn.
    const bool turn = changed_.wait_for(lock_, left(), [&] { return making_ < max_makes_; });
    if (turn) {
        ++making_;
        ++makes_;
        bool made = false;
        {
            // Released so that other requests go on during the slow decode. make() is noexcept, so
            // the lock is always retaken and making_ is lowered again.
            lock_.unlock();
            made = make(source, thumb);
            lock_.lock();
        }
        --making_;
        if (made) {
            auto& current = current_[key];
            if (current != thumb && !current.empty()) fs::remove(current, ec);
            current = thumb;
            failed_.erase(key);
        } else if (codec_.available()) {
            failed_[key] = *version;  // not tried again until the file changes
        }
        making->outcome = made ? Outcome::ready : Outcome::not_found;
    } else {
        making->outcome = Outcome::busy;
    }
    making->done = true;
    // Compared by pointer, because a request for a newer version may have put its own Making under
    // this key.
    if (auto it = in_flight_.find(key); it != in_flight_.end() && it->second == making) in_flight_.erase(it);
    // All are woken, since waiters for this result and waiters for a turn share changed_.
    changed_.notify_all();
    answer.outcome = making->outcome;
    return answer;
}

void ThumbStore::thread_done() {
    if (!codec_.available()) return;
    if (auto* c = codec_.get()) c->thread_done();
}

}  // namespace app
