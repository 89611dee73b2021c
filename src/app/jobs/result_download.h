// Result images the provider hands out by URL: fetched into data/outputs
// (through the relay while it runs; CHANNEL_ERR before any request when the
// relay is required but cannot come up). Any thread; failures are UserError.
#pragma once

#include "app/store/image_store.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace app {

// The longest result image read: a longer answer is cut off and refused.
inline constexpr std::size_t RESULT_MAX_BYTES = 64u << 20;
// A download that starts after its job's deadline (the image came just
// before it) still gets this long in all.
inline constexpr double RESULT_GRACE_S = 5;

class RelayGuard;

class ResultDownloader {
public:
    ResultDownloader(ImageStore& store, RelayGuard& relay) : store_(store), relay_(relay) {}

    // The image at `url` (http or https), stored under a generated id with
    // `tag`; nothing is stored when the download fails. The download ends
    // by `deadline` (seconds since the epoch), or RESULT_GRACE_S after its
    // start when that is later.
    ImageRecord download_result(const std::string& url, std::string_view tag, double deadline) const;

private:
    ImageStore& store_;
    RelayGuard& relay_;
};

}  // namespace app
