// An upload of arbitrary bytes as an image: the first byte picks the type the
// data URI claims, the rest are the image's bytes, base64-encoded into the
// URI and stored through the real codec module (size read, shrunk when
// larger than the store's edge). Each stored upload is removed again.
#include "app/errors/user_error.h"
#include "app/store/image_codec.h"
#include "app/store/image_store.h"
#include "core/base64.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/targets.h"
#include "fuzz/targets/scratch_file.h"

#include <filesystem>

namespace fuzz {

namespace {

constexpr std::string_view MIMES[] = {"image/png",  "image/jpeg",   "image/gif",  "image/webp",
                                      "image/tiff", "image/bmp",    "image/heic", "image/svg+xml",
                                      "image/avif", "image/x-icon", "image/jpg",  "image/PNG"};

app::ImageCodecHandle& codec_handle() {
    static app::ImageCodecHandle handle{std::filesystem::path(OVRIN_CODEC_MODULE)};
    return handle;
}

}  // namespace

int fuzz_upload(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::string_view mime = MIMES[in.byte() % std::size(MIMES)];
    const std::string uri = "data:" + std::string(mime) + ";base64," + core::base64_encode(in.rest());

    app::ImageCodecHandle& codec = codec_handle();
    if (!codec.get()) broken("upload: the codec module did not load from " OVRIN_CODEC_MODULE);
    const std::filesystem::path uploads = scratch_dir("uploads");
    app::ImageStore store(uploads, scratch_dir("outputs"), codec);
    try {
        app::ImageRecord r = store.save_upload(uri);
        if (r.w < 0 || r.h < 0) broken("upload: a negative size");
    } catch (const app::UserError&) {
        // an empty upload: nothing to decode
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(uploads, ec)) std::filesystem::remove(entry, ec);
    return 0;
}

}  // namespace fuzz
