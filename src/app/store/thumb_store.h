// `ThumbStore`: the small WebP pictures of stored images (uploads and
// outputs) that the pages show in lists, kept in data/thumbs and made by the
// codec on first request. A picture belongs to one version of its source
// (its size and modification time): a source written again gets a new one.
// Each version is made once however many ask at once; at most `max_makes`
// are made at a time and the others wait (never spin) until their deadline;
// a version the codec could not read is remembered and not tried again.
// Owned by the service; called from any connection thread.
#pragma once

#include "app/store/image_codec_handle.h"
#include "core/mutex.h"
#include "platform/file_io.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace app {

inline constexpr int THUMB_EDGE = 320;  // pixels of the longest edge

class ThumbStore {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    enum class Outcome {
        ready,      // `file` holds the picture
        not_found,  // no such stored image, or one the codec cannot read
        busy,       // the deadline passed while waiting for a turn
    };
    struct Answer {
        Outcome outcome = Outcome::not_found;
        std::filesystem::path file;    // the picture, when ready
        std::string etag;              // the source version, quoted: "<size>-<mtime>"
        std::int64_t modified_ns = 0;  // the source's modification time, since the epoch
    };

    ThumbStore(std::filesystem::path upload_dir, std::filesystem::path output_dir, std::filesystem::path thumbs_dir,
               ImageCodecHandle& codec, int max_makes = 2);

    // The picture of the stored image `name` in `kind` ("uploads" or
    // "outputs"); only a regular file directly inside that folder (no link,
    // no path) is ever read.
    Answer get(std::string_view kind, std::string_view name, Deadline deadline);

    // Whether pictures can be made at all (the codec module is there).
    bool can_make() const { return codec_.available(); }

    // A thread of the caller's that made pictures and is about to end frees
    // what the codec keeps for it.
    void thread_done();

    // Pictures the codec was asked to make so far (tests count them).
    std::uint64_t makes() const;

private:
    struct Making;  // one version being made, which its waiters share

    // Makes the picture of `source` at `thumb`; false when it could not
    // (the codec missing, or the image not read). Called without the lock.
    bool make(const std::filesystem::path& source, const std::filesystem::path& thumb) noexcept;

    const std::filesystem::path upload_dir_;
    const std::filesystem::path output_dir_;
    const std::filesystem::path thumbs_dir_;
    ImageCodecHandle& codec_;
    const int max_makes_;

    mutable core::Mutex lock_;          // guards the members below
    core::CondVar changed_;             // a make ended or a turn came free
    int making_ GUARDED_BY(lock_) = 0;  // makes under way
    std::uint64_t makes_ GUARDED_BY(lock_) = 0;
    // By "<kind>/<name>": the version being made, the versions the codec
    // could not read, and the last picture made or served of each (removed
    // when a newer version replaces it). They hold one entry per stored
    // image at most.
    std::map<std::string, std::shared_ptr<Making>> in_flight_ GUARDED_BY(lock_);
    std::map<std::string, platform::FileStamp> failed_ GUARDED_BY(lock_);
    std::map<std::string, std::filesystem::path> current_ GUARDED_BY(lock_);
};

}  // namespace app
